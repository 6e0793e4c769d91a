#include "bridge/control_server.h"

#include <fmt/format.h>

#include <chrono>

#include "base/base64url.h"
#include "sys/fs.h"
#include "sys/secure_random.h"
#include "sys/security.h"

namespace varnel {
namespace {

using namespace std::chrono_literals;

constexpr char kNoCapability[] = "无法生成本地桥接访问密钥";
constexpr char kNoSessionsDir[] = "无法创建无感会话目录";
constexpr char kNoListener[] = "无法绑定本机无感控制端口";

}  // namespace

Result<std::string> make_capability() {
  auto bytes = sys::random_bytes(32);
  if (!bytes)
    return Error(kNoCapability, std::move(bytes).error());
  return base64url_encode(*bytes);
}

Result<SessionFile> SessionFile::create(const std::filesystem::path& data_home,
                                        const SessionRecord& record) {
  const auto dir = sessions_dir(data_home);
  if (auto made = sys::create_directories(dir); !made)
    return Error(kNoSessionsDir, std::move(made).error());
  if (auto sealed = sys::protect(dir); !sealed)
    return Error(kNoSessionsDir, std::move(sealed).error());
  auto path = dir / fmt::format("{}.json", record.bridge_pid);
  if (auto written = sys::replace_file(path, serialize_session(record)); !written)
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

}  // namespace varnel
