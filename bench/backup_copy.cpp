// Backing up a card against `cp -a` of the same tree: a 1 GiB tree of mixed file
// sizes (a few large images, some mid-sized files, many small saves) is copied by
// both in the same run, alternating, and the best time of each is compared. The
// backup ends with its copy on the disk (a card may be erased next), so the `cp -a`
// is timed up to the same point: the copy, then a flush of its file system.
// Target: the backup takes at most 1.1 times as long as that. $FLINTEL_BENCH_ROUNDS sets
// the rounds (default 6).
//
// Then deep trees: one small file at the bottom of a chain of nested folders, as deep
// as $FLINTEL_BENCH_DEPTHS says (comma-separated, default "500,2000"). Planning alone
// and the whole backup are timed against `cp -a` + flush of the same chain; a backup
// whose work grows faster than the depth shows here long before the 1 GiB tree notices.
// Target: the backup takes at most 2 times as long as `cp -a` + flush (exit status 2 on a miss).
// $FLINTEL_BENCH_ONLY set to "copy" or "deep" runs only that part.
#include "backup/CardBackup.h"
#include "base/Fd.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace flintel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct Group {
    int count;
    int64_t size;
    const char* folder;
};

// 4 × 128 MiB + 64 × 4 MiB + 1024 × 192 KiB + 4096 × 16 KiB = 1 GiB.
const Group kGroups[] = {
    {4, 128LL << 20, "Images"},
    {64, 4LL << 20, "Roms"},
    {1024, 192LL << 10, "Media"},
    {4096, 16LL << 10, "Saves"},
};

void makeTree(const fs::path& root) {
    std::mt19937_64 random(42);
    std::string block(1 << 20, '\0');
    for (const Group& group : kGroups) {
        for (int i = 0; i < group.count; ++i) {
            const fs::path folder = root / group.folder / std::to_string(i % 16);
            fs::create_directories(folder);
            FILE* file = std::fopen((folder / (std::to_string(i) + ".bin")).c_str(), "wb");
            if (!file) std::abort();
            for (int64_t left = group.size; left > 0;) {
                // Fresh bytes per piece, so nothing is sparse or trivially compressible.
                auto* words = reinterpret_cast<uint64_t*>(block.data());
                for (size_t w = 0; w < block.size() / 8; ++w) words[w] = random();
                const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
                std::fwrite(block.data(), 1, n, file);
                left -= static_cast<int64_t>(n);
            }
            std::fclose(file);
        }
    }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double timeCp(const fs::path& source, const fs::path& target) {
    ::sync();
    const auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("cp", "cp", "-a", source.c_str(), target.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int copied = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copied < 0 || ::syncfs(copied) != 0) {
        std::fprintf(stderr, "flushing the copy failed\n");
        std::exit(1);
    }
    ::close(copied);
    const double elapsed = seconds(Clock::now() - start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "cp -a failed\n");
        std::exit(1);
    }
    return elapsed;
}

double timeBackup(const fs::path& source, int round) {
    ::sync();
    int reports = 0;
    const auto start = Clock::now();
    const fs::path destination =
        CardBackup::newBackupFolder("BENCH " + std::to_string(round), std::chrono::system_clock::now());
    const BackupReport report =
        CardBackup::backUp({source.string()}, std::nullopt, destination, [&](const FormatProgress&) { ++reports; });
    const double elapsed = seconds(Clock::now() - start);
    if (report.bytes != (1LL << 30)) {
        std::fprintf(stderr, "backup copied %lld bytes\n", static_cast<long long>(report.bytes));
        std::exit(1);
    }
    return elapsed;
}

// A chain of `depth` folders named "d" below `root`, with one small file at the bottom.
// Made from descriptors: the path of the bottom folder may be longer than a path may be.
void makeChain(const fs::path& root, int depth) {
    fs::create_directories(root);
    int at = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && at >= 0; ++level) {
        if (::mkdirat(at, "d", 0755) != 0) std::abort();
        const int next = ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        at = next;
    }
    const int file = at < 0 ? -1 : ::openat(at, "bottom.sav", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (file < 0 || ::write(file, "save", 4) != 4) std::abort();
    ::close(file);
    ::close(at);
}

