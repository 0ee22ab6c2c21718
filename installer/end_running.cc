// Ends every process that runs a program of the installation folder, in any session, so that
// Setup can replace or remove its files:
//
//   end-running.exe FOLDER LOG [--silent]
//
// Setup first asks each copy of Kelmot Server in its own session to stop through its stop
// window, which stops the family server and Caddy in order. What is left after that runs
// here: a copy whose stop window did not answer, the family server or Caddy that a crashed
// copy left behind, and the copies of other accounts of the computer, which sit in other
// sessions that window messages do not reach.
//
// - A process in Setup's own session is ended at once: it belongs to the person at the
//   desktop, who has asked for the install, and a child of a crashed copy serves nobody.
// - A process of another session belongs to another account. Setup tells the person which
//   account runs it and asks before it is ended (with --silent it is ended without asking).
//   A copy that the person chooses to keep leaves its files busy; Setup then replaces them
//   when Windows restarts.
//
// Each copy of Kelmot Server is ended before the processes it supervises, so that it cannot
// start them again, and the folder is looked at again until nothing of it runs, a few times
// at most. The processes are found by the full path of their program (the process list and
// QueryFullProcessImageNameW), and only our own programs count: kelmot-server.exe and
// caddy.exe in the folder itself, and whatever runs from its python\ folder. So an
// installation folder given by hand as a place that holds other programs too (/D=C:\Tools)
// never makes Setup end those.
//
// Every step is written as a line to the standard output and appended to LOG, Setup's own
// log, in UTF-16 as Setup writes it. Exit status, as bits: 1 when a process of the folder
// still runs, 2 when a copy of Kelmot Server of Setup's own session was ended (Setup starts
// it again afterwards); 64 on a wrong command line.
#include <windows.h>
// The process list's declarations need <windows.h> first.
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace {

using kelmot::platform::windows::narrow;
using kelmot::platform::windows::UniqueHandle;

constexpr int kStillRunning = 1;
constexpr int kOwnCopyEnded = 2;
constexpr int kUsage = 64;
// How long one ended process is given to be gone, and how often the folder is looked at.
constexpr DWORD kEndWaitMs = 10000;
constexpr int kRounds = 4;

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

std::wstring fileName(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Setup's log: each line appended whole, the file opened and closed for each, since Setup
// writes to it between our calls too.
class Log {
 public:
  explicit Log(std::wstring path) : path_(std::move(path)) {}

  void line(const std::wstring& text) const {
    std::printf("%s\n", narrow(text).c_str());
    std::fflush(stdout);
    UniqueHandle file(CreateFileW(path_.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return;
    const std::wstring whole = text + L"\r\n";
    DWORD written = 0;
    WriteFile(file.get(), whole.data(), static_cast<DWORD>(whole.size() * sizeof(wchar_t)),
              &written, nullptr);
  }

 private:
  std::wstring path_;
};

// One process that runs a program of the folder.
struct Found {
  DWORD pid = 0;
  std::wstring image;
  DWORD session = 0;
  std::wstring account;  // the user's name as the system gives it, or empty
  bool isCopy = false;   // kelmot-server.exe itself
};

// The user name of the process's account, when its token can be read.
std::wstring accountOf(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  UniqueHandle owned(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use{};
  if (!LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return {};
  return std::wstring(name, nameSize);
}

// An administrator may open the processes of other accounts once the debug privilege, which
// an elevated token holds but has turned off, is turned on. Without it those processes may
// not be opened, and then they count as still running.
void enableDebugPrivilege() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return;
  }
  UniqueHandle owned(token);
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &privileges.Privileges[0].Luid)) {
    return;
  }
  AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
}

class Ender {
 public:
  Ender(std::wstring folder, const Log& log, bool silent)
      : folder_(lower(std::move(folder))), log_(log), silent_(silent) {
    if (!folder_.empty() && folder_.back() != L'\\') folder_ += L'\\';
    self_ = GetCurrentProcessId();
    ProcessIdToSessionId(self_, &session_);
  }

  // Ends what runs from the folder; returns the exit status.
  int run() {
    int status = 0;
    bool left = true;
    for (int round = 0; round < kRounds && left; ++round) {
      std::vector<Found> found = find();
      if (found.empty()) {
        left = false;
        break;
      }
      // The copies first: a supervisor that still runs would start its children again.
      bool endedAny = false;
      for (bool copies : {true, false}) {
        for (const Found& f : found) {
          if (f.isCopy != copies || kept_.count(f.pid) != 0) continue;
          if (!mayEnd(f)) {
            kept_.insert(f.pid);
            continue;
          }
          if (end(f)) {
            endedAny = true;
            if (f.isCopy && f.session == session_) status |= kOwnCopyEnded;
          }
        }
      }
      if (!endedAny) break;
    }
    std::vector<Found> still = find();
    for (const Found& f : still) {
      log_.line(L"still running: " + f.image + L" (process " + std::to_wstring(f.pid) + L")");
    }
    if (!still.empty()) status |= kStillRunning;
    return status;
  }

 private:
  // Every process that runs one of our programs of the folder, but Setup's own.
  std::vector<Found> find() {
    std::vector<Found> found;
    UniqueHandle all(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!all.valid()) {
      log_.line(L"the list of processes cannot be read (error " + std::to_wstring(GetLastError()) +
                L")");
      return found;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    std::map<DWORD, DWORD> parents;
    for (BOOL more = Process32FirstW(all.get(), &entry); more;
         more = Process32NextW(all.get(), &entry)) {
      parents[entry.th32ProcessID] = entry.th32ParentProcessID;
    }
    const DWORD setup = parents.count(self_) ? parents[self_] : 0;
    for (const auto& [pid, parent] : parents) {
      if (pid == 0 || pid == self_ || pid == setup) continue;
      UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
      if (!process.valid()) continue;
      wchar_t path[32768];
      DWORD size = static_cast<DWORD>(std::size(path));
      if (!QueryFullProcessImageNameW(process.get(), 0, path, &size)) continue;
      const std::wstring image(path, size);
      const std::wstring folded = lower(image);
      if (folded.compare(0, folder_.size(), folder_) != 0) continue;
      const std::wstring inside = folded.substr(folder_.size());
      const std::wstring name = fileName(folded);
      if (inside != L"kelmot-server.exe" && inside != L"caddy.exe" &&
          inside.rfind(L"python\\", 0) != 0) {
        continue;
      }
      Found f;
      f.pid = pid;
      f.image = image;
      ProcessIdToSessionId(pid, &f.session);
      f.account = accountOf(process.get());
      f.isCopy = name == L"kelmot-server.exe";
      found.push_back(std::move(f));
    }
    return found;
  }

  // Whether `f` may be ended: at once in Setup's session; in another, when the person agrees
  // (asked once per account) or Setup runs silently.
  bool mayEnd(const Found& f) {
    if (f.session == session_) return true;
    const std::wstring who = f.account.empty() ? L"another account" : L"the account " + f.account;
    if (silent_) {
      log_.line(L"Kelmot Server of " + who + L" (session " + std::to_wstring(f.session) +
                L") is ended without asking, as a silent install does");
      return true;
    }
    auto answer = answers_.find(f.account);
    if (answer == answers_.end()) {
      const std::wstring text =
          L"Kelmot Server is running for " + who +
          L" of this computer.\r\n\r\nSetup must end it to replace or remove its files. The "
          L"family's phones then cannot reach their server until Kelmot Server starts again "
          L"for that account (when it signs in again, or at the next restart).\r\n\r\nEnd it "
          L"now? If you choose No, Setup replaces the files when Windows restarts.";
      const int chosen = MessageBoxW(nullptr, text.c_str(), L"Kelmot Server Setup",
                                     MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST);
      answer = answers_.emplace(f.account, chosen == IDYES).first;
      log_.line(L"Kelmot Server of " + who + L" runs in session " + std::to_wstring(f.session) +
                (answer->second ? L": ended, as the person asked"
                                : L": kept running, as the person asked"));
    }
    return answer->second;
  }

  bool end(const Found& f) {
    const std::wstring what = f.image + L" (process " + std::to_wstring(f.pid) + L")";
    UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, f.pid));
    if (!process.valid()) {
      log_.line(L"cannot end " + what + L" (error " + std::to_wstring(GetLastError()) + L")");
      return false;
    }
    if (!TerminateProcess(process.get(), 1)) {
      log_.line(L"cannot end " + what + L" (error " + std::to_wstring(GetLastError()) + L")");
      return false;
    }
    if (WaitForSingleObject(process.get(), kEndWaitMs) != WAIT_OBJECT_0) {
      log_.line(L"ended " + what + L", but it has not gone yet");
      return false;
    }
    log_.line(L"ended " + what);
    return true;
  }

  std::wstring folder_;
  const Log& log_;
  bool silent_;
  DWORD self_ = 0;
  DWORD session_ = 0;
  std::set<DWORD> kept_;
  std::map<std::wstring, bool> answers_;
};

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3 || argc > 4 ||
      (argc == 4 && std::wstring(argv[3]) != L"--silent")) {
    std::fputs("usage: end-running FOLDER LOG [--silent]\n", stderr);
    return kUsage;
  }
  const std::wstring folder = argv[1];
  const Log log(argv[2]);
  const bool silent = argc == 4;
  LocalFree(argv);
  enableDebugPrivilege();
  Ender ender(folder, log, silent);
  return ender.run();
}
