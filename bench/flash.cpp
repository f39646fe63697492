// Flashing a card against the shell pipeline that does the same by hand, on the same
// files in the same run: a 512 MiB image as a multi-block .img.xz and as a raw .img is
// written onto a card of a card bay in a temporary folder, with and without read-back,
// and compared with
//     xz -dc -T0 IMG | dd of=RAW bs=4M conv=fsync      (the .img.xz)
//     dd if=IMG of=RAW bs=4M conv=fsync                (the raw .img)
// followed by `sha256sum RAW` for the read-back case. Rounds alternate which one goes
// first; the best time of each is compared. What is timed on our side is the raw write
// task (open, identity proof, write, fsync, read-back); the job's disk-tool steps
// around it (unmount, eject) are timed once and shown apart.
// Targets: at most 1.25x the pipeline with read-back, 1.1x without; peak memory of
// this process (getrusage maxrss) under 256 MB.
#include "base/ByteCount.h"
#include "base/Fd.h"
#include "disk/CardDiscovery.h"
#include "platform/Paths.h"
#include "writing/FirmwareInspector.h"
#include "writing/FlashJob.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace flintel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kImageSize = 512LL << 20;
constexpr int kRounds = 3;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string shellQuote(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int shell(const std::string& command) {
    const int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string shellLine(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void require(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

// Something like a real card image, written piecewise so this process never holds it:
// runs of zeros (free space), words and numbers (file systems, text) and noise
// (already-compressed files).
void makeImage(const fs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    require(file != nullptr, "can't create the image");
    std::mt19937_64 random(2024);
    static const char* words[] = {"boot", "kernel", "rom ", "save", "FAT32", "emu", "config=1\n", "sector", "lib", "usr"};
    std::string piece;
    for (int64_t done = 0; done < kImageSize; done += 1 << 20) {
        piece.clear();
        switch ((done >> 20) % 4) {
        case 0: piece.assign(1 << 20, '\0'); break;
        case 1:
            while (piece.size() < (1u << 20)) {
                const uint64_t r = random();
                piece += words[r % 10];
                piece += std::to_string(r >> 40);
            }
            break;
        default:
            while (piece.size() < (1u << 20)) {
                const uint64_t r = random();
                if (r % 4 == 0) piece.append(reinterpret_cast<const char*>(&r), sizeof r);
                else piece += words[(r >> 8) % 10];
            }
            break;
        }
        std::fwrite(piece.data(), 1, 1 << 20, file);
    }
    std::fclose(file);
}

struct Bay {
    fs::path root;
    std::string cardbay;

    std::string run(const std::string& arguments) const { return shellLine(shellQuote(cardbay) + " " + arguments); }

    // A fresh 1 GB card; the previous one is pulled out so its raw file is gone.
    std::string freshCard(const std::string& previous) const {
        if (!previous.empty()) run("remove " + previous + " >/dev/null");
        const std::string disk = run("insert --size 1GB --unmounted");
        require(disk.starts_with("disk"), "cardbay insert failed");
        return disk;
    }
    fs::path raw(const std::string& disk) const { return root / "disks" / disk / "raw"; }
};

double timePipeline(const fs::path& image, bool compressed, bool verify, const fs::path& raw) {
    ::sync();
    const std::string write = compressed ? "xz -dc -T0 " + shellQuote(image) + " | dd of=" + shellQuote(raw) +
                                               " bs=4M conv=fsync status=none"
                                         : "dd if=" + shellQuote(image) + " of=" + shellQuote(raw) + " bs=4M conv=fsync status=none";
    const std::string command = verify ? write + " && sha256sum " + shellQuote(raw) + " >/dev/null" : write;
    const auto start = Clock::now();
    require(shell(command) == 0, "the pipeline failed: " + command);
    return seconds(Clock::now() - start);
}

double timeFlash(const FirmwareSource& source, bool verify, const std::string& disk) {
    ::sync();
    const Card card = readCard(disk);
    const auto start = Clock::now();
    const int64_t written =
        writeToDevice(rawDevicePath(disk), card.registryID, disk, card.disk.size, source, verify, {});
    const double elapsed = seconds(Clock::now() - start);
    require(written == kImageSize, "the flash wrote " + std::to_string(written) + " bytes");
    return elapsed;
}

double peakMegabytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

} // namespace

int main() {
    TempDir dir("flintel-bench-flash");
    const fs::path root = dir.path() / "bay";
    ::setenv("FLINTEL_BAY", root.c_str(), 1);
    const Bay bay{root, (platform::toolsFolder() / "cardbay").string()};
    bay.run("init >/dev/null");

    const fs::path image = dir.path() / "image.img";
    const fs::path compressed = dir.path() / "image.img.xz";
    std::printf("making a %lld MiB image and its multi-block .img.xz...\n", static_cast<long long>(kImageSize >> 20));
    makeImage(image);
    require(shell("xz -T0 -6 -k " + shellQuote(image)) == 0, "xz failed");
    std::printf("  .img.xz: %s, %s blocks\n", formatByteCount(static_cast<int64_t>(fs::file_size(compressed))).c_str(),
                shellLine("xz --robot -l " + shellQuote(compressed) + " | awk '$1==\"totals\"{print $3}'").c_str());
    const FirmwareSource sources[] = {FirmwareInspector::inspect(compressed), FirmwareInspector::inspect(image)};

    // One untimed pass of each, so the files sit in the page cache for both sides alike.
    std::string disk = bay.freshCard("");
    timePipeline(compressed, true, false, bay.raw(disk));
    disk = bay.freshCard(disk);
    timeFlash(sources[1], false, disk);

    struct Config {
        const char* name;
        int source; // index into sources
        bool verify;
        double target;
    };
    const Config configs[] = {
        {".img.xz, verified", 0, true, 1.25},
        {".img.xz, not verified", 0, false, 1.1},
        {".img, verified", 1, true, 1.25},
        {".img, not verified", 1, false, 1.1},
    };
    bool allMet = true;
    for (const Config& config : configs) {
        const bool isXz = config.source == 0;
        const fs::path& file = isXz ? compressed : image;
        double bestOurs = 1e9;
        double bestPipeline = 1e9;
        for (int round = 0; round < kRounds; ++round) {
            double ours = 0;
            double pipeline = 0;
            auto runOurs = [&] {
                disk = bay.freshCard(disk);
                ours = timeFlash(sources[config.source], config.verify, disk);
            };
            auto runPipeline = [&] {
                disk = bay.freshCard(disk);
                pipeline = timePipeline(file, isXz, config.verify, bay.raw(disk));
            };
            if (round % 2 == 0) {
                runOurs();
                runPipeline();
            } else {
                runPipeline();
                runOurs();
            }
            bestOurs = std::min(bestOurs, ours);
            bestPipeline = std::min(bestPipeline, pipeline);
            std::printf("  %-22s round %d: flash %.3f s, pipeline %.3f s\n", config.name, round + 1, ours, pipeline);
        }
        const double ratio = bestOurs / bestPipeline;
        const bool met = ratio <= config.target;
        allMet = allMet && met;
        std::printf("%-22s best: flash %.3f s (%.0f MB/s), pipeline %.3f s -> %.3fx (target <= %.2fx) %s\n",
                    config.name, bestOurs, static_cast<double>(kImageSize) / 1e6 / bestOurs, bestPipeline, ratio,
                    config.target, met ? "PASS" : "MISS");
    }

    // The whole job once, with the disk-tool steps around the write.
    disk = bay.freshCard(disk);
    bay.run("remove " + disk + " >/dev/null");
    disk = bay.run("insert --size 1GB");
    const Card card = readCard(disk);
    ::sync();
    const auto start = Clock::now();
    const FlashResult result = flashImage(card, sources[0], true, false, {});
    std::printf("whole job (.img.xz, verified, with unmount and eject): %.3f s: %s\n", seconds(Clock::now() - start),
                result.summary.c_str());

    const double peak = peakMegabytes();
    allMet = allMet && peak < 256;
    std::printf("peak memory (maxrss): %.0f MB (target < 256 MB) %s\n", peak, peak < 256 ? "PASS" : "MISS");
    return allMet ? 0 : 2;
}
