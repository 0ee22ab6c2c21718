// The endpoints' tests run the real endpoints over a real Program whose world is fake: no
// process is made, the family server is a FakeBox on the program's box port, the backup script's
// run is scripted, waits pass at once, the desktop is recorded and the end of the process is
// only written down. Each test gets its own data folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/config.h"
#include "app/program.h"
#include "app/state.h"
#include "backup/backup.h"
#include "base/mutex.h"
#include "fake_box.h"
#include "fake_process.h"
#include "free_port.h"
#include "latch.h"
#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "recording_env.h"
#include "supervise/box.h"
#include "supervise/caddy.h"
#include "supervise/supervisor.h"
#include "test_values.h"
#include "wait_for.h"

namespace kelmot::testing {

// A run of the backup script as a test scripts it.
struct ScriptedRun {
  std::string output;
  platform::ExitStatus exit;
  bool hangs = false;  // the run goes on until it is ended (and then ends with status 1)
};

class EndpointEnv : public RecordingEnv {
 public:
  // The program's values, which tell its children's commands; set before the program is made.
  app::ProcessValues values;

  // Makes no process: the start is recorded under the child's name ("box" or "caddy", told by
  // its exact command; anything else is "other") and gets a FakeProcess that runs until it is
  // ended. A box, as the real one does, writes its database into its data folder (which setup
  // made) when it starts. A run of the backup script is recorded among the runs instead: it
  // writes the scripted output and has ended with the scripted status.
  Result<std::shared_ptr<platform::Process>> startProcess(
      const platform::Command& command, const platform::AppendFile* output) override EXCLUDES(mu_) {
    if (command.argv == backup::backupCommand(values).argv) {
      MutexLock lock(mu_);
      runs_.push_back(command);
      // The file is the runner's own, open for writing; only the Env's signature makes it
      // const.
      if (output != nullptr) (void)const_cast<platform::AppendFile*>(output)->write(script_.output);
      if (script_.hangs) {
        hung_ = std::make_shared<FakeProcess>();
        return std::shared_ptr<platform::Process>(hung_);
      }
      return std::shared_ptr<platform::Process>(std::make_shared<EndedProcess>(script_.exit));
    }
    std::string name = "other";
    if (command.argv == supervise::boxCommand(values)) name = "box";
    if (command.argv == supervise::caddyCommand(values)) name = "caddy";
    if (name == "box") {
      (void)platform::writeFile(platform::joinPath({values.dataDir, "data", "box.db"}),
                                "new family");
    }
    MutexLock lock(mu_);
    started_.push_back(name);
    return std::shared_ptr<platform::Process>(std::make_shared<FakeProcess>());
  }

  // Records the wait; it passes at once, unless waits are held: then it lasts until they are
  // released.
  bool waitOrStop(Event& stop, std::chrono::steady_clock::duration wait) override EXCLUDES(mu_) {
    std::shared_ptr<Latch> hold;
    {
      MutexLock lock(mu_);
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(wait));
      hold = hold_;
    }
    if (hold) hold->wait();
    return stop.isSet();
  }

