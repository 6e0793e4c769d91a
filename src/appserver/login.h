// Browser login of a further account: a private app-server in an empty login folder starts a
// ChatGPT login, the user signs in in the browser, and the auth.json the server writes is
// imported like `varnel import`. The login Codex currently uses is never touched.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "base/channel.h"
#include "base/error.h"
#include "store/store.h"

namespace varnel {

using OpenUrl = std::function<Status(const std::string& url)>;

// What the window gets back: the new account's label, or the error text.
struct LoginOutcome {
  bool ok = false;
  std::string text;
};

// The worker the window starts on its own thread: resolves the data locations, finds codex.exe,
// logs in and sends exactly one outcome. Cancelling is seen within 400 ms while it waits for
// the browser.
void browser_login(Channel<LoginOutcome>& outcome, const std::atomic<bool>& cancel);

// The login itself, with its surroundings given: the account's label, or the error.
Result<std::string> browser_login_with(const DataPaths& paths,
                                       const std::optional<fs::path>& codex,
                                       const std::atomic<bool>& cancel,
                                       const OpenUrl& open_url);

}  // namespace varnel
