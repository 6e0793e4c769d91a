#include "connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/base64url.h"
#include "base/text.h"
#include "bridge.h"
#include "codex.h"
#include "sys/error.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "sys/processes.h"
#include "sys/secure_random.h"
#include "sys/security.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

constexpr char kLockUnavailable[] = "无法创建无感连接锁";
constexpr char kLockHeld[] = "另一个切号器正在连接 Codex，请稍候重试";
constexpr char kNoCapability[] = "无法生成本地桥接访问密钥";
constexpr char kNoSessionsDir[] = "无法创建无感会话目录";
constexpr char kNoListener[] = "无法绑定本机无感控制端口";

// A session file is a few hundred bytes; anything much larger is not one of ours.
constexpr std::uint64_t kMaxSessionFile = 64u << 10;

template <class T>
std::optional<T> unsigned_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned())
    return std::nullopt;
  const auto value = it->get<std::uint64_t>();
  if (value > std::numeric_limits<T>::max())
    return std::nullopt;
  return static_cast<T>(value);
}

std::optional<std::string> string_field(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string connection_lock_name(const std::filesystem::path& codex_home) {
  std::uint64_t hash = 0;
  for (const char c : ascii_lower(sys::path_text(codex_home))) {
    hash = hash * 31 + static_cast<unsigned char>(c);
  }
  return fmt::format("Local\\VarnelConnection-{:016x}", hash);
}

std::string serialize_session(const SessionRecord& record) {
  OrderedJson object;
  object["version"] = record.version;
  object["proxy_pid"] = record.proxy_pid;
  object["home"] = record.home;
  object["port"] = record.port;
  object["capability"] = record.capability;
  return dump_compact(object);
}

std::optional<SessionRecord> parse_session(std::string_view bytes) {
  auto parsed = parse_json(skip_utf8_bom(bytes));
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  const auto version = unsigned_field<std::uint32_t>(*parsed, "version");
  const auto pid = unsigned_field<std::uint32_t>(*parsed, "proxy_pid");
  const auto home = string_field(*parsed, "home");
  const auto port = unsigned_field<std::uint16_t>(*parsed, "port");
  const auto capability = string_field(*parsed, "capability");
  if (!version || !pid || !home || !port || !capability)
    return std::nullopt;
  return SessionRecord{*version, *pid, *home, *port, *capability};
}

std::string control_request_line(std::string_view capability,
                                 std::string_view method,
                                 const std::optional<std::string>& account) {
  const Json request = {{"capability", capability},
                        {"method", method},
                        {"account", account ? Json(*account) : Json(nullptr)}};
  return dump_compact(request) + "\n";
}

std::optional<ControlRequest> parse_control_request(std::string_view line,
                                                    std::string_view capability) {
  if (line.size() > kMaxControlLine)
    return std::nullopt;
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object())
    return std::nullopt;
  const auto given = string_field(*parsed, "capability");
  if (!given || !same_secret(*given, capability))
    return std::nullopt;
  ControlRequest request;
  request.method = string_field(*parsed, "method").value_or("");
  request.account = string_field(*parsed, "account");
  return request;
}

std::string control_reply_ok(const Json& result) {
  return dump_compact(Json{{"ok", true}, {"result", result}}) + "\n";
}

std::string control_reply_error(std::string_view text) {
  return dump_compact(Json{{"ok", false}, {"error", text}}) + "\n";
}

Result<Json> parse_control_reply(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed || !parsed->is_object())
    return Error(kDisconnected);
  const auto ok = parsed->find("ok");
  if (ok != parsed->end() && *ok == true) {
    const auto result = parsed->find("result");
    return result != parsed->end() ? std::move(*result) : Json();
  }
  return Error(string_field(*parsed, "error").value_or("无感后台拒绝请求"));
}

