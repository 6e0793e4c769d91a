// A tiny HTTP/1.1 server on 127.0.0.1 for the update tests: every request gets a canned answer,
// optionally after a pause, and the connection is closed after it. The answer is the same for
// every request, or chosen by the first route whose prefix starts the request's target (404 when
// none does). It serves on its own thread until it is destroyed and counts the requests.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "sys/loopback.h"

namespace varnel::test {

struct HttpAnswer {
  int status = 200;
  std::string body{};
  std::string headers{};  // extra header lines, each ending in "\r\n"
  std::chrono::milliseconds delay{0};
  // With a value: the head and this many bytes of the body go out before the pause, the rest
  // after it.
  std::optional<std::size_t> pause_at{};
};

// Requests whose target starts with `prefix` get `answer`.
struct HttpRoute {
  std::string prefix;
  HttpAnswer answer;
};

class HttpServer {
 public:
  explicit HttpServer(HttpAnswer answer) : HttpServer(std::vector<HttpRoute>{{"", answer}}) {}
  explicit HttpServer(std::vector<HttpRoute> routes) : routes_(std::move(routes)) {
    auto listener = sys::listen_loopback(8);
    if (!listener)
      throw std::runtime_error(listener.error().to_string());
    listener_.emplace(std::move(*listener));
    thread_ = std::thread([this] { serve(); });
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer() {
    stopping_ = true;
    // Wakes the blocking accept.
    (void)sys::connect_loopback(port(), std::chrono::seconds(2));
    thread_.join();
  }

  std::uint16_t port() const { return listener_->port(); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port()); }
  std::string last_request_line() const {
    std::lock_guard lock(mutex_);
    return last_line_;
  }
  std::size_t request_count() const { return requests_; }

 private:
  void serve() {
    while (!stopping_) {
      auto socket = listener_->accept();
      if (!socket || stopping_)
        return;
      if (!socket->set_timeouts(std::chrono::seconds(5), std::chrono::seconds(5)))
        continue;
      auto line = socket->read_line(8192);
      if (!line)
        continue;
      {
        std::lock_guard lock(mutex_);
        last_line_ = *line;
      }
      ++requests_;
      for (;;) {
        auto header = socket->read_line(8192);
        if (!header || header->empty() || *header == "\r")
          break;
      }
      const HttpAnswer& answer = answer_for(*line);
      const std::string reply =
          fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
                      answer.status, answer.body.size(), answer.headers, answer.body);
      const std::size_t before =
          answer.pause_at ? reply.size() - answer.body.size() + *answer.pause_at : 0;
      if (!answer.pause_at || socket->write_all(std::string_view(reply).substr(0, before))) {
        std::this_thread::sleep_for(answer.delay);
        (void)socket->write_all(std::string_view(reply).substr(before));
      }
    }
  }

  // "GET /target HTTP/1.1"
  const HttpAnswer& answer_for(const std::string& line) const {
    static const HttpAnswer not_found{404, "not found"};
    const auto start = line.find(' ') + 1;
    const std::string target = line.substr(start, line.find(' ', start) - start);
    for (const auto& route : routes_) {
      if (target.starts_with(route.prefix))
        return route.answer;
    }
    return not_found;
  }

  std::vector<HttpRoute> routes_;
  std::optional<sys::Listener> listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> requests_{0};
  mutable std::mutex mutex_;
  std::string last_line_;
  std::thread thread_;
};

}  // namespace varnel::test
