#include "writing/CardNameRules.h"

#include "base/Text.h"
#include "writing/FirmwareSource.h"
#include "writing/FolderTree.h"

#include <algorithm>
#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace flintel::FirmwareInspector {
namespace {

// A path as the extraction creates it under the volume: its parts without the empty
// ones and ".".
std::string cardPath(std::string_view path) {
    std::string joined;
    for (const std::string_view part : nonEmptyParts(path)) {
        if (part == ".") continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}
} // namespace

size_t utf16Length(std::string_view name) {
    size_t units = 0;
    const auto length = static_cast<int32_t>(std::min<size_t>(name.size(), INT32_MAX));
    for (int32_t i = 0; i < length;) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(name.data(), i, length, c);
        units += c < 0 ? static_cast<size_t>(i - start) : static_cast<size_t>(U16_LENGTH(c));
    }
    return units;
}

std::string cardKey(std::string_view name) {
    std::string key;
    key.reserve(name.size());
    const auto length = static_cast<int32_t>(std::min<size_t>(name.size(), INT32_MAX));
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(name.data(), i, length, c);
        if (c < 0) return "\xff" + asciiLower(name);
        c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
        char bytes[U8_MAX_LENGTH];
        int32_t n = 0;
        U8_APPEND_UNSAFE(bytes, n, c);
        key.append(bytes, static_cast<size_t>(n));
    }
    return key;
}

bool isInvalidOnCard(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f || std::string_view("*?\"|:<>\\").find(c) != std::string_view::npos;
}

// These entries would fail only halfway through the copy onto the card, after the
// erase, or land outside it.
void checkCardCanHold(const std::string& name, const std::vector<Entry>& entries) {
    using Problem = FirmwareError::EntryProblem;
    // What the tree holds at each node: the entry that first reached it, where the node's
    // own name lies in that entry's path, and whether it is a file.
    struct Node {
        const Entry* entry = nullptr;
        size_t begin = 0;
        size_t end = 0;
        bool isFile = false;
    };
    FolderTree tree;
    std::vector<Node> nodes(1);
    for (const Entry& e : entries) {
        if (isMacMetadata(e.path)) continue;
        // The tool makes a file of a name ending in "/" under another name, which no
        // check here would have seen.
        if (!e.isDirectory && e.path.ends_with("/"))
            throw FirmwareError::entryNotForCard(name, e.path, Problem::fileAndFolder);
        const auto parts = nonEmptyParts(e.path);
        // The tool drops every "." part, so a file's own name is its last other part:
        // "s/." makes a file "s".
        const auto named = std::find_if(parts.rbegin(), parts.rend(), [](std::string_view p) { return p != "."; });
        const size_t last = parts.size() - static_cast<size_t>(named - parts.rbegin()) - 1;
        size_t node = FolderTree::kTop;
        size_t pathBytes = 0;
        for (size_t k = 0; k < parts.size(); ++k) {
            const std::string_view part = parts[k];
            if (part == "..") throw FirmwareError::entryNotForCard(name, e.path, Problem::parentPart);
            if (utf16Length(part) > kNameLimit) throw FirmwareError::entryNotForCard(name, e.path, Problem::nameTooLong);
            if (std::any_of(part.begin(), part.end(), isInvalidOnCard))
                throw FirmwareError::entryNotForCard(name, e.path, Problem::invalidCharacters);
            if (part == ".") continue;
            if (part.back() == '.' || part.back() == ' ')
                throw FirmwareError::entryNotForCard(name, e.path, Problem::endsInDotOrSpace);
            pathBytes += (pathBytes > 0 ? 1 : 0) + part.size();
            if (pathBytes > kPathLimit) throw FirmwareError::entryNotForCard(name, e.path, Problem::pathTooLong);

            const bool isFile = k == last && !e.isDirectory;
            const size_t begin = static_cast<size_t>(part.data() - e.path.data());
            const size_t end = begin + part.size();
            bool made = false;
            node = tree.child(node, cardKey(part), made);
            if (made) {
                nodes.push_back({&e, begin, end, isFile});
                continue;
            }
            const Node& seen = nodes[node];
            if (!seen.isFile && !isFile) continue; // one folder, whatever the case of its names
            const std::string here = cardPath(std::string_view(e.path).substr(0, end));
            const std::string there = cardPath(std::string_view(seen.entry->path).substr(0, seen.end));
            if (std::string_view(seen.entry->path).substr(seen.begin, seen.end - seen.begin) != part)
                throw FirmwareError::entryNotForCard(name, here, Problem::sameNameOnCard, there);
            // The same name twice: a file listed again replaces itself.
            if (seen.isFile != isFile)
                throw FirmwareError::entryNotForCard(name, seen.isFile ? there : here, Problem::fileAndFolder);
        }
        // Only a folder can be the volume's own top folder.
        if (pathBytes == 0 && !e.isDirectory) throw FirmwareError::entryNotForCard(name, e.path, Problem::fileAndFolder);
    }
}

} // namespace flintel::FirmwareInspector
