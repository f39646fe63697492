// The URL helpers behind the catalog's address rules: parsing a reference,
// appending an encoded path, and encoding that decodes back to the same text.
#include "catalog/CatalogURL.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace flintel;
    const std::string text(fuzz::text(data, size));
    const std::string encoded = catalogurl::encodePath(text);
    fuzz::require(catalogurl::percentDecode(encoded) == text, "an encoded path decodes to its text");
    (void)catalogurl::percentDecode(text);
    if (auto parts = catalogurl::parse(text)) {
        fuzz::require(parts->pathEnd <= text.size(), "the path ends inside the text");
        (void)catalogurl::appendToPath(*parts, encoded);
    }
    return 0;
}
