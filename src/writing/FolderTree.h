#pragma once
// The folders of an archive listing as a tree of names, each folder stored once.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace flintel::FirmwareInspector {

/// The folders of a listing, each stored once with its children found by name, so that a
/// path costs its own length however deep it lies: a set of every ancestor's whole path
/// would cost the square of the depth. The top folder is node 0; the others are numbered
/// from 1 in the order they were made. Not thread-safe.
class FolderTree {
public:
    static constexpr size_t kTop = 0;

    /// The child of `parent` under `key`, made when there is none yet (`made` says so).
    size_t child(size_t parent, std::string_view key, bool& made) {
        std::string slot(reinterpret_cast<const char*>(&parent), sizeof parent);
        slot += key;
        const auto [it, inserted] = children_.try_emplace(std::move(slot), children_.size() + 1);
        made = inserted;
        return it->second;
    }

    /// Nodes besides the top folder.
    size_t size() const { return children_.size(); }

private:
    std::unordered_map<std::string, size_t> children_;
};

} // namespace flintel::FirmwareInspector
