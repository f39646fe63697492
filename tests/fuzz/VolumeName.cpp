// Volume names typed or derived from outside text: the problem of a name for
// each format, and the default name made from any text, which must be usable.
#include "disk/VolumeName.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace flintel;
    const std::string_view name = fuzz::text(data, size);
    for (Filesystem filesystem : {Filesystem::fat32, Filesystem::exfat}) (void)VolumeName::problem(name, filesystem);

    const std::string made = VolumeName::sanitized(name);
    if (!made.empty()) {
        fuzz::require(!VolumeName::problem(made, Filesystem::fat32), "a sanitized name suits FAT32");
        fuzz::require(!VolumeName::problem(made, Filesystem::exfat), "a sanitized name suits exFAT");
    }
    return 0;
}
