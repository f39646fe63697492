#include "disk/PropertyList.h"

#include "base/Text.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <iterator>
#include <memory>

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
// deeply enough to exhaust the stack. libplist builds and frees its nodes
// recursively, so the bound is checked in the bytes before libplist reads them;
// the conversion below checks it again.
constexpr int kMaxDepth = 256;

// A list of every disk and partition the disk tool prints holds a few hundred
// values. A binary list can name one array or dictionary from many places, and
// libplist builds it anew for each: a few hundred bytes can stand for billions of
// values. 100,000 (some tens of megabytes in libplist and here) is far beyond
// anything real.
constexpr uint64_t kMaxValues = 100'000;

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
        // The disk tool prints names as the medium holds them; bytes that aren't
        // UTF-8 become U+FFFD before they reach card names, titles or folders.
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        return PlistValue(repairUTF8(std::string_view(text ? text : "", text ? length : 0)));
    }
    case PLIST_ARRAY: {
        PlistArray items;
        items.reserve(plist_array_get_size(node));
        // The iterator walks the array once; asking for item i by its number walks
        // a binary list's array from its start every time, the square of its length.
        plist_array_iter iter = nullptr;
        plist_array_new_iter(node, &iter);
        std::unique_ptr<void, decltype(&std::free)> iterOwner(iter, std::free);
        if (!iter) return PlistValue(std::move(items));
        for (;;) {
            plist_t item = nullptr;
            plist_array_next_item(node, iter, &item);
            if (!item) break;
            items.push_back(convert(item, depth + 1));
        }
        return PlistValue(std::move(items));
    }
    case PLIST_DICT: {
        PlistDictionary dictionary;
        // The iterator and each key are libplist's allocations, freed on every way
        // out, the depth error of a value below included.
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        std::unique_ptr<void, decltype(&std::free)> iterOwner(iter, std::free);
        if (!iter) return PlistValue(std::move(dictionary));
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iter, &key, &value);
            std::unique_ptr<char, decltype(&std::free)> keyOwner(key, std::free);
            if (!value) break;
            dictionary.set(repairUTF8(key ? key : ""), convert(value, depth + 1));
        }
        return PlistValue(std::move(dictionary));
    }
    default:
        return PlistValue();
    }
}

// The objects of a binary property list, read just far enough to check what
// libplist can't take. libplist hands a key over only through a call that asserts
// the key holds no U+0000 and aborts the process otherwise; a binary list can
// encode such a key (ASCII, UTF-16 or UTF-8). And libplist reads the tree from
// the top object recursively, building every object anew wherever it is named.
// Such lists are refused before libplist reads them. Layout: "bplist00", the
// objects, a table of object offsets, then a 32-byte trailer.
class BinaryObjects {
public:
    static bool isBinary(std::string_view bytes) { return bytes.starts_with("bplist00"); }

    /// Throws PropertyListError when a dictionary key holds U+0000, the tree from
    /// the top object nests deeper than kMaxDepth, holds more than kMaxValues
    /// values once every shared object is counted where it is named, or leads back
    /// into itself, or when the structure the check walks is out of bounds.
    static void check(std::string_view bytes) {
        BinaryObjects objects(bytes);
        for (uint64_t index = 0; index < objects.count_; ++index) objects.checkDictionary(objects.offsetOf(index));
        objects.measure(objects.top_, 0);
    }

private:
    static constexpr size_t kTrailerSize = 32;

    explicit BinaryObjects(std::string_view bytes) : bytes_(bytes) {
        if (bytes.size() < 8 + kTrailerSize) throw PropertyListError();
        const uint64_t trailer = bytes.size() - kTrailerSize;
        offsetSize_ = byte(trailer + 6);
        refSize_ = byte(trailer + 7);
        count_ = number(trailer + 8, 8);
        top_ = number(trailer + 16, 8);
        tableAt_ = number(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8 || tableAt_ < 8 ||
            tableAt_ > trailer || count_ > (trailer - tableAt_) / offsetSize_ || top_ >= count_)
            throw PropertyListError();
        checkedKeys_.assign(count_, false);
        shapes_.assign(count_, Shape{});
    }

