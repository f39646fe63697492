#include "disk/PropertyList.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace flintel {

namespace {

// Owns one libplist node tree.
struct PlistNode {
    plist_t node = nullptr;
    PlistNode() = default;
    explicit PlistNode(plist_t n) : node(n) {}
    PlistNode(const PlistNode&) = delete;
    PlistNode& operator=(const PlistNode&) = delete;
    ~PlistNode() {
        if (node) plist_free(node);
    }
    plist_t release() {
        plist_t n = node;
        node = nullptr;
        return n;
    }
};

// Property lists from the disk tool nest a few levels; a hostile one could nest
// deeply enough to exhaust the stack.
constexpr int kMaxDepth = 256;

PlistValue convert(plist_t node, int depth) {
    if (depth > kMaxDepth) throw PropertyListError();
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return PlistValue(value != 0);
    }
    case PLIST_UINT: {
        // This libplist keeps every integer as 64 bits; negative values come back
        // in two's complement.
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        return PlistValue(static_cast<int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return PlistValue(value);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return PlistValue(std::string(text ? text : "", text ? length : 0));
    }
    case PLIST_ARRAY: {
        PlistArray items;
        uint32_t count = plist_array_get_size(node);
        items.reserve(count);
        for (uint32_t i = 0; i < count; ++i)
            items.push_back(convert(plist_array_get_item(node, i), depth + 1));
        return PlistValue(std::move(items));
    }
    case PLIST_DICT: {
        PlistDictionary dictionary;
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        if (!iter) return PlistValue(std::move(dictionary));
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &key, &value);
            if (!value) {
                std::free(key);
                break;
            }
            std::string name = key ? key : "";
            std::free(key);
            dictionary.set(name, convert(value, depth + 1));
        }
        std::free(iter);
        return PlistValue(std::move(dictionary));
    }
    default:
        return PlistValue();
    }
}

plist_t build(const PlistValue& value) {
    switch (value.kind()) {
    case PlistValue::Kind::boolean:
        return plist_new_bool(*value.asBoolean() ? 1 : 0);
    case PlistValue::Kind::integer:
        return plist_new_uint(static_cast<uint64_t>(*value.asInteger()));
    case PlistValue::Kind::real:
        return plist_new_real(*value.asReal());
    case PlistValue::Kind::text:
        return plist_new_string(value.asText()->c_str());
    case PlistValue::Kind::array: {
        plist_t array = plist_new_array();
        for (const PlistValue& item : *value.asArray()) {
            plist_t child = build(item);
            if (child) plist_array_append_item(array, child);
        }
        return array;
    }
    case PlistValue::Kind::dictionary: {
        plist_t dict = plist_new_dict();
        for (const auto& [key, item] : value.asDictionary()->entries()) {
            plist_t child = build(item);
            if (child) plist_dict_set_item(dict, key.c_str(), child);
        }
        return dict;
    }
    case PlistValue::Kind::other:
        return plist_new_data("", 0);
    }
    return nullptr;
}

} // namespace

PlistValue::PlistValue(PlistArray value)
    : storage_(std::make_shared<const PlistArray>(std::move(value))) {}

PlistValue::PlistValue(PlistDictionary value)
    : storage_(std::make_shared<const PlistDictionary>(std::move(value))) {}

PlistValue::Kind PlistValue::kind() const {
    switch (storage_.index()) {
    case 1: return Kind::boolean;
    case 2: return Kind::integer;
    case 3: return Kind::real;
    case 4: return Kind::text;
    case 5: return Kind::array;
    case 6: return Kind::dictionary;
    default: return Kind::other;
    }
}

std::optional<bool> PlistValue::asBoolean() const {
    if (auto* b = std::get_if<bool>(&storage_)) return *b;
    return std::nullopt;
}

std::optional<int64_t> PlistValue::asInteger() const {
    if (auto* i = std::get_if<int64_t>(&storage_)) return *i;
    if (auto* d = std::get_if<double>(&storage_)) {
        // 2^63 itself is out of range; every double below it converts exactly.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 &&
            *d < 9223372036854775808.0)
            return static_cast<int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<double> PlistValue::asReal() const {
    if (auto* d = std::get_if<double>(&storage_)) return *d;
    return std::nullopt;
}

const std::string* PlistValue::asText() const { return std::get_if<std::string>(&storage_); }

const PlistArray* PlistValue::asArray() const {
    auto* a = std::get_if<std::shared_ptr<const PlistArray>>(&storage_);
    return a ? a->get() : nullptr;
}

const PlistDictionary* PlistValue::asDictionary() const {
    auto* d = std::get_if<std::shared_ptr<const PlistDictionary>>(&storage_);
    return d ? d->get() : nullptr;
}

bool operator==(const PlistValue& a, const PlistValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case PlistValue::Kind::boolean: return a.asBoolean() == b.asBoolean();
    case PlistValue::Kind::integer: return a.asInteger() == b.asInteger();
    case PlistValue::Kind::real: return a.asReal() == b.asReal();
    case PlistValue::Kind::text: return *a.asText() == *b.asText();
    case PlistValue::Kind::array: return *a.asArray() == *b.asArray();
    case PlistValue::Kind::dictionary: return *a.asDictionary() == *b.asDictionary();
    case PlistValue::Kind::other: return true;
    }
    return false;
}

void PlistDictionary::set(const std::string& key, PlistValue value) {
    entries_.insert_or_assign(key, std::move(value));
}

void PlistDictionary::remove(const std::string& key) { entries_.erase(key); }

bool PlistDictionary::contains(const std::string& key) const { return entries_.count(key) != 0; }

const PlistValue* PlistDictionary::find(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
}

const std::string* PlistDictionary::text(const std::string& key) const {
    const PlistValue* v = find(key);
    return v ? v->asText() : nullptr;
}

std::optional<bool> PlistDictionary::boolean(const std::string& key) const {
    const PlistValue* v = find(key);
    return v ? v->asBoolean() : std::nullopt;
}

std::optional<int64_t> PlistDictionary::integer(const std::string& key) const {
    const PlistValue* v = find(key);
    return v ? v->asInteger() : std::nullopt;
}

const PlistArray* PlistDictionary::array(const std::string& key) const {
    const PlistValue* v = find(key);
    return v ? v->asArray() : nullptr;
}

const PlistDictionary* PlistDictionary::dictionary(const std::string& key) const {
    const PlistValue* v = find(key);
    return v ? v->asDictionary() : nullptr;
}

PlistValue parsePropertyList(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max())
        throw PropertyListError();
    PlistNode root;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root.node);
    if (!root.node) throw PropertyListError();
    return convert(root.node, 0);
}

std::string toXMLPropertyList(const PlistValue& value) {
    PlistNode root(build(value));
    if (!root.node) root.node = plist_new_dict();
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.node, &xml, &length);
    std::string text(xml ? xml : "", xml ? length : 0);
    plist_to_xml_free(xml);
    return text;
}

} // namespace flintel
