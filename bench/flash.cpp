// Flashing a 1 GiB card image, against what a user would type by hand and against the
// machine's bound, on the same files in the same run, so the ratios hold whatever the
// machine. The image is a FAT file system filled with files of this system (mkfs.fat and
// mcopy, no mounting) with free space left, in three encodings: xz -T4 (many blocks, the
// threaded decoder), xz -6 (one block) and gzip. For each encoding, in rounds that
// alternate which side goes first, it times:
//   decode     our image stream read to its verified end   | xz -dc -T0 (-T1 for one block), gzip -dc
//   flash      our write task (open, identity proof, write, fsync), no read-back
//                                                          | DEC IMG | dd of=RAW bs=4M conv=fsync
//   verified   the same with the read-back                 | that, then a direct read of RAW into sha256sum
//   bound      DEC > /dev/null and dd if=/dev/zero of=RAW conv=fsync side by side, then a direct read of RAW
// plus the write alone (zeros, as above) and the file hash of the checksum check against
// openssl dgst -sha256. Medians are compared. Each of our runs goes in a child process,
// whose peak resident memory (MiB) is its own.
// Goals: flash <= 1.0x the pipeline; verified <= 0.8x the verified pipeline and <= 1.6x
// the bound; multi-block decode <= 1.05x xz -dc -T0, single-block <= 1.05x xz -dc -T1;
// file hash <= 1.0x openssl. Exit status 2 when a goal is missed.
// The images are kept in $FLINTEL_BENCH_DATA (default flintel-bench-data in the system's
// temporary folder) for the next run; $FLINTEL_BENCH_ROUNDS sets the rounds (default 3);
// $FLINTEL_BENCH_ONLY limits the run to the encodings it names ("xz -T4", "xz -6", "gzip",
// comma-separated) and skips the file hash.
#include "base/ByteCount.h"
#include "base/Fd.h"
#include "disk/CardDiscovery.h"
#include "platform/Paths.h"
#include "platform/Processors.h"
#include "writing/FirmwareChecksum.h"
#include "writing/FirmwareInspector.h"
#include "writing/FlashJob.h"
#include "writing/ImageStream.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace flintel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kImageSize = 1LL << 30;
constexpr int kChunks = static_cast<int>(kImageSize >> 22); // 4 MiB pieces for dd

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string quote(const fs::path& path) {
    std::string out = "'";
    for (char c : path.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

int shell(const std::string& command) {
    const std::string line = "bash -c " + quote(fs::path("set -o pipefail; " + command));
    const int rc = std::system(line.c_str());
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

double timeShell(const std::string& command) {
    ::sync();
    const auto start = Clock::now();
    require(shell(command) == 0, "failed: " + command);
    return seconds(Clock::now() - start);
}

struct Measured {
    double seconds = 0;
    double peakMiB = 0;
};

// Runs `work` in a child process and returns what it took and the child's peak memory.
Measured inChild(const std::function<void()>& work) {
    ::sync();
    int pipeFds[2];
    require(::pipe(pipeFds) == 0, "pipe");
    const pid_t pid = ::fork();
    require(pid >= 0, "fork");
    if (pid == 0) {
        ::close(pipeFds[0]);
        const auto start = Clock::now();
        work();
        const double elapsed = seconds(Clock::now() - start);
        (void)!::write(pipeFds[1], &elapsed, sizeof elapsed);
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    Measured out;
    const bool got = ::read(pipeFds[0], &out.seconds, sizeof out.seconds) == sizeof out.seconds;
    ::close(pipeFds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    require(got && WIFEXITED(status) && WEXITSTATUS(status) == 0, "a timed run failed");
    out.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    return out;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// A FAT32 file system of kImageSize filled with some of this system's files, leaving
// part of it free, as a card image made from a real card would be.
void makeImage(const fs::path& image) {
    const fs::path partial = image.string() + ".partial";
    fs::remove(partial);
    require(shell("truncate -s " + std::to_string(kImageSize) + " " + quote(partial) + " && mkfs.fat -F 32 -n FLINTEL " +
                  quote(partial) + " >/dev/null") == 0,
            "mkfs.fat failed (install dosfstools)");
    // Full text, binaries and already-compressed documents; errors for symlinked
    // folders and names FAT can't hold don't matter here.
    shell("mcopy -s -i " + quote(partial) + " /usr/lib/gcc /usr/include /usr/share/doc /usr/share/locale ::/ 2>/dev/null");
    require(fs::file_size(partial) == static_cast<uintmax_t>(kImageSize), "mcopy changed the image size (install mtools)");
    fs::rename(partial, image);
}

void makeEncoded(const fs::path& image, const fs::path& target, const std::string& command) {
    if (fs::exists(target)) return;
    std::printf("  making %s...\n", target.filename().c_str());
    std::fflush(stdout);
    const fs::path partial = target.string() + ".partial";
    require(shell(command + " < " + quote(image) + " > " + quote(partial)) == 0, "failed: " + command);
    fs::rename(partial, target);
}

struct Bay {
    fs::path root;
    std::string cardbay;
    std::string disk;

    std::string run(const std::string& arguments) const { return shellLine(quote(cardbay) + " " + arguments); }

    // A fresh card larger than the image; the previous one is pulled out so its raw file is gone.
    void freshCard() {
        if (!disk.empty()) run("remove " + disk + " >/dev/null");
        disk = run("insert --size 2GB --unmounted");
        require(disk.starts_with("disk"), "cardbay insert failed");
    }
    fs::path raw() const { return root / "disks" / disk / "raw"; }
};

struct Row {
    std::string name;
    double ours = 0;
    double reference = 0;
    double goal = 0; // 0: no goal
    double peakMiB = 0;
};

} // namespace

int main() {
    const char* dataEnv = std::getenv("FLINTEL_BENCH_DATA");
    const fs::path data = dataEnv && *dataEnv ? fs::path(dataEnv) : fs::temp_directory_path() / "flintel-bench-data";
    const char* roundsEnv = std::getenv("FLINTEL_BENCH_ROUNDS");
    const int rounds = std::max(1, roundsEnv ? std::atoi(roundsEnv) : 3);
    fs::create_directories(data);

    const fs::path image = data / "card.img";
    if (!fs::exists(image)) {
        std::printf("making a %lld MiB FAT image from system files...\n", static_cast<long long>(kImageSize >> 20));
        makeImage(image);
    }
    const fs::path multi = data / "card-T4.img.xz";
    const fs::path single = data / "card-6.img.xz";
    const fs::path gzip = data / "card.img.gz";
    makeEncoded(image, multi, "xz -T4 -6 -c");
    makeEncoded(image, single, "xz -T1 -6 -c");
    makeEncoded(image, gzip, "gzip -6 -c");
    const std::string digest = shellLine("sha256sum " + quote(image) + " | cut -c1-64");
    std::printf("image: %s, %s free in its file system; %s\n", formatByteCount(kImageSize).c_str(),
                shellLine("minfo -i " + quote(image) + " :: | awk -F= '/free clusters/{print $2 * 4096 / 1048576 \" MiB\"}'").c_str(),
                shellLine("nproc").c_str());
    std::printf("xz decoder budget here: %llu MiB (hard limit %llu MiB); %u cores, %s memory; load: %s\n",
                static_cast<unsigned long long>(xzThreadedDecoderBudget() >> 20),
                static_cast<unsigned long long>(kXzDecoderMemoryLimit >> 20), platform::usableProcessors(),
                formatByteCount(static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE)).c_str(),
                shellLine("cut -d' ' -f1-3 /proc/loadavg").c_str());

    TempDir dir("flintel-bench-flash");
    Bay bay{dir.path() / "bay", (platform::toolsFolder() / "cardbay").string(), {}};
    ::setenv("FLINTEL_BAY", bay.root.c_str(), 1);
    bay.run("init >/dev/null");

    struct Encoding {
        const char* name;
        fs::path file;
        std::string referenceDecoder; // the decode row's reference
        std::string pipeDecoder;      // what the user's pipeline runs
    };
    const Encoding encodings[] = {
        {"xz -T4", multi, "xz -dc -T0", "xz -dc -T0"},
        {"xz -6", single, "xz -dc -T1", "xz -dc -T0"},
        {"gzip", gzip, "gzip -dc", "gzip -dc"},
    };

    const char* onlyEnv = std::getenv("FLINTEL_BENCH_ONLY");
    const std::string only = onlyEnv ? onlyEnv : "";
    auto chosen = [&](const std::string& name) {
        if (only.empty()) return true;
        size_t start = 0;
        for (;;) {
            const size_t end = only.find(',', start);
            if (only.substr(start, end == std::string::npos ? std::string::npos : end - start) == name) return true;
            if (end == std::string::npos) return false;
            start = end + 1;
        }
    };

    std::vector<Row> rows;
    bool allMet = true;
    for (const Encoding& encoding : encodings) {
        if (!chosen(encoding.name)) continue;
        std::printf("%s: %s, %s blocks\n", encoding.name, formatByteCount(static_cast<int64_t>(fs::file_size(encoding.file))).c_str(),
                    encoding.pipeDecoder.starts_with("xz")
                        ? shellLine("xz --robot -l " + quote(encoding.file) + " | awk '$1==\"totals\"{print $3}'").c_str()
                        : "-");
        std::fflush(stdout);
        const FirmwareSource source = FirmwareInspector::inspect(encoding.file);
        const std::string file = quote(encoding.file);
        shell("cat " + file + " > /dev/null"); // both sides read it from the page cache

        auto decodeOurs = [&] {
            return inChild([&] {
                ImageStream stream(source);
                std::vector<uint8_t> buffer(4 << 20);
                int64_t total = 0;
                while (size_t n = stream.readInto(buffer.data(), buffer.size())) total += static_cast<int64_t>(n);
                require(total == kImageSize, "decoded the wrong size");
            });
        };
        auto flashOurs = [&](bool verify) {
            bay.freshCard();
            const Card card = readCard(bay.disk);
            return inChild([&] {
                const int64_t written = writeToDevice(rawDevicePath(bay.disk), card.registryID, bay.disk, card.disk.size,
                                                      source, FirmwareInspector::openUnchanged(source),
                                                      verify ? ReadBack::follows : ReadBack::skipped, {});
                require(written == kImageSize, "the flash wrote " + std::to_string(written) + " bytes");
            });
        };
        const std::string count = " bs=4M count=" + std::to_string(kChunks);
        auto writePipeline = [&] {
            return encoding.pipeDecoder + " " + file + " | dd of=" + quote(bay.raw()) + " bs=4M conv=fsync,notrunc status=none";
        };
        auto readBack = [&] { return "dd if=" + quote(bay.raw()) + count + " iflag=direct status=none"; };

        struct Series {
            std::vector<double> ours, reference;
            double peak = 0;
        } decode, flash, verified, bound;
        std::vector<double> zeros;
        for (int round = 0; round < rounds; ++round) {
            const bool oursFirst = round % 2 == 0;
            auto pair = [&](Series& series, const std::function<Measured()>& ours, const std::function<double()>& reference) {
                Measured m;
                double r = 0;
                if (oursFirst) {
                    m = ours();
                    r = reference();
                } else {
                    r = reference();
                    m = ours();
                }
                series.ours.push_back(m.seconds);
                series.reference.push_back(r);
                series.peak = std::max(series.peak, m.peakMiB);
            };
            pair(decode, decodeOurs, [&] { return timeShell(encoding.referenceDecoder + " " + file + " > /dev/null"); });
            pair(flash, [&] { return flashOurs(false); }, [&] {
                bay.freshCard();
                return timeShell(writePipeline());
            });
            pair(verified, [&] { return flashOurs(true); }, [&] {
                bay.freshCard();
                return timeShell(writePipeline() + " && [ \"$(" + readBack() + " | sha256sum | cut -c1-64)\" = " + digest + " ]");
            });
            bay.freshCard();
            zeros.push_back(timeShell("dd if=/dev/zero of=" + quote(bay.raw()) + count + " conv=fsync,notrunc status=none"));
            bay.freshCard();
            bound.reference.push_back(timeShell("{ " + encoding.pipeDecoder + " " + file + " > /dev/null & dd if=/dev/zero of=" +
                                                quote(bay.raw()) + count + " conv=fsync,notrunc status=none; wait; } && " +
                                                readBack() + " > /dev/null"));
            std::printf("  round %d: decode %.2f|%.2f  flash %.2f|%.2f  verified %.2f|%.2f  zeros %.2f  bound %.2f s\n",
                        round + 1, decode.ours.back(), decode.reference.back(), flash.ours.back(), flash.reference.back(),
                        verified.ours.back(), verified.reference.back(), zeros.back(), bound.reference.back());
            std::fflush(stdout);
        }
        const std::string name = encoding.name;
        rows.push_back({name + " decode vs " + encoding.referenceDecoder, median(decode.ours), median(decode.reference),
                        encoding.file == gzip ? 0.0 : 1.05, decode.peak});
        rows.push_back({name + " flash vs " + encoding.pipeDecoder + " | dd", median(flash.ours), median(flash.reference), 1.0,
                        flash.peak});
        rows.push_back({name + " flash+verify vs pipeline+read-back", median(verified.ours), median(verified.reference), 0.8,
                        verified.peak});
        rows.push_back({name + " flash+verify vs bound", median(verified.ours), median(bound.reference), 1.6, verified.peak});
        rows.push_back({name + " write alone (zeros, dd)", median(zeros), 0, 0, 0});
    }

    // The checksum check's file hash, from the page cache on both sides.
    if (only.empty()) {
        shell("cat " + quote(image) + " > /dev/null");
        std::vector<double> ours, reference;
        double peak = 0;
        for (int round = 0; round < rounds; ++round) {
            const Measured m = inChild([&] { require(FirmwareChecksum::fileHash(image) == digest, "wrong file hash"); });
            ours.push_back(m.seconds);
            peak = std::max(peak, m.peakMiB);
            reference.push_back(timeShell("openssl dgst -sha256 " + quote(image) + " > /dev/null"));
        }
        rows.push_back({"file hash vs openssl dgst -sha256", median(ours), median(reference), 1.0, peak});
    }

    std::printf("\n%-46s %9s %9s %7s %7s %9s\n", ("median of " + std::to_string(rounds) + " rounds").c_str(), "ours s",
                "theirs s", "ratio", "goal", "peak MiB");
    for (const Row& row : rows) {
        if (row.reference == 0) {
            std::printf("%-46s %9.3f %9s %7s %7s %9s\n", row.name.c_str(), row.ours, "-", "-", "-", "-");
            continue;
        }
        const double ratio = row.ours / row.reference;
        const bool met = row.goal == 0 || ratio <= row.goal;
        allMet = allMet && met;
        char goal[32] = "-";
        if (row.goal > 0) std::snprintf(goal, sizeof goal, "<=%.2f", row.goal);
        std::printf("%-46s %9.3f %9.3f %6.2fx %7s %9.0f %s\n", row.name.c_str(), row.ours, row.reference, ratio, goal,
                    row.peakMiB, row.goal == 0 ? "" : met ? "PASS" : "MISS");
    }
    std::printf("load at the end: %s\n", shellLine("cut -d' ' -f1-3 /proc/loadavg").c_str());
    return allMet ? 0 : 2;
}
