// JSON-RPC messages as the bridge and the app-server client see them, one per line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace varnel {

// The top level of one message, read without building the document: its `id` (null when it has
// none), its `method` when that is a string, and whether it has `result` and `error` members. A
// member given twice counts with its last value, as in the lenient parse.
struct MessageHead {
  Json id;
  std::optional<std::string> method;
  bool has_result = false;
  bool has_error = false;
  bool operator==(const MessageHead&) const = default;
};

// None when `line` is not one JSON document. Holds no more than the `id` and the `method` besides
// the parser's one token at a time, however large the message.
std::optional<MessageHead> read_message_head(std::string_view line);

}  // namespace varnel
