#pragma once
// JSON documents that come from outside (the release service, the catalog),
// parsed with a bound on how deeply they nest. Without one, a document of nothing
// but "[" builds a value for every byte before it is found to be broken: tens of
// megabytes of text take gigabytes. Real documents nest a handful of levels.
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace flintel {

/// Far deeper than any document the system reads (a release list nests four
/// levels, the catalog five), and shallow enough that what is built before the
/// refusal costs nothing.
inline constexpr int kMaxJSONDepth = 64;

/// A document whose arrays and objects nest deeper than its reader allows. Being
/// a nlohmann::json::exception, it reaches the reader's handling of any bad JSON.
class JSONNestingError : public nlohmann::json::exception {
public:
    explicit JSONNestingError(int maxDepth);
};

/// Parses `text` as one JSON document. An array or object opening deeper than
/// `maxDepth` levels ends the parse there, before anything inside it is built, so
/// the memory a document takes stays in proportion to its length; the time it
/// takes is in proportion to the length too, whatever the document's shape. Throws
/// nlohmann::json::exception: JSONNestingError for the nesting, parse_error for
/// text that isn't JSON. Any thread.
nlohmann::json parseBoundedJSON(std::string_view text, int maxDepth = kMaxJSONDepth);

/// What the parser says of a document it refused, as a message may carry it: its
/// account ends with the text it last read, which may be the whole of a token
/// megabytes long, so it is cut to a few hundred bytes of valid UTF-8.
std::string parserDetail(const nlohmann::json::exception& error);

} // namespace flintel
