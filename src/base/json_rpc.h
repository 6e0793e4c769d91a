// JSON-RPC messages as the bridge and the app-server client see them, one per line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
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

// None when `line` is not one JSON document (exactly when parse_json() fails). Copies no more
// than the `id` and the `method`, however large the message.
std::optional<MessageHead> read_message_head(std::string_view line);

// The requests one end of a connection sends: each gets the next id (a number, or a string after
// `id_prefix`), its line and its deadline, and stays open until its answer comes or its sender
// gives up on it. An answer that comes after that is still known as an answer to us.
class RequestTracker {
 public:
  using Clock = std::chrono::steady_clock;
  struct Request {
    Json id;
    std::string line;  // without "\n"
    Clock::time_point deadline;
  };

  explicit RequestTracker(std::chrono::milliseconds limit, std::string id_prefix = {});

  Request open(std::string_view method, Json params);
  // Whether `head` answers an open request; if so, that request is closed.
  bool take_answer(const MessageHead& head);
  // The sender waits no more for request `id` (its time ran out, or the peer ended).
  void give_up(const Json& id);
  // Whether `head` answers a request of ours, open or given up on: with a prefix, whatever id
  // starts with it (nobody else uses it); else a number we have given.
  bool answers_ours(const MessageHead& head) const;

 private:
  std::chrono::milliseconds limit_;
  std::string prefix_;
  std::uint64_t next_ = 1;
  std::set<std::string> open_;  // the open requests' ids, as JSON
};

}  // namespace varnel
