// The update's HTTP client: one synchronous WinHTTP GET with a single overall deadline, no
// redirects, no retries and a cap on the body.
#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "sys/calendar.h"
#include "sys/error.h"
#include "sys/win_util.h"
#include "update/update.h"

namespace varnel {

namespace {

using Clock = std::chrono::steady_clock;

// Used both when the deadline checked here has passed and for WinHTTP's own timeout code, so
// callers see one message.
constexpr char kTimedOut[] = "请求超时";

// Closes its handle at scope end. The session, connection and request are declared in that order,
// so they close in reverse.
class Internet {
 public:
  explicit Internet(HINTERNET h) : h_(h) {}
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  ~Internet() {
    if (h_)
      WinHttpCloseHandle(h_);
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

// Reads GetLastError at once, so it must be called directly after the WinHTTP call that failed.
Error failed() {
  const DWORD code = GetLastError();
  if (code == ERROR_WINHTTP_TIMEOUT)
    return Error(kTimedOut);
  return Error(fmt::format("网络请求失败：{}", sys::os_error(code).to_string()));
}

}  // namespace

Status http_get(const UpdateServer& server,
                std::string_view path,
                std::chrono::seconds limit,
                std::uint64_t max_bytes,
                const BodySink& sink) {
  // Measured on the steady clock, so changes to the wall clock neither stretch nor shorten the
  // request.
  const auto deadline = Clock::now() + limit;
  // Each phase may wait for what is left of the time, but never more than 5 s at once.
  const auto time_left = [&]() -> std::optional<int> {
    // With 12.3 s left this yields 5000 ms, with 0.4 s left 400 ms, and nothing once the deadline
    // has passed.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return std::nullopt;
    return static_cast<int>(std::min<long long>(left, 5000));
  };
  const auto set_timeouts = [&](HINTERNET h) -> Status {
    // Each of the three waits takes the time left capped at 5 s; name resolution is fixed at 1000
    // ms.
    int waits[3];
    for (int& wait : waits) {
      const auto left = time_left();
      if (!left)
        return Error(kTimedOut);
      wait = *left;
    }
    if (!WinHttpSetTimeouts(h, 1000, waits[0], waits[1], waits[2]))
      return failed();
    return {};
  };

  Internet session(WinHttpOpen(L"Varnel/Update", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session)
    return failed();
  if (auto set = set_timeouts(session.get()); !set)
    return set;
  DWORD no_retries = 0;
  // Wine's WinHTTP does not know this option; going on without it costs only the retries.
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_CONNECT_RETRIES, &no_retries,
                        sizeof no_retries) &&
      GetLastError() != ERROR_WINHTTP_INVALID_OPTION)
    return failed();
  // An IPv6 address goes to WinHTTP in its brackets, as in a URL.
  const std::string host =
      server.host.find(':') == std::string::npos ? server.host : "[" + server.host + "]";
  // An empty host or a connection failure surfaces here through failed().
  Internet connection(WinHttpConnect(session.get(), sys::widen(host).c_str(), server.port, 0));
  if (!connection)
    return failed();
  // The path goes in with its query. The server's secure flag alone decides whether TLS is used.
  Internet request(WinHttpOpenRequest(connection.get(), L"GET", sys::widen(path).c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      server.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request)
    return failed();
  // With redirects off, a 3xx answer reaches the status check below and fails as a non-200.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
    return failed();
  // The no-cache headers ask proxies for a fresh copy. A length of -1 tells WinHTTP the header
  // text ends at its terminating null.
  if (!WinHttpSendRequest(request.get(), L"Cache-Control: no-cache\r\nPragma: no-cache\r\n",
                          static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return failed();
  // Sending may have used up the time, so receiving starts only while some remains.
  if (!time_left())
    return Error(kTimedOut);
  if (!WinHttpReceiveResponse(request.get(), nullptr))
    return failed();
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failed();
  if (status != 200)
    return Error(fmt::format("服务器响应 HTTP {}", status));

  // Before each read the timeouts are reset to what is left, so no single read waits past the
  // deadline by more than its capped wait.
  std::array<char, 16 * 1024> buffer;
  std::uint64_t total = 0;
  for (;;) {
    const auto left = time_left();
    if (!left)
      return Error(kTimedOut);
    if (!WinHttpSetTimeouts(request.get(), 1000, *left, *left, *left))
      return failed();
    DWORD read = 0;
    if (!WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read))
      return failed();
    // A read that finishes after the deadline fails even though it delivered data.
    if (!time_left())
      return Error(kTimedOut);
    // A read of zero bytes means the body is complete, which is success.
    if (read == 0)
      return {};
    total += read;
    // Checked before the chunk reaches the sink, so bytes past max_bytes are never delivered. With
    // a 65536-byte limit, a total of 65537 fails, although earlier chunks were already taken.
    if (total > max_bytes)
      return Error("响应超出大小限制");
    if (auto taken = sink(std::string_view(buffer.data(), read)); !taken)
      return taken;
  }
}

Result<UpdateDocument> check_latest_version(const UpdateServer& server,
                                            std::string_view public_key,
                                            const std::optional<std::filesystem::path>& settings,
                                            std::int64_t now) {
  // The key is checked before any connection is made.
  if (public_key.empty())
    return Error(kNoUpdateKey);
  // The current Unix time in the query makes each request's URL different, so caches cannot serve
  // an old document.
  const auto path = fmt::format("/varnel/data.json?v={}", sys::unix_now());
  std::string body;
  auto got = http_get(server, path, std::chrono::seconds(5), 65536, [&](std::string_view chunk) {
    body.append(chunk);
    return Status{};
  });
  if (!got)
    return std::move(got).error();
  auto document = parse_update_document(body);
  if (!document)
    return document;
  // The signature is checked before freshness, so only a signed document's date can raise the
  // recorded floor.
  if (auto signed_ = verify_update_signature(*document, public_key); !signed_)
    return std::move(signed_).error();
  // The last accepted date sets the floor, so a document older than one already taken is refused.
  if (auto fresh = check_issued(*document, now, load_accepted_issue(settings)); !fresh)
    return std::move(fresh).error();
  // Not being able to keep the date only leaves the floor where it was: the 90 days still hold.
  (void)record_accepted_issue(settings, *document);
  return document;
}

}  // namespace varnel
