// Backing up a card against `cp -a` of the same tree: a 1 GiB tree of mixed file
// sizes (a few large images, some mid-sized files, many small saves) is copied by
// both in the same run, alternating, and the best time of each is compared. The
// backup ends with its copy on the disk (a card may be erased next), so the `cp -a`
// is timed up to the same point: the copy, then a flush of its file system.
// Target: the backup takes at most 1.1 times as long as that. $FLINTEL_BENCH_ROUNDS sets
// the rounds (default 6).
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
#include <sys/wait.h>
#include <unistd.h>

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

} // namespace

int main() {
    TempDir dir("flintel-bench-backup");
    ::setenv("XDG_DOCUMENTS_DIR", (dir.path() / "Documents").c_str(), 1);
    // The tree lies where a mounted card volume does: the backup copies nothing else.
    ::setenv("FLINTEL_BAY", dir.path().c_str(), 1);
    const fs::path card = dir.path() / "Volumes" / "SDCARD";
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
    return 0;
}
