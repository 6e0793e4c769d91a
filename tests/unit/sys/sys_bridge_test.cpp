// The OS pieces the bridge stands on: random bytes, named locks, loopback sockets, the process
// list and path identity.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "support/fixtures.h"
#include "support/lock_holder.h"
#include "support/scoped_env.h"
#include "sys/child.h"
#include "sys/fs.h"
#include "sys/lock.h"
#include "sys/loopback.h"
#include "sys/process.h"
#include "sys/processes.h"
#include "sys/secure_random.h"

namespace varnel::sys {
namespace {

using namespace std::chrono_literals;

// ---- random

TEST(SysBridgeRandom, FillsEveryByteOfEverySize) {
  // getrandom may come back short above 256 bytes, so sizes on both sides of that, and one large
  // enough to need several calls.
  for (std::size_t n : {0, 1, 256, 257, 300000}) {
    auto bytes = random_bytes(n);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    ASSERT_EQ(bytes->size(), n);
    if (n >= 256) {
      // An unfilled tail would still be zeros; 64 zero bytes in a row by chance is impossible.
      const std::string tail = bytes->substr(n - 64);
      EXPECT_NE(tail, std::string(64, '\0')) << n;
    }
  }
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

// child_helper, built next to us and named like us (".exe" on Windows).
std::filesystem::path helper_path() {
  const auto self = current_executable_path();
  if (!self)
    return {};
  return self->parent_path() / ("child_helper" + self->extension().string());
}

// ---- named locks

std::string lock_name(const char* tag) {
  return "Local\\VarnelTestLock-" + std::to_string(current_process_id()) + "-" + tag;
}

// Tries the lock from another thread, which on Windows is another owner of the mutex too; true
// when it was free there (it is released again before the thread ends).
bool free_elsewhere(const std::string& name) {
  bool acquired = false;
  std::thread([&] {
    auto lock = NamedLock::try_acquire(name);
    ASSERT_TRUE(lock) << lock.error().to_string();
    acquired = lock->has_value();
  }).join();
  return acquired;
}

TEST(SysBridgeLock, OneHolderAtATimeUntilReleased) {
  // Where POSIX keeps its lock files; Windows ignores it.
  test::TempDir runtime;
  test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", path_text(runtime.path()));
  const std::string name = lock_name("a");
  const std::string other = lock_name("b");
  ASSERT_TRUE(free_elsewhere(name));

  auto first = NamedLock::try_acquire(name);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(first->has_value());
  EXPECT_FALSE(free_elsewhere(name));
  EXPECT_TRUE(free_elsewhere(other));

  // A move hands the lock over without letting go of it.
  NamedLock moved = std::move(**first);
  first->reset();
  EXPECT_FALSE(free_elsewhere(name));

  moved.release();
  EXPECT_TRUE(free_elsewhere(name));
}

TEST(SysBridgeLock, HeldByAnotherProcessUntilItDies) {
  test::TempDir runtime;
  test::ScopedEnv runtime_env("XDG_RUNTIME_DIR", path_text(runtime.path()));
  const std::string name = lock_name("child");
  auto child = test::hold_lock_in_child(name);
  ASSERT_TRUE(child);

  auto while_held = NamedLock::try_acquire(name);
  ASSERT_TRUE(while_held) << while_held.error().to_string();
  EXPECT_FALSE(while_held->has_value());

  // A holder killed without releasing frees the lock.
  child->terminate();
  child->wait();
  auto after = NamedLock::try_acquire(name);
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_TRUE(after->has_value());
}

// ---- loopback sockets

// A connected pair: the system completes the handshake against the backlog before accept.
std::pair<Socket, Socket> connected_pair() {
  auto listener = listen_loopback(1);
  EXPECT_TRUE(listener) << listener.error().to_string();
  if (!listener)
    return {};
  EXPECT_NE(listener->port(), 0);
  auto client = connect_loopback(listener->port(), 5s);
  EXPECT_TRUE(client) << client.error().to_string();
  auto server = listener->accept();
  EXPECT_TRUE(server) << server.error().to_string();
  if (!client || !server)
    return {};
  return {std::move(*client), std::move(*server)};
}

std::string line_or_error(Socket& socket, std::size_t max_bytes) {
  auto line = socket.read_line(max_bytes);
  return line ? "line:" + *line : "error:" + line.error().message();
}

TEST(SysBridgeSocket, LinesRoundTripBetweenThreads) {
  auto listener = listen_loopback(4);
  ASSERT_TRUE(listener) << listener.error().to_string();
  // The server answers every line until the client goes away, then reports how it ended.
  std::string server_end;
  std::thread server([&] {
    auto peer = listener->accept();
    ASSERT_TRUE(peer) << peer.error().to_string();
    for (;;) {
      auto line = peer->read_line(1024);
      if (!line) {
        server_end = line.error().message();
        return;
      }
      ASSERT_TRUE(peer->write_all("echo " + *line + "\n"));
    }
  });

  auto client = connect_loopback(listener->port(), 5s);
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(client->set_timeouts(10s, 10s));
  // Several lines in one write, one split across writes, an empty one, a kept "\r".
  ASSERT_TRUE(client->write_all("one\ntwo\r\n\nthr"));
  ASSERT_TRUE(client->write_all("ee\n{\"id\":1,\"text\":\"带 UTF-8\"}\n"));
  for (const char* expected :
       {"echo one", "echo two\r", "echo ", "echo three", "echo {\"id\":1,\"text\":\"带 UTF-8\"}"}) {
    EXPECT_EQ(line_or_error(*client, 1024), std::string("line:") + expected);
  }
  client->close();
  server.join();
  EXPECT_EQ(server_end, kSocketClosed);
}

TEST(SysBridgeSocket, ReadFailsOnTimeOutLongLineAndCloseMidLine) {
  {
    auto [client, server] = connected_pair();
    ASSERT_TRUE(server.is_open());
    ASSERT_TRUE(server.set_timeouts(200ms, 0ms));
    ASSERT_TRUE(client.write_all("no newline yet"));
    EXPECT_EQ(line_or_error(server, 1024), std::string("error:") + kSocketTimedOut);
  }
  struct Case {
    const char* sent;
    std::size_t max_bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"12345678\n", 8, "line:12345678"},
      {"123456789\n", 8, std::string("error:") + kLineTooLong},
      {"123456789", 8, std::string("error:") + kLineTooLong},  // refused before any newline
      {"1234", 8, std::string("error:") + kSocketClosedMidLine},
      {"", 8, std::string("error:") + kSocketClosed},
  };
  for (const auto& c : cases) {
    auto [client, server] = connected_pair();
    ASSERT_TRUE(server.is_open());
    ASSERT_TRUE(server.set_timeouts(10s, 10s));
    ASSERT_TRUE(client.write_all(c.sent));
    client.close();
    EXPECT_EQ(line_or_error(server, c.max_bytes), c.expected) << c.sent;
  }
}

TEST(SysBridgeSocket, ConnectToAPortNobodyListensOnFails) {
  std::uint16_t port = 0;
  {
    auto listener = listen_loopback(1);
    ASSERT_TRUE(listener) << listener.error().to_string();
    port = listener->port();
  }
  const auto timeout = 3s;
  const auto start = std::chrono::steady_clock::now();
  auto socket = connect_loopback(port, timeout);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(socket);
  EXPECT_LT(elapsed, timeout + 2s);
}

// ---- process list

TEST(SysBridgeProcesses, ListsUsAndARunningChild) {
  const auto self = current_executable_path();
  ASSERT_TRUE(self) << self.error().to_string();
  auto before = process_snapshot();
  ASSERT_TRUE(before.count(current_process_id()));
  ASSERT_TRUE(before[current_process_id()].has_value());
  EXPECT_TRUE(same_path(*before[current_process_id()], *self))
      << path_text(*before[current_process_id()]) << " vs " << path_text(*self);

  ChildOptions options;
  options.program = helper_path();
  options.args = {"sleep", "30000"};
  auto child = Child::spawn(options);
  ASSERT_TRUE(child) << child.error().to_string();
  auto during = process_snapshot();
  const auto found = during.find(child->pid());
  ASSERT_NE(found, during.end());
  ASSERT_TRUE(found->second.has_value());
  EXPECT_TRUE(same_path(*found->second, options.program)) << path_text(*found->second);
  child->terminate();
}

// ---- path identity

TEST(SysBridgePath, CompareKeyDropsPrefixAndTrailingSeparatorsAndFoldsAsciiCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"\\\\?\\C:\\Users\\Ann\\", "c:\\users\\ann"},
      {"C:\\Users\\Ann", "c:\\users\\ann"},
      {"C:\\", "c:"},
      {"/home/Ann//", "/home/ann"},
      {"\\\\Server\\Share\\/", "\\\\server\\share"},
      {"D:\\Ünï\\ÄB", "d:\\Ünï\\Äb"},  // only ASCII letters fold
      {"", ""},
  };
  for (const auto& [text, key] : cases)
    EXPECT_EQ(path_compare_key(text), key) << text;
}

TEST(SysBridgePath, SameFileThroughDifferentSpellings) {
  test::TempDir dir;
  const auto sub = dir.path() / "Sub";
  ASSERT_TRUE(sys::create_directories(sub));
  ASSERT_TRUE(write_file_durably(sub / "File.txt", "x"));
  ASSERT_TRUE(write_file_durably(sub / "Other.txt", "y"));

  EXPECT_TRUE(same_path(sub / "File.txt", dir.path() / "Sub" / "." / ".." / "Sub" / "File.txt"));
  EXPECT_TRUE(same_path(sub, path_from_utf8(path_text(sub) + "/")));
  EXPECT_FALSE(same_path(sub / "File.txt", sub / "Other.txt"));
  EXPECT_FALSE(same_path(sub / "File.txt", sub));
  // Paths that do not resolve compare as written.
  EXPECT_TRUE(
      same_path(dir.path() / "missing", path_from_utf8(path_text(dir.path() / "MISSING") + "/")));
  EXPECT_FALSE(same_path(dir.path() / "missing", dir.path() / "absent"));
}

}  // namespace
}  // namespace varnel::sys
