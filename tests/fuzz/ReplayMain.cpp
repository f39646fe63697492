// The fuzz targets' stand-in for libFuzzer in ordinary builds: runs the target
// named first on every file named after it, or on every file of every folder
// named, in name order, so ctest replays the seeds and past findings on every
// run. A crash or an escaped exception ends the program; an empty or missing
// folder is a failure too, so a seed folder that went missing can't pass
// unnoticed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "FuzzTargets.h"

namespace {

std::vector<uint8_t> contents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

int main(int argc, char** argv) {
    int (*run)(const uint8_t*, size_t) = nullptr;
    if (argc > 1)
        for (const auto& target : fuzzTargets)
            if (std::string_view(target.name) == argv[1]) run = target.run;
    if (!run) {
        std::fprintf(stderr, "usage: %s TARGET SEED...; TARGET is one of:", argv[0]);
        for (const auto& target : fuzzTargets) std::fprintf(stderr, " %s", target.name);
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::vector<std::filesystem::path> files;
    for (int i = 2; i < argc; ++i) {
        std::filesystem::path arg = argv[i];
        if (std::filesystem::is_directory(arg)) {
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else if (std::filesystem::is_regular_file(arg)) {
            files.push_back(arg);
        } else {
            std::fprintf(stderr, "no such seed file or folder: %s\n", argv[i]);
            return 2;
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "no seeds to replay\n");
        return 2;
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::printf("%s\n", file.filename().c_str());
        std::fflush(stdout);
        std::vector<uint8_t> bytes = contents(file);
        // A copy of exactly the file's size, so reads past the end show up under
        // AddressSanitizer the way they would under libFuzzer.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        run(exact.get(), bytes.size());
    }
    std::printf("%zu seeds replayed\n", files.size());
    return 0;
}