std::vector<int> depthsToRun() {
    const char* text = std::getenv("FLINTEL_BENCH_DEPTHS");
    std::vector<int> depths;
    for (const char* p = text ? text : "500,2000"; *p;) {
        char* end = nullptr;
        const long depth = std::strtol(p, &end, 10);
        if (end == p) break;
        if (depth > 0) depths.push_back(static_cast<int>(depth));
        p = *end == ',' ? end + 1 : end;
    }
    return depths;
}

// Deep chains, each on a card volume of its own.
bool benchDeepTrees(const fs::path& dir) {
    bool met = true;
    for (const int depth : depthsToRun()) {
        const fs::path card = dir / "Volumes" / ("DEEP" + std::to_string(depth));
        makeChain(card, depth);
        const double cp = timeCp(card, dir / "cp-deep");

        std::vector<CardBackup::Item> items;
        auto start = Clock::now();
        CardBackup::topLevelItems(card, std::nullopt, dir / "planned", items);
        const double plan = seconds(Clock::now() - start);

        ::sync();
        start = Clock::now();
        const BackupReport report = CardBackup::backUp(
            {card.string()}, std::nullopt,
            CardBackup::newBackupFolder("DEEP " + std::to_string(depth), std::chrono::system_clock::now()), nullptr);
        const double backup = seconds(Clock::now() - start);
        if (report.files != 1 || report.bytes != 4) {
            std::fprintf(stderr, "the deep backup copied %lld files\n", static_cast<long long>(report.files));
            std::exit(1);
        }
        const double ratio = backup / cp;
        std::printf("depth %d: cp -a + flush %.3f s, planning %.3f s, backup %.3f s = %.2fx (target <= 2x) %s\n",
                    depth, cp, plan, backup, ratio, ratio <= 2.0 ? "PASS" : "MISS");
        met = met && ratio <= 2.0;
        fs::remove_all(dir / "cp-deep");
        fs::remove_all(dir / "Documents");
        fs::remove_all(card);
    }
    return met;
}

} // namespace

int main() {
    TempDir dir("flintel-bench-backup");
    ::setenv("XDG_DOCUMENTS_DIR", (dir.path() / "Documents").c_str(), 1);
    // The tree lies where a mounted card volume does: the backup copies nothing else.
    ::setenv("FLINTEL_BAY", dir.path().c_str(), 1);
    const fs::path card = dir.path() / "Volumes" / "SDCARD";
    const char* only = std::getenv("FLINTEL_BENCH_ONLY");
    const std::string part = only ? only : "";
    if (part == "deep") return benchDeepTrees(dir.path()) ? 0 : 2;
    const char* roundsEnv = std::getenv("FLINTEL_BENCH_ROUNDS");
    const int rounds = std::max(1, roundsEnv ? std::atoi(roundsEnv) : 6);
    std::printf("making a 1 GiB tree of %d files...\n", 4 + 64 + 1024 + 4096);
    makeTree(card);
    // One untimed copy first, so both start from the same settled caches.
    timeCp(card, dir.path() / "warm-up");
    fs::remove_all(dir.path() / "warm-up");

    double bestCp = 1e9;
    double bestBackup = 1e9;
    for (int round = 0; round < rounds; ++round) {
        // Alternate which goes first, so neither always follows the other's writes.
        const fs::path cpTarget = dir.path() / ("cp-" + std::to_string(round));
        double cp = 0;
        double backup = 0;
        if (round % 2 == 0) {
            cp = timeCp(card, cpTarget);
            backup = timeBackup(card, round);
        } else {
            backup = timeBackup(card, round);
            cp = timeCp(card, cpTarget);
        }
        std::printf("round %d: cp -a + flush %.3f s, backup %.3f s\n", round + 1, cp, backup);
        bestCp = std::min(bestCp, cp);
        bestBackup = std::min(bestBackup, backup);
        fs::remove_all(cpTarget);
        fs::remove_all(dir.path() / "Documents");
    }
    const double ratio = bestBackup / bestCp;
    std::printf("best: cp -a + flush %.3f s (%.0f MB/s), backup %.3f s (%.0f MB/s)\n", bestCp, 1073.741824 / bestCp,
                bestBackup, 1073.741824 / bestBackup);
    std::printf("backup / (cp -a + flush) = %.3fx (target <= 1.1x) %s\n", ratio, ratio <= 1.1 ? "PASS" : "MISS");
    if (part == "copy") return 0;
    return benchDeepTrees(dir.path()) ? 0 : 2;
}
