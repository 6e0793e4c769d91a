/*
 * Runs a browser login in a throwaway folder and imports the credential it produces. browser_login
 * resolves the data paths and codex.exe, then hands off to browser_login_with. browser_login_with
 * clears and recreates a folder named after the process, runs log_in there, and removes the folder
 * afterwards. log_in starts a private app-server with that folder as CODEX_HOME, asks it to start
 * a ChatGPT login, opens the returned authUrl, waits for the completion notification and imports
 * the auth.json the server wrote. wait_for_completion reads in slices of at most 400 ms, so the
 * cancel flag is checked between reads.
 */
#include "appserver/login.h"

#include <fmt/format.h>

#include "appserver/app_server.h"
#include "base/text.h"
#include "store/codex.h"
#include "store/codex_config.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "sys/shell.h"

namespace varnel {
namespace {

using Clock = std::chrono::steady_clock;
// The method of the notification that ends the login, whether it succeeded or not.
constexpr char kCompleted[] = "account/login/completed";
// The user has ten minutes to finish in the browser before the wait gives up.
constexpr std::chrono::seconds kBrowserWait(600);
// Upper bound on each single wait for a line; it is what lets a cancel be seen within 400 ms.
constexpr std::chrono::milliseconds kCancelPoll(400);

// A message without "method", or with a non-string one, is never a completion.
bool is_completion(const Json& message) {
  const auto method = message.find("method");
  return method != message.end() && method->is_string() && *method == kCompleted;
}

// Waits for the completion notification, looking first at what arrived while the login was
// being started.
Result<Json> wait_for_completion(AppServerClient& client, const std::atomic<bool>& cancel) {
  const auto deadline = Clock::now() + kBrowserWait;
  for (;;) {
    auto& pending = client.pending();
    // A completion that request() kept while account/login/start was running is taken out of the
    // deque here, so it is not found twice.
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (is_completion(*it)) {
        Json found = std::move(*it);
        pending.erase(it);
        return found;
      }
    }
    // Cancel is checked before the deadline, so a cancel arriving at the last moment is reported
    // as a cancel, not as a time-out.
    if (cancel.load())
      return Error("已取消");
    const auto now = Clock::now();
    if (now >= deadline)
      return Error(fmt::format("等待 {} 超时{}", kCompleted, client.stderr_suffix()));
    std::string line;
    // The wait ends at the earlier of the overall deadline and now plus 400 ms: with 1 s left it
    // waits 400 ms, with 100 ms left only 100 ms.
    switch (client.next_line(std::min(deadline, now + kCancelPoll), line)) {
      // A slice that times out only loops back to check cancel and the deadline again.
      case Receive::timeout:
        continue;
      case Receive::closed:
        return Error(kAppServerExited + client.stderr_suffix());
      case Receive::value:
        break;
    }
    // Lines that are not JSON objects are skipped rather than failing the login.
    auto message = parse_json(trim(line));
    if (!message || !message->is_object())
      continue;
    if (is_completion(*message))
      return std::move(*message);
    // Only notifications (a method and no id) are kept for later; responses and server requests
    // are dropped here.
    if (message->contains("method") && !message->contains("id")) {
      client.keep_notification(std::move(*message));
    }
  }
}

Result<AccountRecord> log_in(const DataPaths& paths,
                             const fs::path& codex,
                             const fs::path& folder,
                             const std::atomic<bool>& cancel,
                             const OpenUrl& open_url) {
  // The child's CODEX_HOME is the freshly emptied login folder, and no config overrides are
  // passed.
  auto client = AppServerClient::start(codex, folder, {});
  if (!client)
    return std::move(client).error();
  if (auto ready = client->initialize(); !ready)
    return std::move(ready).error();
  auto started = client->request(
      "account/login/start",
      Json{{"type", "chatgpt"}, {"useHostedLoginSuccessPage", true}, {"appBrand", "codex"}});
  if (!started)
    return std::move(started).error();
  // When the result is not an object, started->end() serves as the not-found marker, so one
  // comparison covers both cases.
  const auto url = started->is_object() ? started->find("authUrl") : started->end();
  if (url == started->end() || !url->is_string())
    return Error("登录接口没有返回 authUrl");
  // If the browser cannot be opened the login stops here, and the client's destructor then ends
  // the child.
  if (auto opened = open_url(url->get<std::string>()); !opened)
    return std::move(opened).error();

  auto completion = wait_for_completion(*client, cancel);
  if (!completion)
    return std::move(completion).error();
  // A completion without "params" yields null, which falls into the failure branch below.
  const auto params = completion->value("params", Json());
  const auto success = params.is_object() ? params.find("success") : params.end();
  // Success must be exactly boolean true. Otherwise the server's "error" text is shown when it is
  // a string, and a generic message when it is not.
  if (success == params.end() || *success != true) {
    const auto error = params.is_object() ? params.find("error") : params.end();
    return Error(fmt::format("浏览器登录失败：{}", error != params.end() && error->is_string()
                                                       ? error->get<std::string>()
                                                       : std::string("浏览器登录未完成")));
  }
  const auto credential = folder / "auth.json";
  std::error_code ec;
  // A reported success is not enough on its own: the credential must exist as a regular file. A
  // filesystem error counts as missing.
  if (!fs::is_regular_file(credential, ec))
    return Error("登录完成但没有生成 auth.json");
  return import_credential_file(paths, credential);
}

}  // namespace

Result<std::string> browser_login_with(const DataPaths& paths,
                                       const std::optional<fs::path>& codex,
                                       const std::atomic<bool>& cancel,
                                       const OpenUrl& open_url) {
  // This check comes before codex.exe is looked at, so its error wins when both would fail.
  if (auto store = require_file_credential_store(paths.codex_home); !store)
    return std::move(store).error();
  if (!codex)
    return Error("没有找到 codex.exe，无法使用浏览器登录");
  // Named after our process, so a folder left by an earlier crash of this process is cleared.
  const auto folder = paths.data_home / fmt::format("login-{}", sys::current_process_id());
  std::error_code ec;
  // The error is ignored: a folder that does not exist yet is the usual case.
  fs::remove_all(folder, ec);
  if (auto made = sys::create_directories(folder); !made) {
    return std::move(made).error().context("创建临时登录目录失败：" + sys::path_text(folder));
  }
  // The client, and with it the child, is gone when log_in returns; only then can the folder
  // it worked in be removed.
  auto record = log_in(paths, *codex, folder, cancel, open_url);
  // Removed after success and failure alike; a removal error is ignored and does not change the
  // result.
  fs::remove_all(folder, ec);
  if (!record)
    return std::move(record).error();
  return account_label(*record);
}

void browser_login(Channel<LoginOutcome>& outcome, const std::atomic<bool>& cancel) {
  // Wrapped in a lambda so that every failure, including failing to resolve the data paths, ends
  // in the single send below.
  auto label = [&]() -> Result<std::string> {
    auto paths = resolve_data_paths();
    if (!paths)
      return std::move(paths).error();
    return browser_login_with(*paths, find_codex(), cancel, sys::open_url);
  }();
  // A failure is sent with ok false and the error's full text.
  outcome.send(label ? LoginOutcome{true, *label} : LoginOutcome{false, label.error().to_string()});
}

}  // namespace varnel
