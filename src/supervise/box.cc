// Launching the family server and waiting for it to answer.
#include "supervise/box.h"

#include <thread>

#include "app/http_client.h"
#include "platform/platform.h"
#include "supervise/supervisor.h"

namespace kelmot::supervise {

namespace {

std::string BoxDataDir(const app::ProcessValues& v) {
  return platform::JoinPath({v.dataDir, "data"});
}

}  // namespace

std::vector<std::string> BoxEnvironment(const app::ProcessValues& v) {
  return {"BOX_DATA=" + BoxDataDir(v), "BOX_PORT=" + v.boxPort, "BOX_HOST=127.0.0.1",
          "PYTHONUTF8=1"};
}

std::vector<std::string> BoxCommand(const app::ProcessValues& v) {
  return {platform::JoinPath({v.appDir, "python", "python.exe"}), "-I",
          platform::JoinPath({v.appDir, "box.py"})};
}

Status startBox(const BoxProbe& probe) {
  const app::ProcessValues& v = app::values;
  (void)platform::MakeDirs(BoxDataDir(v));
  run("box", BoxEnvironment(v), BoxCommand(v));
  // A status line and headers are the whole sign of life; the body, whatever it says or
  // however it ends, is left unread.
  const app::BodyChoice unread = [](int) { return app::BodyReading::kUnread; };
  for (int i = 0; i < probe.tries; ++i) {
    auto answer = app::SendHttpRequest("GET", "127.0.0.1", v.boxPort, "/api/server", {}, {},
                                       probe.limit, unread);
    if (answer) return Ok();
    std::this_thread::sleep_for(probe.pause);
  }
  return Error(kBoxDidNotStart);
}

}  // namespace kelmot::supervise
