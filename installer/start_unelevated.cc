// Starts a program as the signed-in user, never with the installer's elevated rights:
//
//   start-unelevated.exe PROGRAM [ARGUMENT...]
//
// The installer runs elevated, and what it starts directly inherits its token. Kelmot Server
// must not: its data folder, its sign-in entry and every file it writes belong to the user,
// and an elevated copy would make them the administrators'. So this helper, run by the
// installer from its own temporary folder, asks for the start in one of these two ways, and
// never in any other:
//
// 1. When it is not elevated itself (UAC turned off, say), it starts the program directly: its
//    token is then the user's own.
// 2. It asks the desktop's shell, which runs as the signed-in user without elevation, to start
//    the program (IShellDispatch2::ShellExecute of the desktop's folder view). This is the
//    form Windows' shell team recommends; it also serves an installer started with another
//    account's administrator password, since the shell belongs to the person at the desktop.
//
// There is no third way. The unelevated token linked to an elevated one belongs to whoever
// typed the administrator's password, who may be a parent helping at a child's desk: the
// program would then run as the parent. Where no shell answers, the start fails, and the
// installer tells the person to start the program from the Start menu.
//
// Exit status: 0 when the start was asked for (the way taken on the standard output), 1 when
// it failed (the reason on the standard error stream), 2 on a wrong command line. The program
// runs in its own folder.
#include <windows.h>
// The shell's automation interfaces; <windows.h> must come first.
#include <exdisp.h>
#include <shellapi.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace {

using kelmot::platform::buildWindowsCommandLine;
using kelmot::platform::windows::narrow;
using kelmot::platform::windows::UniqueHandle;
using kelmot::platform::windows::widen;

// A COM interface pointer released when it goes.
template <typename T>
class Com {
 public:
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_) p_->Release();
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** out() { return &p_; }
  void** outVoid() { return reinterpret_cast<void**>(&p_); }

 private:
  T* p_ = nullptr;
};

// A VARIANT cleared when it goes; a BSTR put into it is freed with it.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  explicit Variant(const std::wstring& text) : Variant() {
    v_.vt = VT_BSTR;
    v_.bstrVal = SysAllocString(text.c_str());
  }
  explicit Variant(long number) : Variant() {
    v_.vt = VT_I4;
    v_.lVal = number;
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&v_); }
  VARIANT* get() { return &v_; }
  VARIANT& operator*() { return v_; }

 private:
  VARIANT v_;
};

std::wstring folderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool isElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  UniqueHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  // When the system will not say, the token counts as elevated: the direct start is then
  // never taken.
  return !GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) ||
         elevation.TokenIsElevated != 0;
}

// Starts the command line with this process's own token; no handle is inherited.
bool createProcess(const std::wstring& program, const std::wstring& commandLine,
                   const std::wstring& folder) {
  std::wstring line = commandLine;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
    return false;
  }
  UniqueHandle thread(info.hThread);
  UniqueHandle process(info.hProcess);
  return true;
}

// The desktop's shell starts the program: its token is the signed-in user's, unelevated.
HRESULT startThroughShell(const std::wstring& program, const std::wstring& args,
                          const std::wstring& folder) {
  Com<IShellWindows> windows;
  HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                windows.outVoid());
  if (FAILED(hr)) return hr;
  Variant desktop(static_cast<long>(CSIDL_DESKTOP));
  Variant empty;
  long hwnd = 0;
  Com<IDispatch> found;
  hr = windows->FindWindowSW(desktop.get(), empty.get(), SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH,
                             found.out());
  if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
  Com<IServiceProvider> services;
  if (FAILED(hr = found->QueryInterface(IID_IServiceProvider, services.outVoid()))) return hr;
  Com<IShellBrowser> browser;
  hr = services->QueryService(SID_STopLevelBrowser, IID_IShellBrowser, browser.outVoid());
  if (FAILED(hr)) return hr;
  Com<IShellView> view;
  if (FAILED(hr = browser->QueryActiveShellView(view.out()))) return hr;
  Com<IDispatch> background;
  hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.outVoid());
  if (FAILED(hr)) return hr;
  Com<IShellFolderViewDual> folderView;
  hr = background->QueryInterface(IID_IShellFolderViewDual, folderView.outVoid());
  if (FAILED(hr)) return hr;
  Com<IDispatch> application;
  if (FAILED(hr = folderView->get_Application(application.out()))) return hr;
  Com<IShellDispatch2> shell;
  hr = application->QueryInterface(IID_IShellDispatch2, shell.outVoid());
  if (FAILED(hr)) return hr;

  Variant file(program);
  Variant vArgs(args);
  Variant vFolder(folder);
  Variant vVerb(std::wstring(L"open"));
  Variant vShow(static_cast<long>(SW_SHOWNORMAL));
  hr = shell->ShellExecute((*file).bstrVal, *vArgs, *vFolder, *vVerb, *vShow);
  return hr;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) {
    std::fputs("usage: start-unelevated PROGRAM [ARGUMENT...]\n", stderr);
    return 2;
  }
  const std::wstring program = argv[1];
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  const std::wstring folder = folderOf(program);
  // Quoted as the C runtime reads it back, by the rule the program itself starts its
  // children with.
  const std::wstring argLine = widen(buildWindowsCommandLine(args));
  std::vector<std::string> whole{narrow(program)};
  whole.insert(whole.end(), args.begin(), args.end());
  const std::wstring commandLine = widen(buildWindowsCommandLine(whole));

  if (!isElevated()) {
    if (createProcess(program, commandLine, folder)) {
      std::puts("start-unelevated: started with this account's own unelevated rights");
      return 0;
    }
    std::fprintf(stderr, "start-unelevated: the program did not start (error %lu)\n",
                 GetLastError());
    return 1;
  }

  HRESULT shell = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (SUCCEEDED(shell)) {
    shell = startThroughShell(program, argLine, folder);
    CoUninitialize();
    if (SUCCEEDED(shell)) {
      std::puts("start-unelevated: started by the desktop's shell");
      return 0;
    }
  }
  std::fprintf(stderr,
               "start-unelevated: the desktop's shell did not start the program (0x%08lx); "
               "it is not started with this installer's rights\n",
               static_cast<unsigned long>(shell));
  return 1;
}
