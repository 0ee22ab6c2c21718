// A small program that process tests start as their child. Its arguments are a list of
// commands run in order:
//
//   print TEXT        writes TEXT and a line feed to standard output
//   stderr TEXT       writes TEXT and a line feed to standard error
//   env               writes each environment entry on a line of its own
//   args              writes each of its own arguments on a line of its own
//   cwd               writes its working folder
//   stdin             reads standard input to its end and writes "stdin N" (N bytes read)
//   fds               writes the open descriptors (POSIX) or inheritable handles (Windows)
//                     it received, as "fd N" lines, sorted
//   pidfile PATH      writes its process id to PATH
//   spawn PATH        starts a copy of itself that writes its process id to PATH and sleeps
//                     ten minutes, and does not wait for it (a child that starts its own)
//   listen PORT       listens on 127.0.0.1:PORT (fails with status 7 when it cannot)
//   sleep MS          sleeps MS milliseconds
//   signin on|off     writes or removes the sign-in entry for this program (status 1 on failure)
//   exit N            ends with status N at once
//   prepare           prepares itself as the program does (platform::prepareProcess), with
//                     standard error as its log
//   errormode         writes "errormode 0x..." with GetErrorMode() (Windows; elsewhere 0x0)
//   throw             throws an exception that nobody catches
//   abort             calls std::abort
//   crash             writes through a null pointer
//   signals           writes its blocked and ignored signals as /proc shows them, "SigBlk:"
//                     and "SigIgn:" lines (Linux; elsewhere nothing)
//   heldstart         (Linux) opens a listening socket, as the console's, then starts a held
//                     child of its own through Process::start with setpgid made to stop the
//                     child (a seccomp trap whose handler stops it): the child is then frozen
//                     at its first step after the descriptors, for a test to look at; waits
//                     for good
//
// Without an `exit` it ends with status 0 after the last command.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/prepare_process.h"
#include "platform/process.h"
#include "platform/sign_in_entry.h"

#if defined(_WIN32)
// Winsock before <windows.h>: these headers depend on order.
// clang-format off
#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <windows.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

extern char** environ;

namespace {

void listDescriptors() {
  std::vector<long> open;
#if defined(_WIN32)
  // Standard handles are reported as 0, 1, 2 when present; any other inherited handle shows
  // up as a valid handle value in the small range a child's table starts with.
  for (DWORD id : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(id);
    if (h != nullptr && h != INVALID_HANDLE_VALUE)
      open.push_back(static_cast<long>(-(long)id) - 10);
  }
  for (std::uintptr_t v = 4; v < 4096; v += 4) {
    DWORD flags = 0;
    HANDLE h = reinterpret_cast<HANDLE>(v);
    if (GetHandleInformation(h, &flags) && (flags & HANDLE_FLAG_INHERIT))
      open.push_back(static_cast<long>(v));
  }
#else
  DIR* dir = opendir("/proc/self/fd");
  int own = dir ? dirfd(dir) : -1;
  while (dir) {
    dirent* e = readdir(dir);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    long fd = std::strtol(e->d_name, nullptr, 10);
    if (fd != own) open.push_back(fd);
  }
  if (dir) closedir(dir);
#endif
  std::sort(open.begin(), open.end());
  for (long fd : open) std::cout << "fd " << fd << "\n";
}

int listen(const std::string& port) {
#if defined(_WIN32)
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return 7;
  BOOL yes = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return 7;
#endif
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 7;
  if (::listen(s, 16) != 0) return 7;
  return 0;
}

void logToStderr(std::string_view line) { std::cerr << line << "\n" << std::flush; }

unsigned errorMode() {
#if defined(_WIN32)
  return GetErrorMode();
#else
  return 0;
#endif
}

// Starts this program again as "pidfile PATH sleep 600000", not waited for.
bool spawnGrandchild(const std::string& pidfile) {
#if defined(_WIN32)
  wchar_t self[32768];
  const DWORD n = GetModuleFileNameW(nullptr, self, 32768);
  if (n == 0 || n >= 32768) return false;
  const std::wstring wide_pidfile(pidfile.begin(), pidfile.end());
  std::wstring line =
      L"\"" + std::wstring(self, n) + L"\" pidfile \"" + wide_pidfile + L"\" sleep 600000";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
#else
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execl("/proc/self/exe", "test-child", "pidfile", pidfile.c_str(), "sleep", "600000",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  return true;
#endif
}

#if defined(__linux__)
void printSignalMasks() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) std::cout << line << "\n";
  }
  std::cout << std::flush;
}

