#pragma once
// Diagnostic lines for failures the system handles without showing them: a
// close that failed, a detection that found nothing because a read failed, a
// lookup that fails silently. Quiet unless FLINTEL_LOG is set, so a field report
// ("the card list stays empty") can be retraced by running again with it set.
//
// A line is "flintel[<pid>] <hh:mm:ss.mmm UTC> <category>: <message>", written to
// standard error with one write(2), so lines from several threads never mix. A
// line never waits: one that standard error can't take at once (a full pipe
// nobody reads) is dropped, so logging never stalls the window's thread.
// Log what was being done and the paths involved, never the bytes of a file.
#include <initializer_list>
#include <string_view>

namespace flintel::log {

/// The environment setting that turns logging on: any value but empty or "0".
inline constexpr const char* kSetting = "FLINTEL_LOG";

/// True when FLINTEL_LOG turns logging on. Read at every call; any thread.
bool enabled() noexcept;

/// Writes the parts of `message`, joined as they are, under `category`. Text that
/// isn't UTF-8 is repaired and control characters become spaces, so a record is
/// one line. Never throws; any thread.
void write(std::string_view category, std::initializer_list<std::string_view> message) noexcept;

/// Inside a catch block: writes "<doing>: <the exception being handled>", where the
/// exception reads as an Error's message, else a std::exception's what(), else
/// "unknown error". Never throws; any thread.
void writeCaught(std::string_view category, std::initializer_list<std::string_view> doing) noexcept;

/// Logs a line made of `message`'s parts (anything a std::string_view can view):
///     log::warning("catalog", "cached catalog ", file.native(), " left in place");
template <typename... Parts>
void warning(std::string_view category, const Parts&... message) noexcept {
    write(category, {std::string_view(message)...});
}

/// Logs the exception being handled with what was being done; the parts are only
/// viewed, so nothing is allocated before the logger's own guard:
///     catch (...) { log::caught("releases", "beta lookup for ", repo); }
template <typename... Parts>
void caught(std::string_view category, const Parts&... doing) noexcept {
    writeCaught(category, {std::string_view(doing)...});
}

} // namespace flintel::log
