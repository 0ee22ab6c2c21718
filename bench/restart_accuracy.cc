// How closely the supervisor keeps its restart delays, and how fast a stop takes effect.
//
//   restart_accuracy TEST_CHILD [RESTARTS]
//
// Supervises TEST_CHILD `exit 1` (a child that ends at once) for RESTARTS restarts (default 5:
// delays 1, 2, 4, 8 and 16 s), noting when each process ended and when the next was started,
// and prints each restart's deviation from its delay. Then supervises TEST_CHILD `sleep`, stops
// it and prints how long until its process was gone. Prints Markdown tables.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "app/env.h"
#include "app/program.h"
#include "app/state.h"
#include "base/mutex.h"
#include "platform/append_file.h"
#include "platform/process.h"
#include "platform/process_identity.h"
#include "supervise/supervisor.h"

namespace {

using Clock = std::chrono::steady_clock;
using kelmot::platform::Process;

// A process that notes the moment its end was seen.
class TimedProcess : public Process {
 public:
  // Wraps a started process and passes each call on to it; only wait() does more. The vector and
  // mutex are held by reference and belong to the TimingEnv, which must outlive this object.
  TimedProcess(std::shared_ptr<Process> inner, std::vector<Clock::time_point>& ends,
               kelmot::Mutex& mu)
      : inner_(std::move(inner)), ends_(ends), mu_(mu) {}
  void resume() override { inner_->resume(); }
  kelmot::platform::ExitStatus wait() override {
    auto status = inner_->wait();
    // Taken only after the inner wait has returned: holding it while the child runs would block
    // startProcess and the polling loops in main.
    kelmot::MutexLock lock(mu_);
    ends_.push_back(Clock::now());
    return status;
  }
  // An end seen here is not noted. Only wait() adds to ends, so a process that is polled and then
  // waited for once counts once.
  bool waitFor(std::chrono::milliseconds timeout) override { return inner_->waitFor(timeout); }
  void kill() override { inner_->kill(); }
  long id() const override { return inner_->id(); }
  bool holds(long pid) override { return inner_->holds(pid); }
  std::optional<kelmot::platform::ProcessIdentity> identity() override {
    return inner_->identity();
  }

 private:
  std::shared_ptr<Process> inner_;
  std::vector<Clock::time_point>& ends_;
  kelmot::Mutex& mu_;
};

// Starts processes as SystemEnv does, but notes the time of each start and hands back a
// TimedProcess that will note the end.
class TimingEnv : public kelmot::app::SystemEnv {
 public:
  kelmot::Result<std::shared_ptr<Process>> startProcess(
      const kelmot::platform::Command& command,
      const kelmot::platform::AppendFile* output) override {
    auto started = SystemEnv::startProcess(command, output);
    kelmot::MutexLock lock(mu);
    // Noted once the start call has returned, so a measured gap includes the time it took to
    // create the process. A failed start is noted too, though it will have no entry in ends.
    starts.push_back(Clock::now());
    if (!started) return started;
    lastPid = (*started)->id();
    return std::shared_ptr<Process>(std::make_shared<TimedProcess>(*started, ends, mu));
  }

  // Guards the three fields below, which supervision writes while main polls them.
  kelmot::Mutex mu;
  std::vector<Clock::time_point> starts;
  std::vector<Clock::time_point> ends;
  long lastPid = 0;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: restart_accuracy TEST_CHILD [RESTARTS]\n");
    return 2;
  }
  const std::string child = argv[1];
  const int restarts = argc > 2 ? std::stoi(argv[2]) : 5;
  const auto data =
      std::filesystem::temp_directory_path() / ("kelmot-restarts-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data / "logs");
  kelmot::app::ProcessValues values;
  values.dataDir = data.string();

  // Declared before program so that it is destroyed after it.
  TimingEnv hooks;
  kelmot::app::Program program(hooks, values);
  (void)kelmot::supervise::run(program, "crasher", {}, {child, "exit", "1"});
  for (;;) {
    {
      kelmot::MutexLock lock(hooks.mu);
      // The first start is not a restart: 5 restarts are complete at the sixth start.
      if (static_cast<int>(hooks.starts.size()) > restarts) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kelmot::supervise::stopProc(program, "crasher");
  // Crasher must add no more starts from here on, since the sleeper is recognised further down by
  // the count of starts.
  kelmot::supervise::waitForSupervisorsToEnd(program, "crasher", std::chrono::seconds(10));

  std::printf(
      "| restart | delay | from the end to the next start | deviation |\n|---|---|---|---|\n");
  double worst = 0;
  {
    kelmot::MutexLock lock(hooks.mu);
    for (int i = 1; i <= restarts && i < static_cast<int>(hooks.starts.size()); ++i) {
      // The expected delay doubles each time: restart 1 gives 1000 ms, restart 5 gives 1000 * 16 =
      // 16000 ms.
      const double expected = 1000.0 * (1 << (i - 1));
      // Start i follows the end of run i - 1, as starts[0] is the initial start. The pairing
      // relies on every earlier start having succeeded.
      const double gap = ms(hooks.starts[i] - hooks.ends[i - 1]);
      worst = std::max(worst, std::abs(gap - expected));
      std::printf("| %d | %.0f s | %.1f ms | %+.1f ms |\n", i, expected / 1000, gap,
                  gap - expected);
    }
  }
  std::printf("\nWorst deviation: %.1f ms.\n", worst);

  // Stop: a sleeping child, stopped once it runs; how long until its process is gone.
  (void)kelmot::supervise::run(program, "sleeper", {}, {child, "sleep", "60000"});
  long pid = 0;
  for (;;) {
    {
      kelmot::MutexLock lock(hooks.mu);
      // lastPid still holds crasher's last process until the sleeper starts, so the count decides:
      // with 5 restarts crasher made six starts, and the seventh is the sleeper's.
      if (hooks.lastPid != 0 && hooks.starts.size() > static_cast<std::size_t>(restarts) + 1) {
        pid = hooks.lastPid;
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto stopAt = Clock::now();
  kelmot::supervise::stopProc(program, "sleeper");
  const auto returned = Clock::now();
  const std::string proc = "/proc/" + std::to_string(pid);
  // An ended child keeps its /proc entry until its parent reaps it, so this measures reaping, not
  // just the kill. After 5 s the loop gives up, and the printed time is then about 5000 ms.
  while (std::filesystem::exists(proc) && Clock::now() - stopAt < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto gone = Clock::now();
  // Begins only after the loop above, so the thread's time is never less than the process's, even
  // if the thread ended first.
  kelmot::supervise::waitForSupervisorsToEnd(program, "sleeper", std::chrono::seconds(10));
  const auto ended = Clock::now();
  std::printf("\n| after stopProc | time |\n|---|---|\n");
  std::printf(
      "| stopProc returned | %.2f ms |\n| process gone (reaped) | %.2f ms |\n"
      "| supervisor thread ended | %.2f ms |\n",
      ms(returned - stopAt), ms(gone - stopAt), ms(ended - stopAt));
  std::filesystem::remove_all(data);
  return 0;
}
