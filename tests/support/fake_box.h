// A stand-in for the family server in tests: an HTTP/1.1 server on 127.0.0.1 at a free port
// that records every request (method, target, headers, body) and answers each path as the
// test scripted it (status 200 with an empty body by default). One request per connection,
// each connection served on a thread of its own, so a connection held open on purpose does
// not keep the next one waiting.
//
// It can misbehave on purpose, as a real family server on a bad day might: any status, a body
// shorter than its Content-Length (cut short), bytes that are not HTTP at all, and answers that
// stall (nothing sent, or the connection held open after a partial answer) until the box is
// destroyed.
//
//   FakeBox box;
//   box.script("/api/server", {.status = 404, .body = "abc", .announced = 100});
//   box.scriptOnce("/api/users", {.silent = true});  // the first request gets no answer at all
#pragma once

#include <algorithm>
#include <boost/asio.hpp>
#include <cctype>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "latch.h"

namespace kelmot::testing {

class FakeBox {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (any case); empty when absent.
    std::string header(const std::string& name) const {
      for (const auto& [n, v] : headers) {
        if (lower(n) == lower(name)) return v;
      }
      return {};
    }
    bool hasHeader(const std::string& name) const {
      return std::any_of(headers.begin(), headers.end(),
                         [&](const auto& h) { return lower(h.first) == lower(name); });
    }
  };

  struct Answer {
    // Every member has its own initializer, so that a test names only what it changes.
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers = {};
    std::string body = {};
    // The Content-Length sent, when it should differ from the body's size (a body cut short).
    std::optional<std::size_t> announced = {};
    // After sending the answer, keep the connection open and silent until the box goes,
    // instead of closing it.
    bool hold = false;
    // Send nothing at all and keep the connection open until the box goes: a box that never
    // answers.
    bool silent = false;
    // Send exactly these bytes instead of a formed answer (then close, or hold).
    std::optional<std::string> raw = {};
  };

  FakeBox() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeBox() {
    boost::system::error_code ignored;
    stopping_.open();
    // Wake the blocking accept with one last connection of our own.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
    for (auto& connection : connections_) connection.join();
  }

  std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

  // How every request for `target` is answered from now on (after any scriptOnce answers).
  void script(const std::string& target, Answer answer) {
    MutexLock lock(mu_);
    answers_[target] = std::move(answer);
  }

  // How the next request for `target` is answered; several calls queue in order.
  void scriptOnce(const std::string& target, Answer answer) {
    MutexLock lock(mu_);
    once_[target].push_back(std::move(answer));
  }

  std::vector<Request> requests() {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void serve() {
    while (true) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (stopping_.isOpen()) return;
      if (ec) continue;
      // Only this thread and, after joining it, the destructor touch `connections_`.
      connections_.emplace_back([this, s = std::move(socket)]() mutable { handle(s); });
    }
  }

  void handle(boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    std::string data;
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      char buf[4096];
      std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      if (ec) return;
      data.append(buf, n);
    }
    Request request;
    std::string head = data.substr(0, end);
    std::size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    request.method = first.substr(0, first.find(' '));
    std::size_t t0 = first.find(' ') + 1;
    request.target = first.substr(t0, first.find(' ', t0) - t0);
    std::size_t length = 0;
    for (std::size_t at = lineEnd; at != std::string::npos && at < head.size();) {
      std::size_t next = head.find("\r\n", at + 2);
      std::string line =
          head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers.emplace_back(line.substr(0, colon), value);
        if (lower(line.substr(0, colon)) == "content-length") length = std::stoul(value);
      }
      at = next;
    }
    request.body = data.substr(end + 4);
    while (request.body.size() < length) {
      char buf[4096];
      std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      if (ec) break;
      request.body.append(buf, n);
    }
    Answer answer;
    {
      MutexLock lock(mu_);
      requests_.push_back(request);
      if (auto queued = once_.find(request.target);
          queued != once_.end() && !queued->second.empty()) {
        answer = std::move(queued->second.front());
        queued->second.pop_front();
      } else if (auto it = answers_.find(request.target); it != answers_.end()) {
        answer = it->second;
      }
    }
    if (!answer.silent) {
      std::string reply;
      if (answer.raw) {
        reply = *answer.raw;
      } else {
        reply = "HTTP/1.1 " + std::to_string(answer.status) + " Scripted\r\n";
        for (const auto& [name, value] : answer.headers) reply += name + ": " + value + "\r\n";
        reply +=
            "Content-Length: " + std::to_string(answer.announced.value_or(answer.body.size())) +
            "\r\n";
        reply += "Connection: close\r\n\r\n" + answer.body;
      }
      boost::asio::write(socket, boost::asio::buffer(reply), ec);
    }
    if (answer.silent || answer.hold) stopping_.wait();
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Mutex mu_;
  // Opened when the box goes: it lets the held connections go and ends the accepting loop.
  Latch stopping_;
  std::map<std::string, Answer> answers_ GUARDED_BY(mu_);
  std::map<std::string, std::deque<Answer>> once_ GUARDED_BY(mu_);
  std::vector<Request> requests_ GUARDED_BY(mu_);
  std::vector<std::thread> connections_;  // owned by the serving thread, then the destructor
  std::thread thread_;
};

}  // namespace kelmot::testing
