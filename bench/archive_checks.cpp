// The checks an install makes of a firmware archive before the erase.
//
// The test read against the archive tool's plain decode of the same archive to the null
// device (`bsdtar -xOf`), on a zip of about 1 GB kept in $FLINTEL_BENCH_DATA (default
// flintel-bench-data in the system's temporary folder; made on the first run). The test read also lists the archive
// and counts each entry's bytes against its listing line, so it costs somewhat more.
// Target: at most 1.5 times the plain decode.
//
// Then deep paths: a listing of one file at the bottom of a chain of folders, parsed,
// described and checked as the inspection does, against a listing of as many folders side
// by side. Work that grows with the square of the depth shows as a ratio that grows with
// it. Target: the ratio at the deepest (a 524,287-byte path) at most 4 times the ratio
// at the shallowest (1,023 bytes).
// Exit status 2 when a target is missed. $FLINTEL_BENCH_ONLY set to "read" or "deep"
// runs only that part.
#include "disk/ProcessRunner.h"
#include "platform/Paths.h"
#include "writing/ArchiveTestRead.h"
#include "writing/CardNameRules.h"
#include "writing/FirmwareInspector.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace flintel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename F> double timed(F&& body) {
    const auto start = Clock::now();
    body();
    return seconds(Clock::now() - start);
}

// Sixteen files of 64 MiB that deflate to about half: bytes from a small alphabet.
fs::path oneGigabyteZip(const fs::path& data) {
    const fs::path archive = data / "archive-checks-1GB.zip";
    if (fs::exists(archive)) return archive;
    const fs::path folder = data / "archive-checks-set";
    fs::create_directories(folder);
    std::vector<std::string> members;
    uint64_t state = 88172645463325252ULL;
    std::string chunk(64 << 20, '\0');
    for (int i = 0; i < 16; ++i) {
        for (char& c : chunk) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            c = static_cast<char>('a' + (state >> 60));
        }
        const std::string name = "part" + std::to_string(i) + ".bin";
        std::ofstream(folder / name, std::ios::binary).write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        members.push_back(name);
    }
    std::vector<std::string> arguments = {"--format", "zip", "-cf", archive.string(), "-C", folder.string()};
    arguments.insert(arguments.end(), members.begin(), members.end());
    std::printf("making %s...\n", archive.c_str());
    const CommandResult made = run(platform::toolPath(platform::Tool::bsdtar), arguments);
    fs::remove_all(folder);
    if (made.status != 0) {
        std::fprintf(stderr, "bsdtar: %s\n", made.stderrText.c_str());
        std::exit(1);
    }
    return archive;
}

bool testRead(const fs::path& data) {
    const fs::path archive = oneGigabyteZip(data);
    const std::string tool = platform::toolPath(platform::Tool::bsdtar);
    double plain = 1e9;
    double ours = 1e9;
    for (int round = 0; round < 3; ++round) {
        plain = std::min(plain, timed([&] {
            if (run(tool, {"-xOf", archive.string()}, {.discardOutput = true}).status != 0) std::exit(1);
        }));
        ours = std::min(ours, timed([&] { FirmwareInspector::testArchive(archive); }));
    }
    std::printf("test read of %s (%.2f GB): %.2f s; bsdtar -xOf to the null device: %.2f s; ratio %.2f\n",
                archive.filename().c_str(), static_cast<double>(fs::file_size(archive)) / 1e9, ours, plain,
                ours / plain);
    return ours <= 1.5 * plain;
}

// Inspection's work on a listing: parsed, described, checked (a refusal is part of it).
void inspectListing(const std::string& listing) {
    const auto entries = FirmwareInspector::parseListing(listing);
    const FirmwareSource source = FirmwareInspector::describeArchive("deep.zip", 1, entries);
    try {
        if (source.kind.isFiles()) FirmwareInspector::checkCardCanHold("deep.zip", entries);
    } catch (const FirmwareError&) {
    }
}

bool deepPaths() {
    const std::string file = "-rw-r--r--  0 0      0           1 Jan  1  2024 ";
    const std::string folder = "drwxr-xr-x  0 0      0           0 Jan  1  2024 ";
    std::vector<double> ratios;
    std::printf("%10s %8s %12s %12s %8s\n", "path bytes", "folders", "deep (s)", "wide (s)", "ratio");
    for (const size_t bytes : {1'023UL, 8'191UL, 65'535UL, 524'287UL}) {
        // One file under a chain of folders, against as many folders side by side.
        std::string deep = "d";
        std::string wide = folder + "d/\n";
        size_t folders = 1;
        while (deep.size() + 2 < bytes) {
            deep += "/a";
            wide += folder + "d" + std::to_string(folders++) + "/\n";
        }
        deep += "/f";
        // A second file, so the listing is a file set rather than one image.
        const std::string readme = file + "readme.txt\n";
        double deepTime = 1e9;
        double wideTime = 1e9;
        for (int round = 0; round < 5; ++round) {
            deepTime = std::min(deepTime, timed([&] { inspectListing(file + deep + "\n" + readme); }));
            wideTime = std::min(wideTime, timed([&] { inspectListing(wide + readme); }));
        }
        ratios.push_back(deepTime / wideTime);
        std::printf("%10zu %8zu %12.6f %12.6f %8.2f\n", deep.size(), folders, deepTime, wideTime, ratios.back());
    }
    return ratios.back() <= 4 * ratios.front();
}

} // namespace

int main() {
    const char* only = std::getenv("FLINTEL_BENCH_ONLY");
    const std::string part = only ? only : "";
    const char* dataEnv = std::getenv("FLINTEL_BENCH_DATA");
    const fs::path data = dataEnv && *dataEnv ? fs::path(dataEnv) : fs::temp_directory_path() / "flintel-bench-data";
    fs::create_directories(data);
    bool met = true;
    if (part.empty() || part == "deep") met = deepPaths() && met;
    if (part.empty() || part == "read") met = testRead(data) && met;
    return met ? 0 : 2;
}
