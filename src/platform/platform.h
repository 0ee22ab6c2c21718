// The one door to the operating system. Everything the program asks of Windows (or, on the
// Linux build, of its stand-ins) goes through the functions declared here and in process.h;
// `windows/` and `posix/` implement them and no other folder includes a system header.
//
// Paths are UTF-8 text. Unless a contract says otherwise these functions may be called from
// any thread and touch no shared state of the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelmot::platform {

// ---- The process itself ---------------------------------------------------------------------

// Makes this process fit to run unattended; `main` calls it before anything else, on its one
// thread. Nothing may then wait on a dialog that nobody will click:
//   - Windows: SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
//     SEM_NOOPENFILEERRORBOX), which every child inherits; the C runtime's abort message goes to
//     standard error, never to a message box, and makes no fault report; DLLs that the program
//     loads itself come from System32 only (SetDefaultDllDirectories).
//   - Everywhere: an uncaught exception (std::terminate) passes one line to `lastWords` (the
//     program log) and ends the process at once with exit status 1. `lastWords` must not throw.
//   - POSIX: SIGPIPE is ignored, so a write to a pipe or socket whose reader has gone fails
//     with EPIPE instead of ending the program (children get the default back).
//   - Linux: the process becomes a child subreaper (PR_SET_CHILD_SUBREAPER), so that what a
//     child's tree leaves when its parent ends becomes its child (endAdoptedProcesses).
void prepareProcess(void (*lastWords)(std::string_view line));

// ---- Environment and the running program ------------------------------------------------

// The variable's value, or nullopt when it is unset or set to the empty text.
std::optional<std::string> getEnv(std::string_view name);

// The whole environment of this process as NAME=value entries, in the system's order.
std::vector<std::string> environment();

// The full path of the running executable; empty when the system will not say.
std::string executablePath();

// The folder that holds `path` (the text before the last separator); "." when there is none.
std::string dirName(std::string_view path);

// `path` made absolute against the process's working folder at the moment of the call, and
// cleaned by its text (Windows: GetFullPathNameW, which also resolves a drive-relative path).
// An absolute path comes back only cleaned. When the system cannot tell the working folder,
// `path` comes back as it was.
std::string absolutePath(const std::string& path);

// Joins path parts with the native separator ('\' on Windows, '/' elsewhere), skipping
// empty parts and cleaning the result by its text alone: no doubled separators, no
// separator at the end, "." and ".." resolved.
std::string joinPath(std::initializer_list<std::string_view> parts);

// ---- Files and folders ---------------------------------------------------------------------

// Makes `path` and every missing folder above it, with permission bits 0700.
Status makeDirs(const std::string& path);

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

// The whole content of a file that someone else may have put in place of ours: read only
// when `path` is a regular file (not a link or any reparse point, FIFO, device or folder;
// opened without following a link and without waiting for a writer) of at most `limit`
// bytes. Otherwise fails with "<path> is not a regular file" or "<path> is larger than
// <limit> bytes" (or the system's reason it cannot be opened) and reads nothing.
Result<std::string> readSmallRegularFile(const std::string& path, std::size_t limit);

// Creates (0600) or empties `path` and writes `data` whole. Nothing is flushed.
Status writeFile(const std::string& path, std::string_view data);

// As writeFile, then flushes the file to stable storage before it is closed. Never writes
// through a link: when `path` is a symbolic link (Windows: any reparse point) it fails and
// what the link points at is left alone.
Status writeFileDurably(const std::string& path, std::string_view data);

// Renames `from` to `to`, replacing `to` in one step; a link at `to` is replaced itself, never
// followed (Windows: MoveFileExW with REPLACE_EXISTING|WRITE_THROUGH, durable on return;
// POSIX: rename, made durable by syncFolder afterwards). On Windows a sharing, access or lock
// error, which an antivirus scanner's look at a fresh file causes, is tried again for up to
// about two seconds. Fails only when `to` was not replaced; the error names both files.
Status replaceFile(const std::string& from, const std::string& to);

// Makes the latest renames in `folder` durable (POSIX: fsync of the folder; Windows: nothing
// to do, since replaceFile writes through). A file system that cannot sync a folder counts
// as done.
Status syncFolder(const std::string& folder);

// Renames a file or folder; fails when `to` exists.
Status rename(const std::string& from, const std::string& to);

// Removes `path` and everything inside it; a missing path is no error.
Status removeAll(const std::string& path);

// Whether anything exists at `path`.
bool exists(const std::string& path);

// Whether `path` is a folder that holds at least one entry.
bool isNonEmptyDirectory(const std::string& path);

// The names of the entries in a folder (no "." or ".."), in the system's order.
Result<std::vector<std::string>> listDirectory(const std::string& path);

// The size and the time of the last change of the file (or folder) at `path`, following links.
struct FileFacts {
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};
Result<FileFacts> fileFacts(const std::string& path);

// The bytes free for this account on the volume that holds `path`.
Result<std::uint64_t> freeBytes(const std::string& path);

#if defined(_WIN32)
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

