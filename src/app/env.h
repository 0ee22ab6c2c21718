// Everything the program asks of the world that a test may want to replace: the monotonic
// clock and waits, the threads of the program's tasks, starting a process, the three steps of a
// durable save, the owner of a console connection, the keep-awake request, the sign-in entry, the
// browser, the file manager, a message to the person at the desktop, what the health check asks
// of the system (the interfaces, the firewall, the network list, the sign-in entry read back,
// the power state), a system program run elevated, the system's settings pages, and the end of
// the process. `SystemEnv` is the real one; a test derives from it and overrides what it fakes,
// then passes its object down with the Program (app/program.h). Nothing else in the program is
// replaced by tests.
//
// Every method may be called from any thread; an override must be thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/event.h"
#include "platform/append_file.h"
#include "platform/firewall.h"
#include "platform/network.h"
#include "platform/network_profile.h"
#include "platform/peer_account.h"
#include "platform/power.h"
#include "platform/process.h"
#include "platform/sign_in_entry.h"
#include "platform/sign_in_state.h"

namespace kelmot::app {

class Env {
 public:
  virtual ~Env() = default;

  // The monotonic clock.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Waits until `wait` has passed or `stop` is set; returns true when `stop` is set.
  virtual bool waitOrStop(Event& stop, std::chrono::steady_clock::duration wait) = 0;

  // Makes the thread that runs `body`; every task of the Program runs on one made here. Throws
  // std::system_error when no thread can be made, as the constructor of std::thread does.
  virtual std::thread makeThread(std::function<void()> body) = 0;

  // Starts a child process (on Windows suspended; the caller resumes it) with its output
  // appended to `output` when given.
  virtual Result<std::shared_ptr<platform::Process>> startProcess(
      const platform::Command& command, const platform::AppendFile* output) = 0;
  // Called by every start of a supervised child once the start is marked and its command
  // prepared, just before the process is made. The system does nothing here; tests pause
  // here to land a stop inside a start.
  virtual void beforeStart() {}

  // The steps of a durable save (app/durable_file.h), as platform/files.h describes them.
  // Writes `data` to `path` and flushes it to the disk before returning; fails with the
  // operation, the file and the system's reason.
  virtual Status writeFileDurably(const std::string& path, std::string_view data) = 0;
  // Renames `from` over `to` in one step, replacing a link at `to` rather than following it;
  // fails only when `to` was not replaced.
  virtual Status replaceFile(const std::string& from, const std::string& to) = 0;
  // Makes the latest renames in `folder` durable.
  virtual Status syncFolder(const std::string& folder) = 0;

  // Who owns the other end of the connected loopback socket `socket` (a native descriptor or
  // SOCKET): this program's account or another (platform/peer_account.h). Fails when the
  // owner cannot be found.
  virtual Result<platform::PeerAccount> connectionPeer(std::uintptr_t socket) = 0;

  // Holds the computer awake (on) or releases it. Called only on the keep-awake worker's
  // thread, which owns the request. The system's is a power request with a reason
  // (kAwakeReason), which Windows lists among the power requests.
  virtual void setKeepAwake(bool on) = 0;
  // Writes (on) or removes (off) the sign-in entry and waits for the system command.
  virtual platform::SignInOutcome writeSignInEntry(bool on) = 0;
  // Opens `url` in the user's browser; returns at once.
  virtual void openBrowser(const std::string& url) = 0;
  // Opens `folder` in the file manager; returns at once.
  virtual void openFolder(const std::string& folder) = 0;
  // Tells the person at the desktop `text` and waits until they close the message
  // (platform::showMessage).
  virtual void showMessage(const std::string& text) = 0;

  // What the health check asks of the system (platform/firewall.h, network_profile.h,
  // sign_in_state.h, power.h): each nullopt where the system cannot tell it at all, so that
  // its check is left out. Any thread; each may wait for a system service.
  virtual std::vector<platform::NetInterface> listInterfaces() = 0;
  virtual std::optional<platform::FirewallState> readFirewall() = 0;
  virtual std::optional<Result<std::vector<platform::ConnectedNetwork>>> connectedNetworks() = 0;
  virtual std::optional<Result<platform::SignInState>> readSignInState() = 0;
  virtual std::optional<platform::PowerState> readPowerState() = 0;
  // Runs a system program elevated after Windows' consent prompt and waits for it
  // (platform/elevated.h); a refused prompt fails with a sentence and changes nothing.
  virtual Status runElevated(const std::string& program, const std::string& parameters) = 0;
  // Opens one of Windows' own pages ("ms-settings:network-status").
  virtual Status openSystemPage(const std::string& uri) = 0;

  // Ends this process at once with `status`, running no destructors and no exit handlers:
  // the quit's last step, once the children are stopped. The system's never returns; a test's
  // records the status and returns.
  virtual void endProcess(int status) = 0;
};

// The operating system, through platform/.
class SystemEnv : public Env {
 public:
  std::chrono::steady_clock::time_point now() override;
  bool waitOrStop(Event& stop, std::chrono::steady_clock::duration wait) override;
  std::thread makeThread(std::function<void()> body) override;
  Result<std::shared_ptr<platform::Process>> startProcess(
      const platform::Command& command, const platform::AppendFile* output) override;
  Status writeFileDurably(const std::string& path, std::string_view data) override;
  Status replaceFile(const std::string& from, const std::string& to) override;
  Status syncFolder(const std::string& folder) override;
  Result<platform::PeerAccount> connectionPeer(std::uintptr_t socket) override;
  void setKeepAwake(bool on) override;
  platform::SignInOutcome writeSignInEntry(bool on) override;
  void openBrowser(const std::string& url) override;
  void openFolder(const std::string& folder) override;
  void showMessage(const std::string& text) override;
  std::vector<platform::NetInterface> listInterfaces() override;
  std::optional<platform::FirewallState> readFirewall() override;
  std::optional<Result<std::vector<platform::ConnectedNetwork>>> connectedNetworks() override;
  std::optional<Result<platform::SignInState>> readSignInState() override;
  std::optional<platform::PowerState> readPowerState() override;
  Status runElevated(const std::string& program, const std::string& parameters) override;
  Status openSystemPage(const std::string& uri) override;
  [[noreturn]] void endProcess(int status) override;

  // The reason Windows shows for the power request (`powercfg /requests`).
  static constexpr char kAwakeReason[] = "Kelmot Server is serving the family's phones";

 private:
  // The power request that holds the computer awake, made at the first request. Touched only by
  // setKeepAwake, whose one caller is the keep-awake worker's thread, so it needs no lock.
  std::optional<platform::PowerRequest> awake_;
  // Set when Windows would not make the power request; the thread's execution state
  // (platform::setThreadKeepAwake) holds the computer awake instead. Same thread as awake_.
  bool awakeRequestRefused_ = false;
};

}  // namespace kelmot::app