    // What the tree under one object comes to: its values, shared ones counted
    // each time they are named, and how many levels lie below it.
    struct Shape {
        enum class State : uint8_t { unseen, measuring, measured } state = State::unseen;
        int levelsBelow = 0;
        uint64_t values = 0;
    };

    uint8_t byte(uint64_t at) const {
        if (at >= bytes_.size()) throw PropertyListError();
        return static_cast<uint8_t>(bytes_[at]);
    }

    // A big-endian unsigned number of `size` bytes (1 to 8).
    uint64_t number(uint64_t at, unsigned size) const {
        uint64_t value = 0;
        for (unsigned i = 0; i < size; ++i) value = (value << 8) | byte(at + i);
        return value;
    }

    // Where an object starts; every object lies between the header and the offset table.
    uint64_t offsetOf(uint64_t index) const {
        if (index >= count_) throw PropertyListError();
        uint64_t at = number(tableAt_ + index * offsetSize_, offsetSize_);
        if (at < 8 || at >= tableAt_) throw PropertyListError();
        return at;
    }

    // The element count in an object's marker (or the integer after it) and
    // where the object's contents begin.
    std::pair<uint64_t, uint64_t> countAndStart(uint64_t at) const {
        uint64_t count = byte(at) & 0x0F;
        if (count != 0x0F) return {count, at + 1};
        uint8_t marker = byte(at + 1);
        if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) throw PropertyListError();
        unsigned size = 1u << (marker & 0x0F);
        return {number(at + 2, size), at + 2 + size};
    }

    // The `count` units of `unitSize` bytes from `start` must lie before the offset table.
    void checkSpan(uint64_t start, uint64_t count, uint64_t unitSize) const {
        if (start > tableAt_ || count > (tableAt_ - start) / unitSize) throw PropertyListError();
    }

    void checkDictionary(uint64_t at) {
        if ((byte(at) & 0xF0) != 0xD0) return;
        auto [count, start] = countAndStart(at);
        checkSpan(start, count, 2 * uint64_t{refSize_});
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t key = number(start + i * refSize_, refSize_);
            uint64_t keyAt = offsetOf(key);
            // Dictionaries share their key objects; each is read once, so a long
            // key named by many dictionaries costs no more than its own length.
            if (checkedKeys_[key]) continue;
            checkedKeys_[key] = true;
            checkKey(keyAt);
        }
    }

    // The values of the tree under object `index`, found `depth` levels below the
    // top. Each object is measured once, so the walk takes time in proportion to
    // the list's length, and it never goes deeper than kMaxDepth + 1 calls.
    uint64_t measure(uint64_t index, int depth) {
        if (depth > kMaxDepth) throw PropertyListError();
        Shape& shape = shapes_[index];
        if (shape.state == Shape::State::measuring) throw PropertyListError(); // it contains itself
        if (shape.state == Shape::State::unseen) {
            shape.state = Shape::State::measuring;
            auto [values, levelsBelow] = measureContents(offsetOf(index), depth);
            shape = {Shape::State::measured, levelsBelow, values};
        }
        if (depth + shape.levelsBelow > kMaxDepth) throw PropertyListError();
        return shape.values;
    }

    // The values under an array or dictionary at `at` (itself included) and its
    // levels below; any other object is one value.
    std::pair<uint64_t, int> measureContents(uint64_t at, int depth) {
        uint8_t kind = byte(at) & 0xF0;
        bool dictionary = kind == 0xD0;
        if (kind != 0xA0 && kind != 0xC0 && !dictionary) return {1, 0};
        auto [count, start] = countAndStart(at);
        checkSpan(start, count, (dictionary ? 2 : 1) * uint64_t{refSize_});
        // A dictionary's references are its keys, then its values; each key is one value.
        // libplist builds a key's whole tree before it finds the key isn't text, so
        // a key naming nested or shared arrays is refused here, unread.
        uint64_t values = 1 + (dictionary ? count : 0);
        if (dictionary)
            for (uint64_t i = 0; i < count; ++i)
                if (!isText(offsetOf(number(start + i * refSize_, refSize_)))) throw PropertyListError();
        const uint64_t first = dictionary ? start + count * refSize_ : start;
        int levelsBelow = 0;
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t child = number(first + i * refSize_, refSize_);
            if (child >= count_) throw PropertyListError();
            values += measure(child, depth + 1);
            if (values > kMaxValues) throw PropertyListError();
            levelsBelow = std::max(levelsBelow, shapes_[child].levelsBelow + 1);
        }
        return {values, levelsBelow};
    }

    // ASCII, UTF-16 or UTF-8 text.
    bool isText(uint64_t at) const {
        const uint8_t kind = byte(at) & 0xF0;
        return kind == 0x50 || kind == 0x60 || kind == 0x70;
    }

    void checkKey(uint64_t at) const {
        // Anything but text is no key; where the tree from the top names it, the
        // measure refuses it.
        if (!isText(at)) return;
        const uint8_t kind = byte(at) & 0xF0;
        auto [length, start] = countAndStart(at);
        uint64_t unitSize = kind == 0x60 ? 2 : 1;
        checkSpan(start, length, unitSize);
        for (uint64_t i = 0; i < length; ++i)
            if (number(start + i * unitSize, static_cast<unsigned>(unitSize)) == 0) throw PropertyListError();
    }

    std::string_view bytes_;
    unsigned offsetSize_ = 0, refSize_ = 0;
    uint64_t count_ = 0, top_ = 0, tableAt_ = 0;
    std::vector<bool> checkedKeys_;
    std::vector<Shape> shapes_;
};

