// Binary property lists with long arrays: the time parsePropertyList takes on an
// array of N integers, against libplist's own reading of the same bytes, which
// it runs first. Reading item i of such an array by its number walks the array
// from its start each time, so a reader that does so grows with the square of N.
//   bench_plist_array [N ...]        (default 25000 50000 99000)
#include "disk/PropertyList.h"

#include <plist/plist.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace flintel;
using Clock = std::chrono::steady_clock;

namespace {

std::string binaryArray(uint32_t count) {
    plist_t array = plist_new_array();
    for (uint32_t i = 0; i < count; ++i) plist_array_append_item(array, plist_new_uint(i));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(array, &bytes, &length);
    std::string out(bytes, length);
    std::free(bytes);
    plist_free(array);
    return out;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

} // namespace

int main(int argc, char** argv) {
    std::vector<uint32_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    if (counts.empty()) counts = {25000, 50000, 99000};
    std::printf("%10s %10s %12s %12s %8s\n", "items", "bytes", "libplist", "ours", "ratio");
    for (uint32_t count : counts) {
        const std::string bytes = binaryArray(count);
        auto start = Clock::now();
        plist_t parsed = nullptr;
        plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &parsed);
        const double reference = seconds(start);
        plist_free(parsed);
        start = Clock::now();
        const PlistValue value = parsePropertyList(bytes);
        const double ours = seconds(start);
        std::printf("%10u %10zu %11.3fs %11.3fs %7.1fx\n", count, bytes.size(), reference, ours, ours / reference);
    }
    return 0;
}
