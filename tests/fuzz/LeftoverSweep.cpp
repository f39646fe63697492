// The sweep of leftovers against the names Leftover::make gives: a folder of entries
// made from the input, then one sweep. An entry goes exactly when its name is the prefix
// and six lower-case letters or digits and it is what the sweep takes (a plain file, or a
// real folder holding its mark as a plain file) with no live holder; every other entry
// stays as it was, and so does a leftover this process holds.
//
// Input: a first line "f" (sweep files) or "d" (sweep folders), then one entry per line:
// a kind letter and a name. F a file, D a folder without the mark, M a folder with its
// mark, B a folder whose mark is a folder, L a link to a marked folder.
#include "base/Leftover.h"
#include "fuzz/FuzzSupport.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

using flintel::fuzz::require;
namespace fs = std::filesystem;

constexpr std::string_view kPrefix = ".flintel-copy-";

// What Leftover::make gives: the prefix, then exactly six of a-z and 0-9.
bool madeName(const std::string& name) {
    if (name.size() != kPrefix.size() + 6 || !name.starts_with(kPrefix)) return false;
    for (size_t i = kPrefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

struct Entry {
    char kind;
    std::string name;
};

bool plainName(const std::string& name) {
    return !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Makes the entry in `folder`; false when it can't be made as asked (a name taken twice).
bool make(const fs::path& folder, const Entry& entry) {
    const fs::path path = folder / entry.name;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) return false;
    const std::string mark(flintel::kLeftoverLockName);
    switch (entry.kind) {
    case 'F':
        flintel::writeFile(path, "x");
        return true;
    case 'D':
        return fs::create_directory(path, ec);
    case 'M':
        if (!fs::create_directory(path, ec)) return false;
        flintel::writeFile(path / mark, "host 1\n");
        flintel::writeFile(path / "data", "x");
        return true;
    case 'B':
        return fs::create_directory(path, ec) && fs::create_directory(path / mark, ec);
    case 'L': {
        const fs::path target = folder.parent_path() / "elsewhere";
        fs::create_directories(target, ec);
        flintel::writeFile(target / mark, "");
        fs::create_directory_symlink(target, path, ec);
        return !ec;
    }
    }
    return false;
}

bool sweptBy(flintel::Leftover::Kind kind, const Entry& entry) {
    if (!madeName(entry.name)) return false;
    return kind == flintel::Leftover::Kind::file ? entry.kind == 'F' : entry.kind == 'M';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = flintel::fuzz::text(data, size);
    std::vector<std::string> lines(1);
    for (char c : input) {
        if (c == '\n')
            lines.emplace_back();
        else
            lines.back() += c;
    }
    if (lines.front() != "f" && lines.front() != "d") return 0;
    const auto kind = lines.front() == "f" ? flintel::Leftover::Kind::file : flintel::Leftover::Kind::folder;

    const fs::path root = flintel::fuzz::scratchFolder() / "sweep";
    const fs::path folder = root / "folder";
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(folder);
    std::vector<Entry> made;
    for (size_t i = 1; i < lines.size() && made.size() < 64; ++i) {
        if (lines[i].empty()) continue;
        Entry entry{lines[i][0], lines[i].substr(1)};
        if (!plainName(entry.name)) continue;
        if (make(folder, entry)) made.push_back(entry);
    }
    {
        // A live job's leftover of the same kind, held while the sweep runs.
        const flintel::Leftover held = flintel::Leftover::make(folder, kPrefix, kind, 0700);
        require(madeName(held.name()), "make() gives the prefix and six letters or digits");
        flintel::sweepLeftovers(folder, kPrefix, kind);
        require(fs::exists(fs::symlink_status(held.path(), ec)), "a held leftover stays");
    }
    for (const Entry& entry : made) {
        const bool there = fs::exists(fs::symlink_status(folder / entry.name, ec));
        if (sweptBy(kind, entry))
            require(!there, "an unheld leftover of ours goes");
        else
            require(there, "anything that isn't exactly a leftover of ours stays");
    }
    fs::remove_all(root, ec);
    return 0;
}
