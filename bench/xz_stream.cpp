// Reading a 512 MiB multi-block .img.xz through ImageStream (decoder plus our
// block verifier) against `xz -dc -T1` and `xz -dc -T0` on the same file, in one
// run. Prints each throughput, the ratios and the peak memory of each reader.
//
// Usage: bench_xz_stream [size in MiB, default 512 | an existing .img.xz]
#include "base/Fd.h"
#include "platform/Processors.h"
#include "writing/FirmwareInspector.h"
#include "writing/ImageStream.h"

#include <lzma.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Times each reader in forked children and compares the best runs. main picks an existing image or
// has makeImageXz write one from fillImage's data, then inspects it for the expanded size that
// streamRun checks its own count against. streamRun and xzRun both go through inChild, which turns
// a child's exit code, elapsed time and resource usage into a Run. A child that fails ends the
// whole benchmark, so the figures printed at the end come from successful runs.
extern char** environ;

using namespace flintel;
using Clock = std::chrono::steady_clock;

namespace {

// Fills `out` with data that compresses moderately (about 3:1 with xz -6): runs of
// words, numbers and short random stretches, like a filesystem image with content.
void fillImage(std::vector<uint8_t>& out, std::mt19937_64& rng) {
    static const char* words[] = {"kernel", "module", "boot", "config", "library", "rom", "save",
                                  "texture", "sound", "palette", "\0\0\0\0\0\0\0\0", "\xff\xff\xff\xff"};
    size_t i = 0;
    while (i < out.size()) {
        const uint64_t r = rng();
        // Three of the sixteen values of the low four bits choose a random stretch of 2 to 6
        // bytes, cut short at the end of the buffer; the other thirteen choose a word.
        if ((r & 15) < 3) {
            const size_t n = std::min<size_t>(out.size() - i, 2 + (r >> 8) % 5);
            for (size_t k = 0; k < n; ++k) out[i + k] = static_cast<uint8_t>(rng());
            i += n;
        } else {
            const char* w = words[(r >> 3) % 12];
            const size_t len = (r >> 3) % 12 >= 10 ? 8 : __builtin_strlen(w);
            for (size_t k = 0; k < len && i < out.size(); ++k) out[i++] = static_cast<uint8_t>(w[k]);
        }
    }
}

// Compresses the generated image in pieces of at most 8 MiB, so the whole image is never in
// memory. The fixed seed makes the image the same for a given size.
void makeImageXz(const std::string& path, uint64_t bytes) {
    lzma_stream strm = LZMA_STREAM_INIT;
    lzma_mt mt{};
    mt.threads = std::max(1u, platform::usableProcessors());
    mt.preset = 6;
    mt.check = LZMA_CHECK_CRC64;
    mt.block_size = 0; // liblzma's default for the preset (three times the dictionary), as xz -T0 writes
    if (lzma_stream_encoder_mt(&strm, &mt) != LZMA_OK) {
        std::fprintf(stderr, "xz encoder failed to start\n");
        std::exit(1);
    }
    Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    std::mt19937_64 rng(42);
    std::vector<uint8_t> in(8 << 20), buf(8 << 20);
    uint64_t left = bytes;
    for (;;) {
        lzma_action action = LZMA_RUN;
        if (strm.avail_in == 0) {
            if (left == 0) {
                // Once the input is used up, both left and avail_in stay 0, so every later pass
                // asks for LZMA_FINISH again, as liblzma requires until it reports
                // LZMA_STREAM_END.
                action = LZMA_FINISH;
            } else {
                // The encoder reads straight from this vector through next_in, so it may be
                // resized and refilled only when avail_in is 0. An image of 20 MiB goes in as 8, 8
                // and 4 MiB.
                in.resize(std::min<uint64_t>(left, 8 << 20));
                fillImage(in, rng);
                left -= in.size();
                strm.next_in = in.data();
                strm.avail_in = in.size();
            }
        }
        if (left == 0 && strm.avail_in == 0) action = LZMA_FINISH;
        strm.next_out = buf.data();
        strm.avail_out = buf.size();
        const lzma_ret rc = lzma_code(&strm, action);
        const size_t n = buf.size() - strm.avail_out;
        // The output buffer is emptied after each call, before the return code is looked at,
        // because the call that returns LZMA_STREAM_END can also deliver the last bytes.
        if (n && ::write(out.get(), buf.data(), n) != ssize_t(n)) {
            std::perror("write");
            std::exit(1);
        }
        if (rc == LZMA_STREAM_END) break;
        if (rc != LZMA_OK) {
            std::fprintf(stderr, "xz encoder failed\n");
            std::exit(1);
        }
    }
    lzma_end(&strm);
}

struct Run {
    double seconds = 0;
    long peakKiB = 0;
};

// Runs `body` in a child process so its time and peak memory are its own.
template <typename F>
Run inChild(F body) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and stdio buffers copied from the parent, so pending output
    // isn't printed twice. The body's return value becomes the exit code, with 0 meaning success.
    if (pid == 0) ::_exit(body());
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    Run r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Linux gives this in KiB. It is the largest peak of the child or of any descendant the child
    // has waited for, not their sum.
    r.peakKiB = usage.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "a reader failed (status %d)\n", status);
        std::exit(1);
    }
    return r;
}

