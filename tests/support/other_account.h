// Programs of another account, for the tests of who may use the console and who may stand in
// for the family server. Linux only, and only as root (as the tests run in CI): a small Python
// program runs under user and group 65534 (nobody) through `setpriv`.
//
//   if (!OtherAccount::possible()) GTEST_SKIP() << OtherAccount::whyNot();
//   OtherAccount listener({"listen", port});  // records what it receives
//   ... ASSERT_TRUE(listener.ready()); ... EXPECT_EQ(listener.received(), "");
#pragma once

#if !defined(_WIN32)

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/append_file.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "wait_for.h"

namespace kelmot::testing {

// A Python program run as uid 65534 (or as the uid given, for the same program as ourselves).
// `listen PORT [ADDRESS]` listens on ADDRESS (127.0.0.1 unless given; an IPv6 address such as
// "::" or "::1" listens on IPv6, "::" for IPv4 too) at PORT and writes "accepted" and then
// every byte it receives;
// `connect PORT [TEXT]` connects there, sends TEXT and writes every byte it receives, then
// "closed" when the server closes. Each first writes "ready" once its socket is set. The program is
// ended by its id when the object goes.
class OtherAccount {
 public:
  static constexpr char kUid[] = "65534";

  // Whether such a program can be started here (root, setpriv and the system's python3).
  static bool possible() { return whyNot().empty(); }
  static std::string whyNot() {
    if (geteuid() != 0) return "only root can run a program as another account";
    if (!platform::findSystemProgram("setpriv")) return "setpriv is missing";
    if (python().empty()) return "the system's python3 is missing";
    return {};
  }

  explicit OtherAccount(const std::vector<std::string>& args, const std::string& uid = kUid) {
    static constexpr char kScript[] = R"(
import socket, sys
what, port = sys.argv[1], int(sys.argv[2])
out = sys.stdout
if what == "listen":
    host = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    if ":" in host:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
    # The port may have just been let go by a test, its connections still in TIME_WAIT.
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(16)
    out.write("ready\n"); out.flush()
    while True:
        c, _ = s.accept()
        out.write("accepted\n"); out.flush()
        while True:
            data = c.recv(65536)
            if not data:
                break
            out.write(data.decode("latin-1")); out.flush()
        c.close()
else:
    c = socket.create_connection(("127.0.0.1", port))
    out.write("ready\n"); out.flush()
    c.sendall(sys.argv[3].encode() if len(sys.argv) > 3 else b"")
    try:
        while True:
            data = c.recv(65536)
            if not data:
                break
            out.write(data.decode("latin-1")); out.flush()
    except OSError:
        pass
    out.write("closed\n"); out.flush()
)";
    platform::Command command;
    command.argv = {*platform::findSystemProgram("setpriv"),
                    "--reuid=" + uid,
                    "--regid=" + uid,
                    "--clear-groups",
                    python(),
                    "-c",
                    kScript};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.env = platform::childEnvironment({});
    auto output = platform::AppendFile::open(outputPath());
    if (!output) return;
    auto started = platform::Process::start(command, &*output);
    if (!started) return;
    process_ = *started;
    process_->resume();
  }

  ~OtherAccount() {
    if (process_) {
      process_->kill();
      process_->wait();
    }
  }

  OtherAccount(const OtherAccount&) = delete;
  OtherAccount& operator=(const OtherAccount&) = delete;

  // Waits until the program's socket is set up.
  bool ready() {
    return process_ != nullptr && waitFor([&] { return output().rfind("ready\n", 0) == 0; });
  }

  // The system's own interpreter: one found through PATH may live in a folder (a per-user
  // install) that the other account cannot enter.
  static std::string python() {
    for (const char* path : {"/usr/bin/python3", "/usr/local/bin/python3"}) {
      if (access(path, X_OK) == 0) return path;
    }
    return {};
  }

  // Everything the program wrote after "ready".
  std::string received() {
    const std::string all = output();
    return all.rfind("ready\n", 0) == 0 ? all.substr(6) : all;
  }

 private:
  std::string outputPath() const { return folder_.join("output.txt"); }
  std::string output() const {
    auto text = platform::readFile(outputPath());
    return text ? *text : std::string();
  }

  TempDir folder_;
  std::shared_ptr<platform::Process> process_;
};

}  // namespace kelmot::testing

#endif  // !defined(_WIN32)
