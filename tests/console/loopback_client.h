// A raw HTTP/1.1 client for the console's socket tests: it sends exactly the bytes a test
// writes and reads answers byte by byte, so tests can stall, pipeline or flood the server.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace kelmot::testing {

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and header fields, CRLFs included
  std::string body;

  // The value of the first header `name` (written in the case given), or nullopt.
  std::optional<std::string> header(std::string_view name) const {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const auto at = head.find(key);
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

class LoopbackClient {
 public:
  explicit LoopbackClient(const std::string& port) : socket_(io_) { connect(port); }

  // A client whose socket is made but not yet connected: connecting then takes no new
  // descriptor.
  LoopbackClient() : socket_(io_) {
    boost::system::error_code ignored;
    socket_.open(boost::asio::ip::tcp::v4(), ignored);
  }

  bool connect(const std::string& port) {
    boost::system::error_code ec;
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"),
                     static_cast<unsigned short>(std::atoi(port.c_str()))},
                    ec);
    connected_ = !ec;
    return connected_;
  }

  bool connected() const { return connected_; }
  boost::asio::io_context& io() { return io_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  bool send(std::string_view data) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(data), ec);
    return !ec;
  }

  // Reads one answer (its header, then Content-Length bytes); nullopt when the connection
  // closes first or `timeout` passes.
  std::optional<RawAnswer> readAnswer(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!readSome(deadline)) return std::nullopt;
    }
    RawAnswer answer;
    answer.head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    answer.status = std::atoi(answer.head.substr(9, 3).c_str());
    const std::size_t length =
        static_cast<std::size_t>(std::atoll(answer.header("Content-Length").value_or("0").c_str()));
    while (pending_.size() < length) {
      if (!readSome(deadline)) return std::nullopt;
    }
    answer.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return answer;
  }

  // Whether the server closes the connection within `timeout` (bytes that come are kept).
  bool closedWithin(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (readSome(deadline)) {
    }
    return closed_;
  }

  // Reads what arrives until `deadline`; false once the connection has closed or time is up.
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    std::array<char, 16384> buffer;
    boost::system::error_code result;
    std::size_t got = 0;
    bool done = false;
    socket_.async_read_some(boost::asio::buffer(buffer),
                            [&](const boost::system::error_code& ec, std::size_t n) {
                              result = ec;
                              got = n;
                              done = true;
                            });
    io_.restart();
    io_.run_until(deadline);
    if (!done) {
      socket_.cancel();
      io_.restart();
      io_.run();
      pending_.append(buffer.data(), got);
      return false;
    }
    pending_.append(buffer.data(), got);
    if (result) closed_ = true;
    return !result;
  }

  const std::string& pending() const { return pending_; }

 private:
  boost::asio::io_context io_{1};
  boost::asio::ip::tcp::socket socket_;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

}  // namespace kelmot::testing