extern "C" void stopHere(int) { raise(SIGSTOP); }

int heldStart() {
  const int console = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (console < 0 || ::listen(console, 1) != 0) return 7;
  struct sigaction stop {};
  stop.sa_handler = stopHere;
  sigaction(SIGSYS, &stop, nullptr);
  // setpgid, which only a starting child calls here, traps; the handler, inherited by the
  // child, stops it there.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_setpgid, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return 8;
  }
  kelmot::platform::Command command;
  command.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "sleep", "600000"};
  // Returns only if the child was not stopped, which a test then sees as no stopped child.
  (void)kelmot::platform::Process::start(command, nullptr);
  for (;;) pause();
}
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
  // Lines end with a bare line feed here too, as on every other system.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& cmd = args[i];
    auto next = [&]() -> std::string { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (cmd == "print") {
      std::cout << next() << "\n" << std::flush;
    } else if (cmd == "stderr") {
      std::cerr << next() << "\n" << std::flush;
    } else if (cmd == "env") {
      for (char** e = environ; *e; ++e) std::cout << *e << "\n";
      std::cout << std::flush;
    } else if (cmd == "args") {
      for (const auto& a : args) std::cout << a << "\n";
      std::cout << std::flush;
    } else if (cmd == "cwd") {
      std::cout << std::filesystem::current_path().string() << "\n" << std::flush;
    } else if (cmd == "stdin") {
      std::size_t n = 0;
      char buf[4096];
      while (std::size_t got = std::fread(buf, 1, sizeof buf, stdin)) n += got;
      std::cout << "stdin " << n << "\n" << std::flush;
    } else if (cmd == "fds") {
      listDescriptors();
      std::cout << std::flush;
    } else if (cmd == "pidfile") {
      std::ofstream(next()) <<
#if defined(_WIN32)
          GetCurrentProcessId();
#else
          getpid();
#endif
    } else if (cmd == "spawn") {
      if (!spawnGrandchild(next())) return 1;
    } else if (cmd == "listen") {
      if (int rc = listen(next()); rc != 0) return rc;
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(next())));
    } else if (cmd == "signin") {
      if (!kelmot::platform::writeSignInEntry(next() == "on").status.ok()) return 1;
    } else if (cmd == "prepare") {
      kelmot::platform::prepareProcess(logToStderr);
    } else if (cmd == "errormode") {
      std::cout << "errormode 0x" << std::hex << errorMode() << std::dec << "\n" << std::flush;
    } else if (cmd == "throw") {
      throw std::runtime_error("thrown on purpose");
    } else if (cmd == "abort") {
      std::abort();
    } else if (cmd == "crash") {
      volatile int* nowhere = nullptr;
      *nowhere = 1;
    } else if (cmd == "signals") {
#if defined(__linux__)
      printSignalMasks();
#endif
    } else if (cmd == "heldstart") {
#if defined(__linux__)
      return heldStart();
#else
      return 64;
#endif
    } else if (cmd == "exit") {
      std::cout << std::flush;
      std::_Exit(static_cast<int>(std::stoul(next())));
    } else {
      std::cerr << "test-child: unknown command " << cmd << "\n";
      return 64;
    }
  }
  return 0;
}
