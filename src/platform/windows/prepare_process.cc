// A background program that nobody watches must never stop at a message box: until someone
// clicks it, the process keeps the console port, and the next start at sign-in takes itself
// for a second copy.
#include <stdlib.h>
#include <windows.h>

#include "platform/last_words.h"
#include "platform/prepare_process.h"

namespace kelmot::platform {

void prepareProcess(void (*lastWords)(std::string_view line)) {
  // Children inherit the mode, so a python.exe that cannot load a DLL fails quietly too
  // instead of showing "System Error" from a hidden process at every restart.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);

  // abort() in a windowed program would show its message in a box; standard error has no
  // box. The system's msvcrt.dll has no _set_abort_behavior, later runtimes do: where it
  // exists it also turns off the fault report.
  _set_error_mode(_OUT_TO_STDERR);
  using SetAbortBehavior = unsigned int(__cdecl*)(unsigned int flags, unsigned int mask);
  if (HMODULE crt = GetModuleHandleW(L"msvcrt.dll")) {
    if (auto set = reinterpret_cast<SetAbortBehavior>(
            reinterpret_cast<void*>(GetProcAddress(crt, "_set_abort_behavior")))) {
      set(0, _WRITE_ABORT_MSG | _CALL_REPORTFAULT);
    }
  }

  // A DLL loaded at run time (a Winsock provider, for instance) comes from System32, never
  // from the application folder or the current folder.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);

  installLastWords(lastWords);
}

}  // namespace kelmot::platform