// The time covers the inspection as well as the reading. Exit code 2 means the byte count differs
// from `expected`, 3 that an exception was thrown.
Run streamRun(const std::string& path, uint64_t expected) {
    return inChild([&] {
        try {
            const FirmwareSource source = FirmwareInspector::inspect(path);
            ImageStream stream(source);
            std::vector<uint8_t> buffer(4 << 20);
            uint64_t total = 0;
            while (size_t n = stream.readInto(buffer.data(), buffer.size())) total += n;
            return total == expected ? 0 : 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "stream: %s\n", e.what());
            return 3;
        }
    });
}

Run xzRun(const std::string& path, const char* threads) {
    return inChild([&] {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"xz", "-dc", threads, path.c_str(), nullptr};
        pid_t pid = -1;
        if (::posix_spawnp(&pid, "xz", &actions, nullptr, const_cast<char**>(argv), environ) != 0) return 4;
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
    });
}

} // namespace

int main(int argc, char** argv) {
    const std::string argument = argc > 1 ? argv[1] : "512";
    TempDir dir("flintel-bench");
    std::string path;
    // An argument that names no regular file is read as a size in MiB; 512 becomes 512 << 20 =
    // 536,870,912 bytes.
    if (std::filesystem::is_regular_file(argument)) {
        path = argument;
    } else {
        const uint64_t mib = std::strtoull(argument.c_str(), nullptr, 10);
        path = (dir.path() / "bench.img.xz").string();
        std::printf("creating a %llu MiB image as .img.xz (preset 6, default block size, CRC-64)...\n",
                    static_cast<unsigned long long>(mib));
        std::fflush(stdout);
        makeImageXz(path, mib << 20);
    }
    const FirmwareSource source = FirmwareInspector::inspect(path);
    const auto bytes = static_cast<uint64_t>(source.expandedSize.value_or(0));
    std::printf("file: %.1f MiB compressed, %zu-byte image, ratio %.2f\n", source.fileSize / 1048576.0,
                static_cast<size_t>(bytes), double(bytes) / source.fileSize);

    // Alternate the readers and keep each one's best of three, so a busy moment
    // on the machine doesn't decide the comparison.
    Run best[3];
    // Starts above any real time, so the first round always replaces it.
    for (auto& b : best) b.seconds = 1e9;
    for (int round = 0; round < 3; ++round) {
        // A braced list is evaluated from left to right, so the readers run one after another and
        // don't compete. The order here must match `names` below.
        const Run runs[3] = {streamRun(path, bytes), xzRun(path, "-T1"), xzRun(path, "-T0")};
        for (int i = 0; i < 3; ++i) {
            if (runs[i].seconds < best[i].seconds) best[i].seconds = runs[i].seconds;
            // Time keeps the lowest of the rounds but memory the highest, so the two figures on a
            // line may come from different rounds.
            best[i].peakKiB = std::max(best[i].peakKiB, runs[i].peakKiB);
        }
    }
    const char* names[3] = {"ImageStream (verified)", "xz -dc -T1", "xz -dc -T0"};
    for (int i = 0; i < 3; ++i)
        std::printf("%-24s %7.3f s  %8.1f MB/s  peak %6.1f MiB\n", names[i], best[i].seconds,
                    bytes / best[i].seconds / 1e6, best[i].peakKiB / 1024.0);
    // All readers produce the same number of bytes, so the throughput ratio is the inverse of the
    // time ratio: 3 s for xz against 2 s for ImageStream gives 1.50.
    std::printf("throughput ratio ImageStream / xz -T1: %.2f (target >= 1.00)\n", best[1].seconds / best[0].seconds);
    std::printf("throughput ratio ImageStream / xz -T0: %.2f\n", best[2].seconds / best[0].seconds);
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) > 0) std::printf("load average during the run: %.1f\n", load[0]);
    return 0;
}
