# Fails when a test file of a program built in batches (flintel_test_batches)
# declares its helpers where another file of its batch can see them.
# Usage: cmake "-DFILES=<file;file...>" -P CheckTestNames.cmake
#
# The files of one batch are one translation unit, so an anonymous namespace is
# shared by all of them: a helper of one file can overload
# and silently replace another file's (or a shared header's) helper of the same
# name. Each file's helpers therefore live in `namespace FLINTEL_TEST_FILE`, which
# the build names anew for every file.
set(violations "")
foreach(file ${FILES})
  if(NOT file MATCHES "\\.cpp$")
    continue()
  endif()
  file(STRINGS ${file} lines)
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "^[ \t]*namespace[ \t]*{")
      string(APPEND violations "${file}:${number}: ${line}\n")
    endif()
  endforeach()
endforeach()
if(violations)
  message(FATAL_ERROR
    "Test files compile eight to a unit and share an anonymous namespace. Put this file's helpers in `namespace FLINTEL_TEST_FILE { ... }` "
    "(a name the build makes unique for each file) instead:\n${violations}")
endif()
