#pragma once
// Small helpers for the backup tests: a temporary "Documents" folder per test and
// quick ways to plant files and read a folder tree back.
#include "base/Fd.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>

namespace flintel::test {

namespace fs = std::filesystem;

/// A test with its own temporary folder whose "Documents" is the user's documents folder
/// and whose "Volumes" is where card volumes are mounted (a bay a fixture makes later
/// takes its place).
class BackupTest : public ::testing::Test {
protected:
    BackupTest() { ::setenv("FLINTEL_BAY", tmp_.path().c_str(), 1); }
    ~BackupTest() override { ::unsetenv("FLINTEL_BAY"); }
    void SetUp() override {
        documents_ = tmp_.path() / "Documents";
        ::setenv("XDG_DOCUMENTS_DIR", documents_.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("XDG_DOCUMENTS_DIR"); }

    const fs::path& root() const { return tmp_.path(); }
    const fs::path& documents() const { return documents_; }
    fs::path backups() const { return documents_ / "Flintel Backups"; }

    /// A card volume's folder of that name, made where volumes are mounted.
    fs::path volume(const std::string& name = "SDCARD") {
        fs::path path = tmp_.path() / "Volumes" / name;
        fs::create_directories(path);
        return path;
    }

    /// Writes `contents` at root()/relative, making the parent folders.
    fs::path plant(const fs::path& base, const std::string& relative, const std::string& contents) {
        const fs::path path = base / relative;
        fs::create_directories(path.parent_path());
        writeFile(path, contents);
        return path;
    }

private:
    TempDir tmp_{"flintel-backup"};
    fs::path documents_;
};

/// Every item below `base` by relative path: files map to their bytes, folders to
/// "<dir>", links to "<link>".
inline std::map<std::string, std::string> tree(const fs::path& base) {
    std::map<std::string, std::string> out;
    if (!fs::exists(base)) return out;
    for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = fs::relative(it->path(), base).string();
        if (it->is_symlink()) out[relative] = "<link>";
        else if (it->is_directory()) out[relative] = "<dir>";
        else out[relative] = readFile(it->path());
    }
    return out;
}

/// The modification time of `path` in nanoseconds.
inline int64_t mtimeNanos(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

} // namespace flintel::test
