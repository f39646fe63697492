#pragma once
// Property-list values as the disk tool prints them (XML or binary), read into a
// small immutable tree. Lookups are typed: a key holding another type than the
// one asked for reads as missing, which is how every dictionary key is treated.
#include "base/Error.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace flintel {

class PlistValue;
class PlistDictionary;
using PlistArray = std::vector<PlistValue>;

/// One property-list value. Dates, data and the like are kept as `other`:
/// nothing reads them, and they count as missing for every typed lookup.
class PlistValue {
public:
    enum class Kind { boolean, integer, real, text, array, dictionary, other };

    /// An `other` value.
    PlistValue() = default;
    PlistValue(bool value) : storage_(value) {}
    PlistValue(int value) : storage_(int64_t{value}) {}
    PlistValue(int64_t value) : storage_(value) {}
    PlistValue(double value) : storage_(value) {}
    PlistValue(const char* value) : storage_(std::string(value)) {}
    PlistValue(std::string value) : storage_(std::move(value)) {}
    PlistValue(PlistArray value);
    PlistValue(PlistDictionary value);

    Kind kind() const;
    /// The boolean, absent for any other kind.
    std::optional<bool> asBoolean() const;
    /// The integer; a real with an integral value inside the signed 64-bit range
    /// counts too. Absent for any other kind.
    std::optional<int64_t> asInteger() const;
    /// The real number, absent for any other kind.
    std::optional<double> asReal() const;
    /// The text, null for any other kind.
    const std::string* asText() const;
    /// The array, null for any other kind.
    const PlistArray* asArray() const;
    /// The dictionary, null for any other kind.
    const PlistDictionary* asDictionary() const;

    friend bool operator==(const PlistValue& a, const PlistValue& b);

private:
    std::variant<std::monostate, bool, int64_t, double, std::string,
                 std::shared_ptr<const PlistArray>, std::shared_ptr<const PlistDictionary>>
        storage_;
};

/// A dictionary with text keys.
class PlistDictionary {
public:
    PlistDictionary() = default;
    PlistDictionary(std::initializer_list<std::pair<const std::string, PlistValue>> entries)
        : entries_(entries) {}

    /// Adds or replaces one entry.
    void set(const std::string& key, PlistValue value);
    /// Removes one entry when present.
    void remove(const std::string& key);

    bool contains(const std::string& key) const;
    /// The raw value, null when the key is missing.
    const PlistValue* find(const std::string& key) const;
    /// Typed lookups: missing or of another type gives absent / null.
    const std::string* text(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<int64_t> integer(const std::string& key) const;
    const PlistArray* array(const std::string& key) const;
    const PlistDictionary* dictionary(const std::string& key) const;

    const std::map<std::string, PlistValue>& entries() const { return entries_; }
    bool empty() const { return entries_.empty(); }

    friend bool operator==(const PlistDictionary&, const PlistDictionary&) = default;

private:
    std::map<std::string, PlistValue> entries_;
};

/// Bytes that are no property list in any standard encoding.
class PropertyListError : public Error {
public:
    std::string message() const override {
        return "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
    }
};

/// Parses a property list in any standard encoding (XML, binary, OpenStep, JSON).
/// Text that isn't valid UTF-8 comes back repaired (each invalid sequence becomes
/// U+FFFD), in keys and values alike. Throws PropertyListError when the bytes are
/// none of these encodings, and for a binary list with a dictionary key holding U+0000.
/// Any thread.
PlistValue parsePropertyList(std::string_view bytes);

/// Writes a value as an XML property list (used by tests and fixtures).
std::string toXMLPropertyList(const PlistValue& value);

} // namespace flintel