// A file opened for appending, shared so that other handles may read and write it at the
// same time, and never inherited by a child unless handed to it explicitly. Move-only.
class AppendFile {
 public:
  // Opens `path` for writing at its end, creating it (0600) when it is missing. A final
  // symbolic link (Windows: any reparse point) is not followed: the open fails instead, and
  // what the link points at is left alone.
  static Result<AppendFile> open(const std::string& path);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Writes `data` whole with one system call where the system allows.
  Status write(std::string_view data);
  // The file's current size in bytes.
  Result<std::uint64_t> size() const;
  // Cuts the file to length 0.
  Status truncate();
  NativeHandle native() const { return handle_; }

 private:
  explicit AppendFile(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_;
};

// ---- Randomness and time ---------------------------------------------------------------------

// `n` bytes from the system's cryptographic source (BCryptGenRandom, getrandom).
Result<std::string> randomBytes(std::size_t n);

struct CivilTime {
  int year = 0;    // e.g. 2026
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..60
};

// The moment `t` on the computer's local clock.
CivilTime localTime(std::chrono::system_clock::time_point t);

// ---- Shell launches (data folder, browser, file manager) -----------------------------------

// Where the data folder lies when none is given. Windows: %LOCALAPPDATA%\Kelmot Server, else
// %USERPROFILE%\AppData\Local\Kelmot Server. Linux: $XDG_DATA_HOME/Kelmot Server, else
// $HOME/.local/share/Kelmot Server. Creates nothing.
std::string defaultDataDir();

// Opens `url` in the user's browser (Windows: rundll32 url.dll,FileProtocolHandler, hidden;
// Linux: xdg-open). Returns at once; every failure is ignored.
void openBrowser(const std::string& url);

// Opens `folder` in the file manager (Windows: explorer, shown; Linux: xdg-open). Returns at
// once; every failure is ignored.
void openFolder(const std::string& folder);

// Tells the person at the desktop `text` in a message titled "Kelmot Server" and waits until
// they close it (Windows: a message box with an OK button, in front of other windows; Linux,
// which has no such desktop here: the text on the standard error stream, returning at once).
// For the one moment the program has nothing else to speak through: a copy that will not
// start. Any thread.
void showMessage(const std::string& text);

// Finds a system program by name through PATH (and PATHEXT on Windows), never in the
// current folder. Returns its full path.
Result<std::string> findSystemProgram(std::string_view name);

// ---- Keep-awake and the sign-in entry -------------------------------------------------------

// Holds the computer awake (true) or releases it (false) for the calling thread:
// SetThreadExecutionState with 0x80000001 or 0x80000000 on Windows; nothing on Linux.
void setThreadKeepAwake(bool on);

// What writing or removing the sign-in entry gave: `status` fails with the failure's text
// ("exit status 1", or why the command did not start); `output` is what the command printed.
struct SignInOutcome {
  Status status;
  std::string output;
};

// Writes (on) or removes (off) the entry that starts "<exe>" --background at sign-in.
// Windows: the `reg` command on HKCU\...\Run, value "Kelmot Server"; both ways, the value of
// that name under HKCU\...\Explorer\StartupApproved\Run, by which Task Manager or Settings
// switch the entry off, is removed too (its failure fails the outcome). Linux: the XDG autostart
// file $XDG_CONFIG_HOME/autostart/kelmot-server.desktop (or ~/.config/...). Blocks until done.
SignInOutcome writeSignInEntry(bool on);

// ---- Network -----------------------------------------------------------------------------

struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // Each address as 4 bytes (IPv4) or 16 bytes (IPv6), in the system's order.
  std::vector<std::vector<std::uint8_t>> addresses;
  // What the system says the adapter is ("Hyper-V Virtual Ethernet Adapter"); empty where the
  // system says nothing more than its name (Linux).
  std::string description;
  // What the system names the adapter by: on Windows its GUID in braces ("{4D36E972-...}"),
  // as the network list names the adapters of a network; elsewhere the interface's name.
  std::string id;
};

// The system's network interfaces in the system's order; empty when listing fails.
std::vector<NetInterface> listInterfaces();

// The name (as NetInterface::name gives it) of the interface that holds the IPv4 default
// route, the way toward the router; of several, the one of the lowest metric. nullopt when
// there is no default route or the routing table cannot be read. Linux: /proc/net/route;
// Windows: the IPv4 forwarding table. Any thread.
std::optional<std::string> defaultRouteInterface();

// Makes a socket non-inheritable by child processes.
void makeSocketPrivate(std::uintptr_t socket);

// Makes a socket's address exclusive before it is bound: no second listener may share it.
// Windows: SO_EXCLUSIVEADDRUSE. POSIX: SO_REUSEADDR, which there only allows binding over
// connections of an earlier run still in TIME_WAIT (SO_REUSEPORT is never set).
void makeSocketExclusive(std::uintptr_t socket);

// Raises this process's limit on open descriptors to the most it may have (the soft limit to
// the hard one), as servers do at start, so that the console's connections cannot use up the
// descriptors the supervisor needs to start its children. Call early in main, before any
// thread starts. Does nothing where there is no such limit (Windows) or when it cannot be
// raised.
void raiseOpenFileLimit();

}  // namespace kelmot::platform
