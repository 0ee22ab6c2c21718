// Child processes on Windows: a started child held by its process handle, and a command run
// to capture its output.
#include "platform/process.h"
#include "platform/append_file.h"
#include "platform/process_identity.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/child_creation.h"
#include "platform/windows/handle.h"
#include "platform/windows/process_identity.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {

using windows::createChild;
using windows::UniqueHandle;

namespace {

class WindowsProcess final : public Process {
 public:
  WindowsProcess(UniqueHandle process, UniqueHandle thread, UniqueHandle job, DWORD id)
      : process_(std::move(process)), thread_(std::move(thread)), job_(std::move(job)), id_(id) {}

  // A child that was never let run would stay suspended for good; nobody can reach it any
  // more, so it is ended rather than left behind.
  ~WindowsProcess() override {
    if (thread_.valid()) TerminateProcess(process_.get(), 1);
  }

  void resume() override {
    if (!thread_.valid()) return;
    ResumeThread(thread_.get());
    thread_.reset();
  }

  ExitStatus wait() override {
    WaitForSingleObject(process_.get(), INFINITE);
    endLeftovers();
    return exit();
  }

  bool waitFor(std::chrono::milliseconds timeout) override {
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1);
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return false;
    endLeftovers();
    return true;
  }

  // The open process handle keeps the id from being given to another process, so this can
  // never end a stranger, also after the child has ended. The job holds only what the child
  // started.
  void kill() override {
    if (job_.valid()) TerminateJobObject(job_.get(), 1);
    TerminateProcess(process_.get(), 1);
  }

  std::optional<ProcessIdentity> identity() override { return windows::identityOf(process_.get()); }

  long id() const override { return static_cast<long>(id_); }

  bool holds(long pid) override {
    if (pid <= 0 || WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) return false;
    if (static_cast<DWORD>(pid) == id_) return true;
    if (!job_.valid()) return false;
    // The full query right, which IsProcessInJob needs under Wine.
    UniqueHandle other(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    BOOL in = FALSE;
    return other.valid() && IsProcessInJob(other.get(), job_.get(), &in) && in;
  }

 private:
  // Once the child has ended, what it started and left running goes too: a Caddy behind a
  // launcher that was ended from outside would keep the ports that the next start needs.
  // Done once, when the end is first seen (the supervisor's wait sees it before it starts the
  // child again): a job of the same name may hold the next child by the time anyone looks
  // again.
  void endLeftovers() {
    if (!leftoversEnded_.exchange(true) && job_.valid()) TerminateJobObject(job_.get(), 1);
  }

  ExitStatus exit() const {
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return ExitStatus{code, 0, {}};
  }

  const UniqueHandle process_;
  UniqueHandle thread_;     // held until resume(); owner's thread only
  const UniqueHandle job_;  // may be empty when the system refused the job
  const DWORD id_;
  std::atomic<bool> leftoversEnded_{false};
};

}  // namespace

Result<std::shared_ptr<Process>> Process::start(const Command& command, const AppendFile* output) {
  // The child is put in its job while still suspended, so everything it starts is in the job
  // too. The job has no kill-on-close limit: when this program ends without a stop, the
  // service runs on. A system that refuses the job still gets its child; only a stop then
  // ends the first process alone.
  const std::wstring jobName = windows::widen(command.group);
  UniqueHandle job(CreateJobObjectW(nullptr, jobName.empty() ? nullptr : jobName.c_str()));
  // A job's name lasts only while some handle to the job is open. The child holds one (with
  // no right but to wait on it) so that a later run still finds the job by its name after this
  // program has gone, and ends the child's whole tree with it.
  UniqueHandle nameKeeper;
  if (job.valid() && !jobName.empty()) {
    HANDLE keeper = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), job.get(), GetCurrentProcess(), &keeper, SYNCHRONIZE,
                        FALSE, 0)) {
      nameKeeper.reset(keeper);
    }
  }
  auto created = createChild(command, output != nullptr ? output->native() : nullptr,
                             /*suspended=*/true, nameKeeper.get());
  if (!created) return std::move(created).error();
  if (job.valid() && !AssignProcessToJobObject(job.get(), created->process.get())) job.reset();
  return std::shared_ptr<Process>(std::make_shared<WindowsProcess>(
      std::move(created->process), std::move(created->thread), std::move(job), created->id));
}

void endAdoptedProcesses(const std::vector<std::string>& /*marks*/) {}

Captured runAndCapture(const Command& command) {
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
    return {{},
            windows::systemError(
                "fork/exec " + (command.argv.empty() ? std::string() : command.argv[0]),
                GetLastError())};
  }
  UniqueHandle reader(readEnd);
  UniqueHandle writer(writeEnd);
  auto created = createChild(command, writer.get(), /*suspended=*/false);
  // Only the child may hold the write end now, so the reads below end when it does.
  writer.reset();
  if (!created) return {{}, std::move(created).error()};

  Captured captured;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(reader.get(), buffer, sizeof buffer, &got, nullptr) || got == 0) break;
    captured.output.append(buffer, got);
  }
  WaitForSingleObject(created->process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(created->process.get(), &code);
  if (code != 0) captured.status = Error(exitText(ExitStatus{code, 0, {}}));
  return captured;
}

}  // namespace kelmot::platform
