#pragma once
// A fresh card bay for one test: made in a temporary folder, announced to the
// process through FLINTEL_BAY and FLINTEL_TOOLS_DIR, and filled with the `cardbay`
// program, so tests drive exactly what the demo and the stand-in tools see.
#include "base/Fd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace flintel::test {

/// What `cardbay insert` is asked to put into a reader. Empty texts leave the bay's default.
struct CardOptions {
    std::string size = "32GB";     ///< bytes, or a decimal size such as "32GB", "2TB", "64MB"
    std::string name = "SDCARD";   ///< volume name
    std::string filesystem = "fat32"; ///< "fat32", "exfat" or "none" (no partition at all)
    bool locked = false;           ///< a write-protected card
    std::string bus;               ///< bus protocol, e.g. "USB" (default) or "Secure Digital"
    std::string media;             ///< media name (default "SD Card Reader")
    bool internal = false;         ///< an internal reader
    std::filesystem::path files;   ///< a folder whose contents are copied onto the volume
    std::string disk;              ///< a chosen identifier such as "disk10"; else the next free one
    bool mounted = true;           ///< leave the volume unmounted when false
};

/// The result of running one bay program.
struct ToolResult {
    int status = -1;     ///< exit status; the signal's number when a signal ended it
    std::string out;     ///< everything it wrote to stdout
    std::string err;     ///< everything it wrote to stderr
};

/// One fresh bay per instance. Creating it sets FLINTEL_BAY (a "bay" folder in a temporary
/// folder) and FLINTEL_TOOLS_DIR (a "tools" folder beside it, linking to the built programs)
/// for this process (tests run one per process) and runs `cardbay init`; destroying it removes
/// both and clears the two variables. Every failing bay command fails the test (ADD_FAILURE)
/// and throws, so a broken set-up never passes silently.
class BayFixture {
public:
    BayFixture();
    ~BayFixture();
    BayFixture(const BayFixture&) = delete;
    BayFixture& operator=(const BayFixture&) = delete;

    /// The bay's folder.
    std::filesystem::path root() const { return dir_.path() / "bay"; }
    /// The folder the bay programs are found in: $FLINTEL_TOOLS_DIR (while a fixture lives,
    /// its own folder of links to diskutil, dot_clean, authopen and cardbay), else the build's.
    static std::filesystem::path toolsDir();
    /// Takes one program out of this fixture's tools folder, so running it fails to start.
    void removeTool(const std::string& tool);
    /// Puts a script in front of the bay program `tool` in this fixture's tools folder: a
    /// run whose first argument is `verb` first runs `shell` (sh commands; $CARDBAY is the
    /// bay's own cardbay), then the program as asked; every other run is left as it is.
    /// For a card pulled or swapped right before one step of a job.
    void beforeTool(const std::string& tool, const std::string& verb, const std::string& shell);

    /// Inserts a card; returns its whole-disk identifier ("disk4").
    std::string insert(const CardOptions& options = {});
    /// Pulls the card out (it disappears with its volumes).
    void remove(const std::string& disk);
    /// Sets a fault switch of a disk ("bay" for the bay-wide switches); see bay/lib/Bay.h.
    void fault(const std::string& disk, const std::string& name, const std::string& value = "1");

    /// Runs `cardbay` with the arguments; throws unless it exits 0. Returns its stdout.
    std::string cardbay(const std::vector<std::string>& args);
    /// Runs any bay program (diskutil, dot_clean, authopen, cardbay) and returns what it did.
    /// One that still runs after 90 s is killed (status 9, a note on `err`): it hangs.
    static ToolResult run(const std::string& tool, const std::vector<std::string>& args,
                          const std::string& input = {});

    /// The raw file behind the disk's device nodes (kept after an eject, until removal).
    std::filesystem::path rawPath(const std::string& disk) const;
    /// The bay's device nodes: dev/diskN and dev/rdiskN.
    std::filesystem::path devicePath(const std::string& disk) const;
    std::filesystem::path rawDevicePath(const std::string& disk) const;
    /// The bay's volumes root (stands in for /Volumes).
    std::filesystem::path volumesRoot() const;
    /// Where a partition's files are right now: its mount point when mounted, else the folder
    /// that keeps them while unmounted. Absent when the partition has no volume.
    std::optional<std::filesystem::path> volumePath(const std::string& partition) const;
    /// The partition's mount point, absent when it is not mounted.
    std::optional<std::filesystem::path> mountedPath(const std::string& partition) const;
    /// The lines of the bay's event log, in order ("appeared disk4" ...).
    std::vector<std::string> events() const;

private:
    TempDir dir_;
};

} // namespace flintel::test
