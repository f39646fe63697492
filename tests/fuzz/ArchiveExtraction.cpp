// The card checks of a file set held against a model of what the archive tool makes of
// its entries on a card (tests/support/ExtractionModel.h, itself held against the tool):
// every listing the checks pass must extract as listed, with no error and every name one
// a FAT32 or exFAT card can hold; and a listing they refuse must not, where the model
// sees every entry the checks see (no Mac files the extraction leaves out).
//
// Input: entries, each a byte (bit 0: a folder; bits 1-2: one to four parts) and then one
// byte a part, picking it from a small set of names that meet and clash on a card: case
// twins, ".", "..", empty parts, names a card refuses and the Mac files.
#include "fuzz/FuzzSupport.h"
#include "support/ExtractionModel.h"
#include "writing/CardNameRules.h"
#include "writing/FirmwareSource.h"

namespace {

using flintel::test::ModelEntry;

const std::string kParts[] = {
    "s", "S", "a", "A", "b", ".", "..", "", "x.", "x ", "b:c", "__MACOSX", "._a", ".DS_Store",
    std::string(200, 'n'), std::string(256, 'm'),
};

// A name a FAT32 or exFAT card can hold, as the model of the extraction makes it.
bool cardCanHold(const ModelEntry& entry) {
    const std::vector<std::string> parts = flintel::test::toolParts(entry.path);
    size_t bytes = 0;
    for (const std::string& part : parts) {
        bytes += (bytes ? 1 : 0) + part.size();
        if (part.size() > 255 || part.back() == '.' || part.back() == ' ' ||
            part.find_first_of("*?\"|:<>\\") != std::string::npos)
            return false;
    }
    return bytes <= 1024;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace flintel;
    std::vector<ModelEntry> entries;
    std::vector<FirmwareInspector::Entry> listed;
    size_t i = 0;
    while (i < size && entries.size() < 12) {
        const uint8_t head = data[i++];
        ModelEntry entry{{}, (head & 1) != 0};
        const size_t count = 1 + ((head >> 1) & 3);
        for (size_t k = 0; k < count && i < size; ++k)
            entry.path += (k ? "/" : "") + kParts[data[i++] % std::size(kParts)];
        // A file's listed name never ends in "/": the listing takes one for a folder.
        if (entry.path.empty() || entry.path.back() == '/') entry.isDirectory = true;
        // The listing takes one trailing "/" off a folder's name.
        std::string path = entry.path;
        if (entry.isDirectory && !path.empty() && path.back() == '/') path.pop_back();
        listed.push_back({path, 1, entry.isDirectory, false});
        entries.push_back(std::move(entry));
    }

    bool refused = false;
    try {
        FirmwareInspector::checkCardCanHold("fuzz.zip", listed);
    } catch (const FirmwareError& e) {
        fuzz::require(e.kind() == FirmwareError::Case::entryNotForCard, "the checks refuse an entry, nothing else");
        refused = true;
    }

    const test::ModelExtraction card = test::extractAsTheTool(entries, test::ModelNames::ignoringCase);
    bool holdable = true;
    bool leftOut = false;
    for (const ModelEntry& e : entries) {
        if (test::leftOutByTheTool(e.path)) {
            leftOut = true;
            continue;
        }
        holdable = holdable && cardCanHold(e);
    }
    const bool fine = !card.failed && card.asListed && holdable;
    if (!refused) fuzz::require(fine, "a listing the checks pass extracts onto a card as listed");
    if (refused && !leftOut) fuzz::require(!fine, "a listing the checks refuse doesn't extract onto a card as listed");
    return 0;
}
