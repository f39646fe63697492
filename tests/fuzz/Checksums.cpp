// A published checksum list, read as the check reads a downloaded one: repaired
// to UTF-8, then every run of exactly 64 hex digits taken as a SHA-256.
#include "base/Text.h"
#include "fuzz/FuzzSupport.h"
#include "writing/FirmwareChecksum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace flintel;
    const std::string body(fuzz::text(data, size));
    for (const std::string& hash : FirmwareChecksum::hashes(repairUTF8(body))) {
        fuzz::require(hash.size() == 64, "a listed digest has 64 digits");
        fuzz::require(hash.find_first_not_of("0123456789abcdef") == std::string::npos,
                      "a listed digest is lower-case hexadecimal");
    }
    return 0;
}
