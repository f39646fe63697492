// SHA-256 of a 512 MiB file: the system's file hash against coreutils' sha256sum,
// both reading the same file from the page cache, in one run. Prints both speeds
// and their ratio.
#include "base/Fd.h"
#include "writing/FirmwareChecksum.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

using namespace flintel;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string runTool(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

} // namespace

int main() {
    constexpr size_t kSize = 512ull * 1024 * 1024;
    TempDir dir("flintel-bench");
    auto file = dir.path() / "image.bin";
    {
        std::string block(8 * 1024 * 1024, '\0');
        std::mt19937_64 rng(42);
        for (size_t i = 0; i + 8 <= block.size(); i += 8) {
            uint64_t v = rng();
            std::memcpy(block.data() + i, &v, 8);
        }
        std::string all;
        all.reserve(kSize);
        while (all.size() < kSize) all += block;
        writeFile(file, all);
    }
    // One untimed pass of each, so both read from the page cache.
    FirmwareChecksum::fileHash(file);
    runTool("sha256sum '" + file.string() + "' >/dev/null");

    auto t0 = Clock::now();
    std::string ours = FirmwareChecksum::fileHash(file);
    double oursSeconds = seconds(Clock::now() - t0);

    t0 = Clock::now();
    std::string tool = runTool("sha256sum '" + file.string() + "'").substr(0, 64);
    double toolSeconds = seconds(Clock::now() - t0);

    double mib = double(kSize) / (1024 * 1024);
    std::printf("file hash:  %.3f s  %.0f MiB/s\n", oursSeconds, mib / oursSeconds);
    std::printf("sha256sum:  %.3f s  %.0f MiB/s\n", toolSeconds, mib / toolSeconds);
    std::printf("speed ratio (file hash / sha256sum): %.2f\n", toolSeconds / oursSeconds);
    if (ours != tool) {
        std::printf("digests differ: %s vs %s\n", ours.c_str(), tool.c_str());
        return 1;
    }
    return 0;
}
