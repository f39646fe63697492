# Fails when a source file includes a header of an area above its own.
# Usage: cmake -DROOT=<tree holding src/ and bay/> -P CheckLayers.cmake
#
# The areas, lowest first; an area may include its own headers and those of the
# areas below it. releases and backup stand side by side and don't include each
# other. The card bay's programs sit on the platform seams, beside disk.
set(ranks base=0 platform=1 bay=2 disk=2 catalog=3 writing=4 releases=5 backup=5 model=6 app=7)
foreach(entry ${ranks})
  string(REPLACE "=" ";" pair ${entry})
  list(GET pair 0 area)
  list(GET pair 1 rank)
  set(rank_${area} ${rank})
endforeach()

if(NOT ROOT)
  message(FATAL_ERROR "CheckLayers: pass -DROOT=<source tree>")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false
  ${ROOT}/src/*.h ${ROOT}/src/*.cpp ${ROOT}/bay/*.h ${ROOT}/bay/*.cpp)
set(violations "")
foreach(file ${files})
  file(RELATIVE_PATH rel ${ROOT} ${file})
  if(rel MATCHES "^src/([a-z]+)/")
    set(from ${CMAKE_MATCH_1})
  elseif(rel MATCHES "^bay/")
    set(from bay)
  else()
    continue()
  endif()
  if(NOT DEFINED rank_${from})
    string(APPEND violations "  ${rel}: area '${from}' has no place in the order\n")
    continue()
  endif()
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z]+/")
  foreach(line ${lines})
    if(NOT line MATCHES "\"([a-z]+)/")
      continue()
    endif()
    set(to ${CMAKE_MATCH_1})
    if(NOT DEFINED rank_${to} OR to STREQUAL from)
      continue()
    endif()
    if(NOT rank_${to} LESS rank_${from})
      string(STRIP "${line}" line)
      string(APPEND violations "  ${rel}: ${line} (${from} may not use ${to})\n")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "Includes that point up the area order "
    "base → platform → disk → catalog → writing → releases/backup → model → app:\n${violations}")
endif()
list(LENGTH files count)
message(STATUS "Includes point down the area order (${count} files).")
