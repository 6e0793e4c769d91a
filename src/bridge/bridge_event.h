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

}  // namespace varnel
