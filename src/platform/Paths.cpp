/*
 * Works out folders and tool paths from environment variables, with a fallback for each that is
 * unset or empty. Nothing is cached: each call reads the environment again, so a change to it
 * moves later results. The volume and device folders follow bayRoot(), while the bay's own tools
 * follow toolsFolder().
 */
#include "platform/Paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace flintel::platform {

namespace fs = std::filesystem;

namespace {
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// A relative value is passed over like an unset one, as the XDG convention asks.
fs::path xdg(const char* name, const char* fallback) {
    std::string v = env(name);
    if (!v.empty() && fs::path(v).is_absolute()) return v;
    return homeFolder() / fallback;
}
} // namespace

fs::path homeFolder() {
    std::string home = env("HOME");
    if (!home.empty()) return home;
    // getpwuid() returns null when the user has no entry, so the pointer is tested before its
    // field.
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

fs::path standardizedPath(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) return {};
    fs::path normal = absolute.lexically_normal();
    // A trailing separator survives lexically_normal() as an empty file name: "/x/bay/" is cut to
    // "/x/bay" here. The root has no file name either and is left alone.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path())
        normal = normal.parent_path();
    return normal;
}

fs::path bayRoot() {
    std::string bay = env("FLINTEL_BAY");
    // Unlike the XDG variables, a relative FLINTEL_BAY is accepted: "bay" in /tmp becomes /tmp/bay
    // below.
    fs::path root = !bay.empty() ? fs::path(bay) : xdg("XDG_STATE_HOME", ".local/state") / "flintel" / "bay";
    // Left as given if the working folder is gone: the tools then report the bay missing.
    fs::path standard = standardizedPath(root);
    return standard.empty() ? root : standard;
}

fs::path toolsFolder() {
    std::string dir = env("FLINTEL_TOOLS_DIR");
    if (!dir.empty()) return dir;
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

std::string toolPath(Tool tool) {
    switch (tool) {
    case Tool::diskutil: return (toolsFolder() / "diskutil").string();
    case Tool::dotClean: return (toolsFolder() / "dot_clean").string();
    case Tool::authopen: return (toolsFolder() / "authopen").string();
    case Tool::bsdtar: return "/usr/bin/bsdtar";
    }
    return {};
}

fs::path volumesRoot() { return bayRoot() / "Volumes"; }
fs::path deviceRoot() { return bayRoot() / "dev"; }

fs::path applicationSupportFolder() { return xdg("XDG_DATA_HOME", ".local/share"); }
fs::path cachesFolder() { return xdg("XDG_CACHE_HOME", ".cache"); }
fs::path documentsFolder() {
    std::string v = env("XDG_DOCUMENTS_DIR");
    if (!v.empty() && fs::path(v).is_absolute()) return v;
    return homeFolder() / "Documents";
}

} // namespace flintel::platform
