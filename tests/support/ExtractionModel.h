#pragma once
// What the archive tool makes of an archive's entries when the install extracts them into
// an empty folder: which entries it leaves out, which paths become files and which
// folders, and whether it ends with an error. Written from the tool's observed behaviour,
// never from the card checks, so that those checks can be held against it;
// tests/writing/ExtractionModelTest.cpp holds the model against the tool itself.
//
// What the tool does, entry by entry, in listing order:
// - An entry with a part "__MACOSX" or ".DS_Store", or a part beginning "._", is left out
//   (the install's --exclude patterns match any part of a path).
// - Leading "/", empty parts and "." parts are dropped: "s/." is "s", "a//./b" is "a/b".
// - A ".." part is an error; nothing of that entry is made.
// - A path that drops to nothing is the folder itself: fine for a folder entry, an error
//   for a file.
// - Every folder above the entry is made when missing; a file standing there is an error.
// - A folder entry over a file replaces the file; a file entry over a folder replaces the
//   folder when it is empty and is an error otherwise; a file over a file replaces it.
// A card compares names without case (here ASCII letters only), keeps the case a name was
// made with, and a replaced entry takes its new name.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace flintel::test {

struct ModelEntry {
    std::string path;
    bool isDirectory = false;
};

/// How the folder extracted into compares names.
enum class ModelNames { exact, ignoringCase };

struct ModelExtraction {
    /// The tool ends with an error.
    bool failed = false;
    /// Every entry the tool doesn't leave out is there afterwards as listed: a folder as a
    /// folder, a file as a file under its own name.
    bool asListed = true;
    /// What the folder holds afterwards: each path as it was made, and whether it is a folder.
    std::map<std::string, bool> tree;
};

namespace extraction_model {

inline std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t slash = path.find('/', start);
        parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

inline std::string joined(const std::vector<std::string>& parts, size_t count) {
    std::string path;
    for (size_t i = 0; i < count; ++i) path += (i ? "/" : "") + parts[i];
    return path;
}

inline std::string folded(std::string text, ModelNames names) {
    if (names == ModelNames::ignoringCase)
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace extraction_model

/// True when the install's extraction leaves the entry out.
inline bool leftOutByTheTool(std::string_view path) {
    for (const std::string& part : extraction_model::split(path))
        if (part == "__MACOSX" || part == ".DS_Store" || part.rfind("._", 0) == 0) return true;
    return false;
}

/// The parts of the path the tool makes of `path`: no empty or "." parts.
inline std::vector<std::string> toolParts(std::string_view path) {
    std::vector<std::string> parts;
    for (std::string& part : extraction_model::split(path))
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
    return parts;
}

/// Extracts `entries` into an empty folder that compares names as `names` says.
inline ModelExtraction extractAsTheTool(const std::vector<ModelEntry>& entries, ModelNames names) {
    using namespace extraction_model;
    struct Node {
        std::string path; // as made
        bool isDirectory = false;
    };
    std::map<std::string, Node> nodes; // by folded path
    auto hasChildren = [&](const std::string& key) {
        const auto next = nodes.lower_bound(key + "/");
        return next != nodes.end() && next->first.rfind(key + "/", 0) == 0;
    };
    ModelExtraction result;
    std::vector<const ModelEntry*> made;
    for (const ModelEntry& e : entries) {
        if (leftOutByTheTool(e.path)) continue;
        const std::vector<std::string> parts = toolParts(e.path);
        if (std::find(parts.begin(), parts.end(), "..") != parts.end()) {
            result.failed = true;
            result.asListed = false;
            continue;
        }
        if (parts.empty()) {
            if (!e.isDirectory) {
                result.failed = true;
                result.asListed = false;
            }
            continue;
        }
        // Each part lands in the folder already there, under that folder's own name.
        bool blocked = false;
        std::string parent;
        for (size_t k = 1; k < parts.size() && !blocked; ++k) {
            const std::string path = (parent.empty() ? "" : parent + "/") + parts[k - 1];
            const auto [it, inserted] = nodes.try_emplace(folded(joined(parts, k), names), Node{path, true});
            blocked = !inserted && !it->second.isDirectory;
            parent = it->second.path;
        }
        const std::string path = (parent.empty() ? "" : parent + "/") + parts.back();
        const std::string key = folded(joined(parts, parts.size()), names);
        const auto existing = nodes.find(key);
        if (blocked || (!e.isDirectory && existing != nodes.end() && existing->second.isDirectory && hasChildren(key))) {
            result.failed = true;
            result.asListed = false;
            continue;
        }
        if (existing == nodes.end() || existing->second.isDirectory != e.isDirectory || !e.isDirectory)
            nodes[key] = Node{path, e.isDirectory};
        made.push_back(&e);
    }
    for (const ModelEntry* e : made) {
        const std::vector<std::string> parts = toolParts(e->path);
        const auto node = nodes.find(folded(joined(parts, parts.size()), names));
        const bool there = node != nodes.end() && node->second.isDirectory == e->isDirectory &&
                           (e->isDirectory || toolParts(node->second.path).back() == parts.back());
        if (!there) result.asListed = false;
    }
    for (const auto& [key, node] : nodes) result.tree[node.path] = node.isDirectory;
    return result;
}

} // namespace flintel::test