  // The system's thread, or, while threads are refused, the error the system gives when it has
  // none to spare.
  std::thread makeThread(std::function<void()> body) override EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      if (refuseThreads_) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
    }
    return SystemEnv::makeThread(std::move(body));
  }

  // Runs `whenEnding` (set before anything can end the process), records the status and
  // returns: the test goes on.
  void endProcess(int status) override EXCLUDES(mu_) {
    if (whenEnding) whenEnding();
    MutexLock lock(mu_);
    endings_.push_back(status);
  }

  // Looks at the world as the process ends.
  std::function<void()> whenEnding;

  // While held, every wait lasts until the waits are released; releasing lets go of every wait
  // that is held.
  void holdWaits(bool held) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (held && !hold_) hold_ = std::make_shared<Latch>();
    if (!held && hold_) {
      hold_->open();
      hold_.reset();
    }
  }
  void refuseThreads(bool refuse) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    refuseThreads_ = refuse;
  }
  // What the backup script's runs print and how they end, from now on.
  void scriptRun(ScriptedRun outcome) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    script_ = std::move(outcome);
  }

  std::vector<std::string> started() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return started_;
  }
  int starts(const std::string& name) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return static_cast<int>(std::count(started_.begin(), started_.end(), name));
  }
  std::vector<std::chrono::milliseconds> waits() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return waits_;
  }
  std::vector<platform::Command> runs() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return runs_;
  }
  // The latest run that was scripted to hang, once one started.
  std::shared_ptr<FakeProcess> hungRun() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return hung_;
  }
  std::vector<int> endings() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return endings_;
  }

 private:
  Mutex mu_;
  std::shared_ptr<Latch> hold_ GUARDED_BY(mu_);
  bool refuseThreads_ GUARDED_BY(mu_) = false;
  ScriptedRun script_ GUARDED_BY(mu_){"box-20261215-2015.db", {}};
  std::vector<std::string> started_ GUARDED_BY(mu_);
  std::vector<std::chrono::milliseconds> waits_ GUARDED_BY(mu_);
  std::vector<platform::Command> runs_ GUARDED_BY(mu_);
  std::shared_ptr<FakeProcess> hung_ GUARDED_BY(mu_);
  std::vector<int> endings_ GUARDED_BY(mu_);
};

// A Program over `env_` whose values name a fresh data folder and application folder and the
// FakeBox `box_`'s port. At the end, every child still supervised is stopped and every task and
// request has landed before the program goes.
class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::ProcessValues values = valuesIn(dir_.path(), dir_.join("app"));
    values.boxPort = box_.port();
    values.httpPort = freePort();
    makeProgram(std::move(values));
  }
  void TearDown() override {
    env_.holdWaits(false);
    env_.refuseThreads(false);
    settle();
    program_.reset();
  }

  app::Program& program() { return *program_; }
  const app::ProcessValues& values() const { return program_->values; }

  // Makes the program anew with its values as `change` leaves them; call before the test
  // starts anything.
  void useValues(const std::function<void(app::ProcessValues&)>& change) {
    app::ProcessValues values = program_->values;
    change(values);
    program_.reset();
    makeProgram(std::move(values));
  }

  // Lets everything the requests so far set going land: stops the children still supervised,
  // waits for their supervisors and for every task of the program, and for the workers to
  // apply what was queued. After it, what did not happen will not happen.
  void settle() {
    const std::vector<std::string> names = program_->state.registeredNames();
    for (const std::string& name : names) supervise::stopProc(*program_, name);
    for (const std::string& name : names) {
      EXPECT_TRUE(supervise::waitForSupervisorsToEnd(*program_, name, std::chrono::seconds(10)))
          << name;
    }
    program_->tasks.joinAll();
    program_->drainWorkers();
  }

 private:
  void makeProgram(app::ProcessValues values) {
    env_.values = values;
    program_ = std::make_unique<app::Program>(env_, std::move(values));
  }

 protected:
  // The settings the program holds now.
  app::Config settings() { return program_->state.settings(); }

  // The settings file as written, or nullopt when there is none.
  std::optional<app::Config> saved() {
    auto text = platform::readFile(dir_.join("config.json"));
    if (!text) return std::nullopt;
    return app::decodeConfig(*text);
  }

  // Makes the replacing of `name` in the data folder fail: a folder stands where its fresh
  // copy would be written.
  void blockSaving(const std::string& name) {
    ASSERT_TRUE(platform::makeDirs(dir_.join(name + ".new")).ok());
  }

  // The targets the box was asked for, in order.
  std::vector<std::string> boxTargets() {
    std::vector<std::string> targets;
    for (const auto& request : box_.requests())
      targets.push_back(request.method + " " + request.target);
    return targets;
  }

  TempDir dir_;
  FakeBox box_;
  EndpointEnv env_;
  std::unique_ptr<app::Program> program_;
};

}  // namespace kelmot::testing
