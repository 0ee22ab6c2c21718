// Runs the real kelmot-server binary for end-to-end tests: a fresh data folder, fixed ports
// (every native test runs in a network namespace of its own, so they are always free), a
// stand-in `xdg-open` first on PATH that records what the program opens, and the demo
// application folder.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/http_client.h"
#include "platform/process.h"
#include "wait_for.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELMOT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KELMOT_SANITIZED 1
#endif
#endif

namespace kelmot::e2e {

// Whether this is a sanitizer build, where timings mean nothing and are not asserted.
#ifdef KELMOT_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// The setup most end-to-end tests make: Ana, at home, without reports.
inline constexpr char kSetupBody[] =
    R"({"name": "Ana", "email": "ana@example.com", "password": "correct horse",
        "mode": "home", "reports": false})";

// The fixture ends the program and everything it started when it goes, also when the test
// failed: the program by force, its children through the records it keeps in each data
// folder it was given.
class ServerFixture {
 public:
  ServerFixture();
  ~ServerFixture();

  // Ends the program by force, if it still runs, and every child it recorded.
  void endEverything();

  // Starts the binary with `args` after the program name and `extraEnv` over the fixture's own
  // environment. Returns false when the start itself failed.
  bool start(const std::vector<std::string>& args = {},
             const std::vector<std::string>& extraEnv = {});
  // Starts as `start` does, with the program's address space bounded to 4 GiB (not in a
  // sanitized build, whose shadow memory needs more): a program that reads without end is then
  // stopped by the limit long before the machine's memory runs out.
  bool startWithBoundedMemory(const std::vector<std::string>& args = {});
  // The working folder the next start gives the program; empty (the default) is the test's own.
  void setWorkDir(std::string dir) { workDir_ = std::move(dir); }
  // Waits until the console answers /api/status.
  bool waitUntilServing(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to end; nullopt when it did not end in time.
  std::optional<platform::ExitStatus> waitForExit(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  Result<app::HttpAnswer> get(const std::string& target, const base::HeaderList& headers = {});
  Result<app::HttpAnswer> post(const std::string& target, const std::string& body,
                               const base::HeaderList& headers = {});
  // The console's token, read from its page once per start; empty when the page did not come
  // or carries none.
  std::string token();
  // Posts with the console's token, read from the page.
  Result<app::HttpAnswer> postWithToken(const std::string& target, const std::string& body);
  // Posts the setup `body` to /api/setup with the console's token.
  Result<app::HttpAnswer> postSetup(const std::string& body = kSetupBody);
  // The usual first step: starts the binary with `args` and `extraEnv` (as start does), waits
  // until it serves and posts the setup `body`. Fails, saying where and with the program's
  // output or log, unless the setup was answered with 200.
  ::testing::AssertionResult startAndSetUp(const std::vector<std::string>& args = {"--background"},
                                           const std::vector<std::string>& extraEnv = {},
                                           const std::string& body = kSetupBody);
  // The answer of /api/status as JSON; null when it did not come or was not a 200.
  nlohmann::json status();

  // The lines the stand-in xdg-open recorded, one per launch.
  std::vector<std::string> opened() const;
  // The program log's text (empty when there is none).
  std::string programLog() const;
  // What the program wrote to standard output and error.
  std::string output() const;

  const std::string& dataDir() const { return dataDir_; }
  const std::string& adminPort() const { return adminPort_; }
  std::string appDir() const;
  kelmot::testing::TempDir& scratch() { return scratch_; }
  std::shared_ptr<platform::Process> process() { return process_; }

 private:
  kelmot::testing::TempDir scratch_;
  std::string dataDir_;
  std::string binDir_;
  std::string workDir_;
  std::string adminPort_ = "47820";
  std::string token_;
  std::shared_ptr<platform::Process> process_;
  std::optional<platform::ExitStatus> exit_;
  // Every data folder a run of this fixture used.
  std::vector<std::string> dataDirs_;
};

}  // namespace kelmot::e2e
