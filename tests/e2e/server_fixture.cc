/*
 * Runs the server binary as a child process and talks to its console over HTTP on the loopback
 * address. A start builds the child's environment from the fixture's folders and port, then the
 * caller's entries, and notes the port and data folder that run uses, since later requests and the
 * final cleanup rely on them. Requests need a serving console, so callers wait for it after each
 * start; the token is fetched on first use and kept until the next start. Logs and recorded
 * launches are read back from files, so they can still be read after the program has ended.
 */
#include "server_fixture.h"

#include <algorithm>
#include <filesystem>
#include <regex>

#include <sys/resource.h>

#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "supervise/child_records.h"

namespace kelmot::e2e {
namespace {

// "$*" joins all arguments into one line and >> appends it, so opened() can split the file at
// newlines.
constexpr char kStandInOpener[] =
    "#!/bin/sh\n"
    "printf '%s\\n' \"$*\" >> \"$KELMOT_TEST_OPENED\"\n";

}  // namespace

ServerFixture::ServerFixture() {
  dataDir_ = scratch_.join("data dir");
  binDir_ = scratch_.join("bin");
  std::filesystem::create_directories(binDir_);
  const std::string opener = binDir_ + "/xdg-open";
  (void)platform::writeFile(opener, kStandInOpener);
  // Without the execute bit the shell script could not be launched through PATH.
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
}

ServerFixture::~ServerFixture() { endEverything(); }

void ServerFixture::endEverything() {
  // A set exit_ means the process was already waited for, so a second call, such as the
  // destructor's, neither kills nor waits again.
  if (process_ && !exit_) {
    process_->kill();
    exit_ = process_->wait();
  }
  // What the program started runs in groups of its own and outlives a program killed here or
  // one that failed; its records name each child, so a failed test leaves nothing running.
  for (const auto& dir : dataDirs_) (void)supervise::endRecordedChildren(dir);
}

std::string ServerFixture::appDir() const { return KELMOT_DEMO_APP; }

bool ServerFixture::startWithBoundedMemory(const std::vector<std::string>& args) {
  // The child takes the limit over at its fork; the test's own is put back at once.
  rlimit saved{};
  ::getrlimit(RLIMIT_AS, &saved);
  if (!kSanitized) {
    rlimit bounded = saved;
    // Only the soft limit is lowered, so an unprivileged test can raise it again afterwards. The
    // min keeps a stricter existing limit: 2 GiB stays 2 GiB, while unlimited becomes 4 GiB.
    bounded.rlim_cur = std::min<rlim_t>(saved.rlim_cur, rlim_t{4} << 30);
    ::setrlimit(RLIMIT_AS, &bounded);
  }
  const bool started = start(args);
  ::setrlimit(RLIMIT_AS, &saved);
  return started;
}

bool ServerFixture::start(const std::vector<std::string>& args,
                          const std::vector<std::string>& extraEnv) {
  const std::string path = platform::getEnv("PATH").value_or("/usr/bin:/bin");
  std::vector<std::string> env = {
      "PATH=" + binDir_ + ":" + path,
      "KELMOT_DATA=" + dataDir_,
      "KELMOT_APP_DIR=" + appDir(),
      "KELMOT_ADMIN_PORT=" + adminPort_,
      "KELMOT_TEST_OPENED=" + scratch_.join("opened.txt"),
      "KELMOT_NO_BROWSER=",
      "KELMOT_ADDRESS_IP=",
  };
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::string runDataDir = dataDir_;
  // The offsets are the prefix lengths: "KELMOT_ADMIN_PORT=47893" gives "47893" from 18. The port
  // stays for later starts, but a data folder given here counts for this run only.
  for (const auto& entry : extraEnv) {
    if (entry.rfind("KELMOT_ADMIN_PORT=", 0) == 0) adminPort_ = entry.substr(18);
    if (entry.rfind("KELMOT_DATA=", 0) == 0) runDataDir = entry.substr(12);
  }
  if (std::find(dataDirs_.begin(), dataDirs_.end(), runDataDir) == dataDirs_.end()) {
    dataDirs_.push_back(runDataDir);
  }
  // The environment is already built, so a blank port still reaches the program blank; only the
  // fixture's own requests fall back to 47820.
  if (adminPort_.empty()) adminPort_ = "47820";
  platform::Command command;
  command.argv = {KELMOT_SERVER_BINARY};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = platform::childEnvironment(env);
  command.workDir = workDir_;
  auto output = platform::AppendFile::open(scratch_.join("output.txt"));
  if (!output) return false;
  auto started = platform::Process::start(command, &*output);
  if (!started) return false;
  process_ = *started;
  process_->resume();
  // Both belong to the previous run: an old exit status would make waitForExit() return at once,
  // and endEverything() would leave the new process running.
  exit_.reset();
  token_.clear();
  return true;
}

bool ServerFixture::waitUntilServing(std::chrono::milliseconds timeout) {
  return kelmot::testing::waitFor(
      [&] {
        auto answer = get("/api/status");
        return answer && answer->status == 200;
      },
      timeout);
}

std::optional<platform::ExitStatus> ServerFixture::waitForExit(std::chrono::milliseconds timeout) {
  if (!process_) return std::nullopt;
  // The status is kept, so later calls return it without waiting. A zero timeout just asks whether
  // the process has ended.
  if (!exit_ && process_->waitFor(timeout)) exit_ = process_->wait();
  return exit_;
}

Result<app::HttpAnswer> ServerFixture::get(const std::string& target,
                                           const base::HeaderList& headers) {
  return app::sendHttpRequest("GET", "127.0.0.1", adminPort_, target, headers, "",
                              std::chrono::seconds(5));
}

Result<app::HttpAnswer> ServerFixture::post(const std::string& target, const std::string& body,
                                            const base::HeaderList& headers) {
  base::HeaderList all = {{"Content-Type", "application/json"}};
  all.insert(all.end(), headers.begin(), headers.end());
  // Far longer than the 5 s of get(), because a setup may probe for the box for 30 s before it
  // answers.
  return app::sendHttpRequest("POST", "127.0.0.1", adminPort_, target, all, body,
                              std::chrono::seconds(60));
}

std::string ServerFixture::token() {
  if (token_.empty()) {
    auto page = get("/");
    std::smatch m;
    // Takes the first run of 32 lowercase hex digits in the page. When none is found token_ stays
    // empty, and the next call fetches the page again.
    static const std::regex kToken("[0-9a-f]{32}");
    if (page && std::regex_search(page->body, m, kToken)) token_ = m.str();
  }
  return token_;
}

Result<app::HttpAnswer> ServerFixture::postWithToken(const std::string& target,
                                                     const std::string& body) {
  return post(target, body, {{"X-Kelmot-Token", token()}});
}

Result<app::HttpAnswer> ServerFixture::postSetup(const std::string& body) {
  return postWithToken("/api/setup", body);
}

::testing::AssertionResult ServerFixture::startAndSetUp(const std::vector<std::string>& args,
                                                        const std::vector<std::string>& extraEnv,
                                                        const std::string& body) {
  if (!start(args, extraEnv)) return ::testing::AssertionFailure() << "the program did not start";
  if (!waitUntilServing()) {
    return ::testing::AssertionFailure() << "the console did not serve\n" << output();
  }
  auto setup = postSetup(body);
  if (!setup) {
    return ::testing::AssertionFailure()
           << "the setup got no answer: " << setup.error().message() << "\n"
           << programLog();
  }
  if (setup->status != 200) {
    return ::testing::AssertionFailure()
           << "the setup was answered " << setup->status << ": " << setup->body << "\n"
           << programLog();
  }
  return ::testing::AssertionSuccess();
}

nlohmann::json ServerFixture::status() {
  auto answer = get("/api/status");
  if (!answer || answer->status != 200) return nullptr;
  // With exceptions off, a body that is not JSON gives a discarded value rather than a throw.
  return nlohmann::json::parse(answer->body, nullptr, false);
}

std::vector<std::string> ServerFixture::opened() const {
  std::vector<std::string> lines;
  auto text = platform::readFile(scratch_.join("opened.txt"));
  if (!text) return lines;
  std::size_t start = 0;
  // Only lines ended by a newline count: "a\nb" gives just "a".
  for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text->substr(start, end - start));
  }
  return lines;
}

std::string ServerFixture::programLog() const {
  auto text = platform::readFile(dataDir_ + "/logs/kelmot-server.log");
  return text ? *text : std::string();
}

std::string ServerFixture::output() const {
  auto text = platform::readFile(scratch_.join("output.txt"));
  return text ? *text : std::string();
}

}  // namespace kelmot::e2e
