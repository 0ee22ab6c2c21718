// The console under steady load while the family server crash-loops: keep-alive clients ask
// for the page and the status without pause for about 20 s (KELMOT_LOAD_SECONDS raises it for
// a manual run); every request is answered, and the program's memory stays flat.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/environment.h"
#include "platform/files.h"
#include "proc_reader.h"
#include "server_fixture.h"

namespace kelmot::e2e {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// A stand-in box that serves as the demo box while the file "healthy" lies beside it, and
// otherwise ends at once with status 1 (and ends within a moment when the file goes away).
constexpr char kCrashingBox[] = R"(import os, runpy, sys, threading, time
here = os.path.dirname(os.path.abspath(__file__))
healthy = os.path.join(here, "healthy")
if not os.path.exists(healthy):
    sys.exit(1)
def watch():
    while os.path.exists(healthy):
        time.sleep(0.05)
    os._exit(1)
threading.Thread(target=watch, daemon=True).start()
runpy.run_path(os.path.join(here, "real_box.py"), run_name="__main__")
)";

long rssKiB(long pid) { return kelmot::testing::statusNumber(pid, "VmRSS"); }

struct LoadCounts {
  std::atomic<long> answered{0};
  std::atomic<long> failed{0};
};

// One keep-alive client: asks for the page and the status in turn until `until`.
void client(const std::string& port, Clock::time_point until, LoadCounts& counts) {
  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  boost::beast::flat_buffer buffer;
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(std::stoi(port)));
  bool connected = false;
  for (long i = 0; Clock::now() < until; ++i) {
    boost::beast::error_code ec;
    if (!connected) {
      stream.connect(at, ec);
      if (ec) {
        ++counts.failed;
        continue;
      }
      connected = true;
    }
    http::request<http::empty_body> request(http::verb::get, i % 2 ? "/api/status" : "/", 11);
    request.set(http::field::host, "127.0.0.1:" + port);
    request.keep_alive(true);
    stream.expires_after(seconds(10));
    http::write(stream, request, ec);
    http::response<http::string_body> response;
    if (!ec) http::read(stream, buffer, response, ec);
    if (ec || response.result_int() != 200) {
      ++counts.failed;
      std::fprintf(stderr, "request failed: %s, status %d\n", ec.message().c_str(),
                   response.result_int());
      stream.socket().close(ec);
      buffer.clear();
      connected = false;
      continue;
    }
    ++counts.answered;
    if (!response.keep_alive()) {
      stream.socket().close(ec);
      connected = false;
    }
  }
}

TEST(ConsoleLoad, AnswersEveryRequestWithFlatMemoryWhileTheBoxCrashLoops) {
  if (!kelmot::testing::haveProc()) GTEST_SKIP() << "needs /proc";
  ServerFixture server;
  // An application folder like the demo one, with the crash-prone box in it.
  const std::string app = server.scratch().join("app");
  std::filesystem::copy(server.appDir(), app, std::filesystem::copy_options::recursive);
  std::filesystem::rename(app + "/box.py", app + "/real_box.py");
  ASSERT_TRUE(platform::writeFile(app + "/box.py", kCrashingBox));
  ASSERT_TRUE(platform::writeFile(app + "/healthy", ""));

  ASSERT_TRUE(server.startAndSetUp(
      {"--background"},
      {"KELMOT_APP_DIR=" + app, "KELMOT_HTTP_PORT=47893", "KELMOT_BOX_PORT=47894"},
      R"({"name":"Ann","email":"ann@example.org","password":"correct horse battery","mode":"home"})"));

  // From now on the box ends at once whenever it is started.
  std::filesystem::remove(app + "/healthy");
  const long pid = server.process()->id();

  long loadSeconds = 20;
  if (auto wanted = platform::getEnv("KELMOT_LOAD_SECONDS")) loadSeconds = std::stol(*wanted);
  const auto start = Clock::now();
  const auto warm = start + seconds(2);
  const auto until = start + seconds(loadSeconds);
  LoadCounts counts;
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] { client(server.adminPort(), until, counts); });
  }
  // The first moments fill the program's pools; measure from then on.
  std::this_thread::sleep_until(warm);
  const long rssBefore = rssKiB(pid);
  const long answeredBefore = counts.answered;
  for (auto& client : clients) client.join();
  const long rssAfter = rssKiB(pid);

  auto status = server.get("/api/status");
  ASSERT_TRUE(status);
  std::printf(
      "%ld requests answered in %ld s (%ld after warm-up), %ld failed; RSS %ld KiB "
      "after warm-up, %ld KiB at the end\nstatus at the end: %s",
      counts.answered.load(), loadSeconds, counts.answered - answeredBefore, counts.failed.load(),
      rssBefore, rssAfter, status->body.c_str());
  EXPECT_EQ(counts.failed, 0);
  EXPECT_GT(counts.answered, 100);
  ASSERT_GT(rssBefore, 0);
  // Flat: within a tenth, or a mebibyte for a small process. A sanitizer's quarantine and
  // shadow memory grow by design, so the figure only means something in a plain build.
  if (!kSanitized) {
    EXPECT_LE(rssAfter, rssBefore + std::max(1024L, rssBefore / 10));
  }
  // The box really was crash-looping meanwhile: each end is a restart line in the log.
  const std::string log = server.programLog();
  std::size_t crashes = 0;
  for (std::size_t at = 0; (at = log.find("box stopped (exit status 1)", at)) != std::string::npos;
       ++at) {
    ++crashes;
  }
  std::printf("the box ended %zu times during the load\n", crashes);
  EXPECT_GE(crashes, 2u) << log;
}

}  // namespace
}  // namespace kelmot::e2e
