// What reaches the bridge's loop: a line from Desktop or the back end, a local control request,
// the end of a peer, or the result of work run beside the loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_rpc.h"
#include "bridge/auto_switch.h"
#include "bridge/control_protocol.h"

namespace varnel {

struct BridgeEvent {
  // stream_failed: a reader gave up on its stream (a line past the cap); `line` says why, and
  // the bridge ends with that error. refreshed: a refresh of `account` run beside the loop is
  // done; `line` holds the refreshed saved file, or `failure` why there is none. figures: the
  // other accounts' usage, read beside the loop for an automatic switch.
  enum class Kind {
    desktop,
    backend,
    control,
    desktop_closed,
    backend_closed,
    stream_failed,
    refreshed,
    figures
  };
  Kind kind = Kind::desktop_closed;
  // Desktop and back end messages: the line as received (without its line end), its head, and
  // the whole document only for the messages the loop reads further (else null).
  std::string line;
  MessageHead head;
  Json message;
  // Control requests: what was asked, and where the one reply line goes.
  ControlRequest request;
  std::function<void(const std::string& line)> reply;
  // Refresh results.
  std::string account;
  std::optional<Error> failure;
  // Usage read for an automatic switch.
  std::vector<AccountFigures> figures;
};

// The bridge's own requests to the back end have ids that start with this (and its pid).
inline constexpr char kOwnIdPrefix[] = "varnel:";

// A reader's line as an event; none for a line that is not JSON, which is dropped. The document
// is built only for the messages the loop acts on; every other line is relayed as it came.
std::optional<BridgeEvent> line_event(BridgeEvent::Kind kind, std::string line);

// What the operations in flight wait for: the back end's answer to one of the bridge's own
// requests, a refresh of a login run beside the loop.
struct InFlight {
  bool reply = false;
  bool refresh = false;
};

// The one rule for what waits while operations are in flight. While the back end is being handed
// a login nothing from Desktop reaches it, and no switch, cancel or figures are taken; while a
// refresh runs, what needs the login or changes it waits: a turn, Desktop's login or logout, a
// switch or cancel, figures, the back end's next refresh request, and the answers to the bridge's
// own requests, which are taken once the refresh is done. A status is answered at once; everything
// else moves on. Held events are taken again in the order they came, as soon as the rule lets them.
bool held_back(const BridgeEvent& event, InFlight in_flight);

}  // namespace varnel
