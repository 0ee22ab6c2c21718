// CreateProcessW with an explicit list of inherited handles, for child_creation.h (internal to
// the Windows platform layer).
#include "platform/windows/child_creation.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide.h"

namespace kelmot::platform::windows {
namespace {

// A PROC_THREAD_ATTRIBUTE_LIST that names the handles a child may inherit.
class HandleList {
 public:
  HandleList() = default;
  HandleList(const HandleList&) = delete;
  HandleList& operator=(const HandleList&) = delete;
  ~HandleList() {
    // Only a list that was set up may be deleted; after a failed `init` the storage holds none.
    if (initialized_) DeleteProcThreadAttributeList(list());
  }

  // `handles` must stay alive and unchanged until the child has been created.
  bool init(const std::vector<HANDLE>& handles) {
    SIZE_T size = 0;
    // This first call is meant to fail: with no buffer it only reports in `size` how many bytes a
    // list with one attribute takes. The result that counts is that of the second call.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<unsigned char[]>(size);
    if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) return false;
    // Set before the update below, so that the destructor deletes the list even when naming the
    // handles fails.
    initialized_ = true;
    // The list keeps the pointer to the array rather than a copy, and takes its length in bytes:
    // three handles are 24 bytes in a 64-bit build.
    return UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     const_cast<HANDLE*>(handles.data()),
                                     handles.size() * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  bool initialized_ = false;
};

// The environment block CreateProcessW takes with CREATE_UNICODE_ENVIRONMENT: each entry
// ended by a NUL, the whole ended by one more.
std::wstring environmentBlock(const std::vector<std::string>& env) {
  std::wstring block;
  for (const std::string& entry : env) {
    if (entry.empty()) continue;  // an empty entry would end the block early
    block += widen(entry);
    block += L'\0';
  }
  // An empty environment still needs two NULs. {"A=1", "B=2"} becomes A=1 NUL B=2 NUL NUL, while
  // no entries give NUL NUL.
  if (block.empty()) block += L'\0';
  block += L'\0';
  return block;
}

UniqueHandle openNullDevice() {
  // TRUE makes the handle inheritable, which every handle named in the list must be. It is opened
  // for reading and writing because it can serve as input and output at once.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return UniqueHandle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

Result<CreatedChild> createChild(const Command& command, HANDLE output, bool suspended,
                                 HANDLE extra) {
  if (command.argv.empty()) return Error("fork/exec: no program given");
  const std::string& program = command.argv[0];
  auto fail = [&](DWORD code) { return systemError("fork/exec " + program, code); };

  UniqueHandle nullDevice = openNullDevice();
  if (!nullDevice.valid()) return fail(GetLastError());
  UniqueHandle outputCopy;
  if (output != nullptr && output != INVALID_HANDLE_VALUE) {
    HANDLE copy = nullptr;
    // The duplicate is inheritable and has the same access; the caller's own handle keeps its
    // flags and stays the caller's to close.
    if (!DuplicateHandle(GetCurrentProcess(), output, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      return fail(GetLastError());
    }
    outputCopy.reset(copy);
  }
  HANDLE out = outputCopy.valid() ? outputCopy.get() : nullDevice.get();
  UniqueHandle extraCopy;
  if (extra != nullptr && extra != INVALID_HANDLE_VALUE) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), extra, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      return fail(GetLastError());
    }
    extraCopy.reset(copy);
  }

  // The null device is entered once even when it also stands in for the output: no `output` and no
  // `extra` give one entry, both give three.
  std::vector<HANDLE> inherited{nullDevice.get()};
  if (out != nullDevice.get()) inherited.push_back(out);
  if (extraCopy.valid()) inherited.push_back(extraCopy.get());
  HandleList handleList;
  if (!handleList.init(inherited)) return fail(GetLastError());

  STARTUPINFOEXW startup{};
  // The size of the extended structure, not of the STARTUPINFOW inside it; together with
  // EXTENDED_STARTUPINFO_PRESENT it makes the system read `lpAttributeList`.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nullDevice.get();
  startup.StartupInfo.hStdOutput = out;
  startup.StartupInfo.hStdError = out;
  startup.lpAttributeList = handleList.list();
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (suspended) flags |= CREATE_SUSPENDED;
  if (command.hidden) {
    startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    flags |= CREATE_NO_WINDOW;
  }

  // Passed as the application name, so the system neither searches PATH nor guesses from the
  // command line where the program's name ends.
  const std::wstring application = widen(program);
  // Not const, because CreateProcessW may write into the command line's buffer.
  std::wstring commandLine = widen(buildWindowsCommandLine(command.argv));
  std::wstring environment = environmentBlock(command.env);
  // When empty, a null pointer is passed below and the child starts in this program's current
  // folder.
  const std::wstring workDir = widen(command.workDir);

  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr,
                      /*bInheritHandles=*/TRUE, flags, environment.data(),
                      workDir.empty() ? nullptr : workDir.c_str(), &startup.StartupInfo, &info)) {
    return fail(GetLastError());
  }
  // Both handles now belong to `child`. After a suspended start the child runs nothing until the
  // caller resumes `thread`.
  CreatedChild child;
  child.process.reset(info.hProcess);
  child.thread.reset(info.hThread);
  child.id = info.dwProcessId;
  return child;
}

}  // namespace kelmot::platform::windows