bool same_secret(std::string_view given, std::string_view expected) {
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const char g = i < given.size() ? given[i] : 0;
    diff |= static_cast<unsigned char>(g ^ expected[i]);
  }
  return diff == 0;
}

Result<sys::NamedLock> acquire_connection_lock(const std::filesystem::path& codex_home) {
  auto lock = sys::NamedLock::try_acquire(connection_lock_name(codex_home));
  if (!lock)
    return Error(kLockUnavailable, std::move(lock).error());
  if (!*lock)
    return Error(kLockHeld);
  return std::move(**lock);
}

// ---- Bridge side

Result<std::string> make_capability() {
  auto bytes = sys::random_bytes(32);
  if (!bytes)
    return Error(kNoCapability, std::move(bytes).error());
  return base64url_encode(*bytes);
}

std::filesystem::path sessions_dir(const std::filesystem::path& data_home) {
  return bridge_dir(data_home) / "sessions";
}

Result<SessionFile> SessionFile::create(const std::filesystem::path& data_home,
                                        const SessionRecord& record) {
  const auto dir = sessions_dir(data_home);
  if (auto made = sys::create_directories(dir); !made)
    return Error(kNoSessionsDir, std::move(made).error());
  if (auto sealed = sys::protect(dir); !sealed)
    return Error(kNoSessionsDir, std::move(sealed).error());
  auto path = dir / fmt::format("{}.json", record.proxy_pid);
  if (auto written = replace_file(path, serialize_session(record)); !written)
    return std::move(written).error();
  // The file carries the capability: one that cannot be made private must not stay behind.
  if (auto sealed = sys::protect(path); !sealed) {
    sys::remove_file_quietly(path);
    return std::move(sealed).error();
  }
  return SessionFile(std::move(path));
}

