/*
 * Turns reader lines into bridge events and decides which events wait while operations are in
 * flight. line_event reads only the head of each line and parses the whole document just for the
 * messages acts_on names. held_back applies the waiting rule by event kind.
 */
#include "bridge/bridge_event.h"

#include <set>

namespace varnel {

namespace {

// The answer to a request of a bridge's own, this one's or another's.
bool own_reply(const MessageHead& head) {
  // An answer has no method; only string ids carrying the prefix count, so numeric ids never do.
  return !head.method && head.id.is_string() &&
         head.id.get_ref<const std::string&>().starts_with(kOwnIdPrefix);
}

// The messages whose members beyond the head the loop reads: Desktop's handshake, which it
// amends, the back end's notifications and requests it acts on, and the answers to its own
// requests.
bool acts_on(BridgeEvent::Kind kind, const MessageHead& head) {
  // From Desktop only the handshake is read in full; everything else it sends is relayed
  // untouched.
  if (kind == BridgeEvent::Kind::desktop)
    return head.method == "initialize";
  if (own_reply(head))
    return true;
  if (!head.method)
    return false;
  static const std::set<std::string, std::less<>> read = {"account/updated",
                                                          "turn/started",
                                                          "turn/completed",
                                                          "thread/closed",
                                                          "account/chatgptAuthTokens/refresh",
                                                          "account/rateLimits/updated",
                                                          "error"};
  return read.contains(*head.method);
}

}  // namespace

std::optional<BridgeEvent> line_event(BridgeEvent::Kind kind, std::string line) {
  auto head = read_message_head(line);
  if (!head)
    return std::nullopt;
  BridgeEvent event;
  event.kind = kind;
  if (acts_on(kind, *head)) {
    // A line whose head reads but whose full parse fails is dropped too. The line is parsed here
    // before it is moved into the event.
    auto value = parse_json(line);
    if (!value)
      return std::nullopt;
    event.message = std::move(*value);
  }
  event.head = std::move(*head);
  event.line = std::move(line);
  return event;
}

bool held_back(const BridgeEvent& event, InFlight in_flight) {
  const bool busy = in_flight.reply || in_flight.refresh;
  const auto& method = event.head.method;
  switch (event.kind) {
    case BridgeEvent::Kind::desktop:
      // Desktop waits for an own reply in flight whatever its method; during a refresh only the
      // listed methods wait.
      return in_flight.reply ||
             (in_flight.refresh && (method == "turn/start" || method == "account/login/start" ||
                                    method == "account/logout"));
    case BridgeEvent::Kind::backend:
      return in_flight.refresh &&
             (own_reply(event.head) || method == "account/chatgptAuthTokens/refresh");
    case BridgeEvent::Kind::control:
      return busy && event.request.method != "status";
    case BridgeEvent::Kind::figures:
      return busy;
    // Ends of streams, reader failures and refresh results never wait, whatever is in flight.
    case BridgeEvent::Kind::desktop_closed:
    case BridgeEvent::Kind::backend_closed:
    case BridgeEvent::Kind::stream_failed:
    case BridgeEvent::Kind::refreshed:
      return false;
  }
  // Reached only for a Kind value outside the listed ones.
  return false;
}

}  // namespace varnel