// libplist reads XML nesting recursively too, and frees it recursively, so an XML
// list is refused when an element opens more than kMaxDepth levels below the top
// value (the <plist> element and the value itself come first). Only tags count;
// comments, processing instructions, declarations and character data hold none.
// A tag ends, as libplist reads it, at the first ">" outside double quotes, and
// closes itself when "/" comes right before that ">".
// Markup that holds no element, from its opening to its end; the first opening that
// fits is taken, so a comment is never read as a declaration.
struct Markup {
    std::string_view open, close;
};
constexpr Markup kMarkupWithoutElements[] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}, {"<!", ">"}};

void checkXMLNesting(std::string_view text) {
    size_t depth = 0;
    size_t at = 0;
    // Moves `at` just past the first `end` from `from` on, or to the end of the text.
    auto skipPast = [&](size_t from, std::string_view end) {
        size_t found = text.find(end, from);
        at = found == std::string_view::npos ? text.size() : found + end.size();
    };
    // Moves `at` just past the ">" that ends the tag whose name starts at `from`,
    // or to the end of the text.
    auto skipTag = [&](size_t from) {
        at = from;
        while (at < text.size()) {
            const char c = text[at++];
            if (c == '>') return;
            if (c == '"') skipPast(at, "\"");
        }
    };
    while ((at = text.find('<', at)) != std::string_view::npos) {
        const std::string_view rest = text.substr(at);
        const auto markup = std::ranges::find_if(kMarkupWithoutElements,
                                                 [&](const Markup& m) { return rest.starts_with(m.open); });
        if (markup != std::ranges::end(kMarkupWithoutElements)) {
            skipPast(at + markup->open.size(), markup->close);
        } else if (rest.starts_with("</")) {
            // A close without its open never makes room for more opens.
            if (depth > 0) --depth;
            skipPast(at + 2, ">");
        } else {
            skipTag(at + 1);
            bool empty = at >= 2 && text[at - 1] == '>' && text[at - 2] == '/';
            if (!empty && ++depth > static_cast<size_t>(kMaxDepth) + 2) throw PropertyListError();
        }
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
    if (BinaryObjects::isBinary(bytes))
        BinaryObjects::check(bytes);
    else
        checkXMLNesting(bytes);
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