SessionFile& SessionFile::operator=(SessionFile&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void SessionFile::remove() noexcept {
  if (path_.empty())
    return;
  sys::remove_file_quietly(path_);
  path_.clear();
}

Status ControlReply::send(std::string_view line) {
  if (!socket_.is_open())
    return {};
  auto written = socket_.write_all(line);
  socket_.close();
  return written;
}

Result<std::unique_ptr<ControlServer>> ControlServer::start(std::string capability,
                                                            ControlHandler handler) {
  auto listener = sys::listen_loopback(128);
  if (!listener)
    return Error(kNoListener, std::move(listener).error());
  std::unique_ptr<ControlServer> server(
      new ControlServer(std::move(*listener), std::move(capability), std::move(handler)));
  server->accept_thread_ = std::thread([raw = server.get()] { raw->accept_loop(); });
  return server;
}

ControlServer::~ControlServer() {
  stopping_ = true;
  // Closing a listening socket does not wake a thread blocked in accept() on Linux, so we knock
  // ourselves. The knocking socket stays open until the accept thread is gone: Windows may skip
  // a connection reset before it was accepted, and accept would block again.
  sys::Socket knock;
  while (!accept_done_) {
    if (auto connected = sys::connect_loopback(port(), 1s)) {
      knock = std::move(*connected);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  accept_thread_.join();
  listener_.close();
  for (auto& reader : readers_)
    reader.thread.join();
}

void ControlServer::accept_loop() {
  while (!stopping_) {
    auto socket = listener_.accept();
    if (stopping_)
      break;
    if (!socket) {
      // Accept errors are passing (a peer that gave up, descriptors running out); pausing keeps
      // a persistent one from spinning this thread.
      std::this_thread::sleep_for(10ms);
      continue;
    }
    join_finished_readers();
    // A peer that opens connections and never sends would otherwise pin one thread each for the
    // read time-out; past the limit, connections are refused by closing them unread.
    if (reading_ >= kMaxControlReaders)
      continue;
    ++reading_;
    std::lock_guard lock(readers_mutex_);
    Reader& reader = readers_.emplace_back();
    reader.thread = std::thread([this, &reader, accepted = std::move(*socket)]() mutable {
      serve(std::move(accepted), reader);
    });
  }
  accept_done_ = true;
}

void ControlServer::serve(sys::Socket socket, Reader& reader) {
  std::optional<ControlRequest> request;
  // The write time-out goes with the socket to whoever sends the reply. The request line has
  // 2 s in all, not per read, so a client that trickles a byte at a time cannot hold the slot.
  if (socket.set_timeouts(2s, 3s)) {
    if (auto line = socket.read_line(kMaxControlLine, std::chrono::steady_clock::now() + 2s))
      request = parse_control_request(*line, capability_);
  }
  --reading_;
  if (request && !stopping_)
    handler_(std::move(*request), ControlReply(std::move(socket)));
  socket.close();
  reader.done = true;
}

void ControlServer::join_finished_readers() {
  std::lock_guard lock(readers_mutex_);
  for (auto it = readers_.begin(); it != readers_.end();) {
    if (it->done) {
      it->thread.join();
      it = readers_.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- Switcher side

Result<std::vector<SessionRecord>> list_sessions(const DataPaths& paths) {
  namespace fs = std::filesystem;
  const auto dir = sessions_dir(paths.data_home);
  std::error_code ec;
  if (!fs::exists(dir, ec) && !ec)
    return std::vector<SessionRecord>();

  std::vector<fs::path> entries;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    entries.push_back(it->path());
  if (ec)
    return Error("无法读取无感会话目录：" + sys::path_text(dir), sys::os_error(ec));
  std::sort(entries.begin(), entries.end());

  const auto processes = sys::process_snapshot();
  const auto self = sys::current_executable_path();
  const auto alive = [&](std::uint32_t pid) {
    const auto process = processes.find(pid);
    if (process == processes.end())
      return false;
    const auto& exe = process->second;
    // Whose program it is cannot always be read (another user's, a zombie): such a process gets
    // the benefit of the doubt, as deleting a live bridge's file would orphan it.
    return !exe || is_bridge(*exe) || (self && sys::same_path(*exe, *self));
  };

  std::vector<SessionRecord> sessions;
  for (const auto& entry : entries) {
    if (entry.extension() != ".json")
      continue;
    auto bytes = sys::read_file(entry, kMaxSessionFile);
    if (!bytes)
      continue;
    auto record = parse_session(*bytes);
    if (!record)
      continue;
    if (alive(record->proxy_pid)) {
      if (record->version == 1 &&
          sys::same_path(sys::path_from_utf8(record->home), paths.codex_home)) {
        sessions.push_back(std::move(*record));
      }
      continue;
    }
    // Only a file that names its own process is ours to clear away; anything else was put here
    // by someone we do not know.
    if (entry.filename() == fs::path(fmt::format("{}.json", record->proxy_pid)))
      sys::remove_file_quietly(entry);
  }
  return sessions;
}

Result<Json> send_control_request(const SessionRecord& session,
                                  std::string_view method,
                                  const std::optional<std::string>& account) {
  auto socket = sys::connect_loopback(session.port, 500ms);
  if (!socket)
    return Error(kDisconnected);
  // A switch may wait for the bridge to refresh tokens and log the back end in; a status never
  // waits for anything.
  const auto read_limit = method == "status" ? std::chrono::milliseconds(2s) : 45s;
  if (!socket->set_timeouts(read_limit, 3s))
    return Error(kDisconnected);
  if (!socket->write_all(control_request_line(session.capability, method, account)))
    return Error(kDisconnected);
  auto line = socket->read_line(kMaxControlLine);
  if (!line)
    return Error(kNoReply);
  return parse_control_reply(*line);
}

Result<Json> control_request(const SessionRecord& session,
                             std::string_view method,
                             const std::optional<std::string>& account) {
  auto reply = send_control_request(session, method, account);
  if (!reply && reply.error().message() == kNoReply)
    return Error(kDisconnected);
  return reply;
}

}  // namespace varnel
