// Ends a Windows process from outside, as Task Manager or a crash would, with a chosen exit code:
//
//   end-process.exe PID CODE     (CODE in decimal or 0x-hexadecimal)
//
// Wine's own taskkill ends a process with code 0, which a supervisor cannot tell from a clean
// exit; the end-to-end run uses this to end the family server with a code it can check.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: end-process PID CODE\n");
    return 2;
  }
  const DWORD pid = std::strtoul(argv[1], nullptr, 10);
  const UINT code = std::strtoul(argv[2], nullptr, 0);
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (process == nullptr) {
    std::fprintf(stderr, "end-process: no process %lu (error %lu)\n", pid, GetLastError());
    return 1;
  }
  const BOOL ended = TerminateProcess(process, code);
  const DWORD error = GetLastError();
  CloseHandle(process);
  if (!ended) {
    std::fprintf(stderr, "end-process: cannot end %lu (error %lu)\n", pid, error);
    return 1;
  }
  return 0;
}
