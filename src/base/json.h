// JSON helpers on nlohmann::json: a strict parse for the program's own files and credentials, the
// byte-order-mark rule, and the two output forms (two-space records, compact wire messages).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varnel {

using Json = nlohmann::json;                 // objects with byte-wise sorted keys
using OrderedJson = nlohmann::ordered_json;  // objects in declared order

// Drops a leading UTF-8 byte-order mark.
std::string_view skip_utf8_bom(std::string_view bytes);

// Parses one JSON document. A member given twice in one object is an error, as is anything after
// the document. The error's message is the parser's own text.
Result<Json> parse_json_strict(std::string_view text);
// Parses leniently (a repeated member keeps its last value); for data we only peek into.
Result<Json> parse_json(std::string_view text);

// The member `key` of `value` when `value` is an object that has it; null otherwise.
const Json* json_member(const Json& value, std::string_view key);
// The text of a string value; none for a missing value or any other type.
std::optional<std::string> json_string(const Json* value);

// Two-space indentation, members as stored; invalid UTF-8 inside strings becomes U+FFFD.
std::string dump_pretty(const OrderedJson& value);
std::string dump_pretty(const Json& value);
// No white space at all.
std::string dump_compact(const Json& value);
std::string dump_compact(const OrderedJson& value);

}  // namespace varnel
