#pragma once
// Small helpers the bay's tests share: running the disk tool and reading the
// property lists it prints, and reading or writing bytes of a card's raw file.
#include "base/Fd.h"
#include "support/BayFixture.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace flintel::test {

/// A parsed property list, freed with the object.
class PlistDoc {
public:
    explicit PlistDoc(const std::string& xml) {
        plist_t root = nullptr;
        plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
        root_.reset(root);
    }
    plist_t root() const { return root_.get(); }

private:
    struct Free {
        void operator()(plist_t p) const { plist_free(p); }
    };
    std::unique_ptr<void, Free> root_;
};

inline plist_t item(plist_t dict, const char* key) {
    return dict && plist_get_node_type(dict) == PLIST_DICT ? plist_dict_get_item(dict, key) : nullptr;
}

inline std::optional<std::string> text(plist_t dict, const char* key) {
    plist_t node = item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string out = value ? value : "";
    std::free(value);
    return out;
}

inline std::optional<bool> flag(plist_t dict, const char* key) {
    plist_t node = item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

inline std::optional<uint64_t> number(plist_t dict, const char* key) {
    plist_t node = item(dict, key);
    if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return value;
}

inline std::vector<plist_t> elements(plist_t array) {
    std::vector<plist_t> out;
    if (!array || plist_get_node_type(array) != PLIST_ARRAY) return out;
    for (uint32_t i = 0; i < plist_array_get_size(array); ++i) out.push_back(plist_array_get_item(array, i));
    return out;
}

/// Runs the bay's diskutil and expects it to succeed with a property list.
inline PlistDoc diskutilPlist(const std::vector<std::string>& args) {
    ToolResult result = BayFixture::run("diskutil", args);
    EXPECT_EQ(result.status, 0) << result.err;
    PlistDoc doc(result.out);
    EXPECT_NE(doc.root(), nullptr) << result.out;
    return doc;
}

/// The identifiers of the "AllDisksAndPartitions" entries of a listing, or of one entry's
/// "Partitions".
inline std::vector<std::string> identifiers(plist_t array) {
    std::vector<std::string> out;
    for (plist_t entry : elements(array)) out.push_back(text(entry, "DeviceIdentifier").value_or("?"));
    return out;
}

inline std::string readBytes(const std::filesystem::path& file, uint64_t offset, size_t size) {
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    std::string out(size, '\0');
    ssize_t n = ::pread(fd.get(), out.data(), size, static_cast<off_t>(offset));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

inline void writeBytes(const std::filesystem::path& file, uint64_t offset, const std::string& bytes) {
    Fd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
}

/// A 16-byte MBR partition entry.
inline std::string mbrEntry(uint8_t type, uint32_t start, uint32_t count) {
    std::string e(16, '\0');
    e[4] = static_cast<char>(type);
    for (int i = 0; i < 4; ++i) {
        e[8 + i] = static_cast<char>((start >> (8 * i)) & 0xFF);
        e[12 + i] = static_cast<char>((count >> (8 * i)) & 0xFF);
    }
    return e;
}

} // namespace flintel::test
