// Starts a program as the signed-in user, never with the installer's elevated rights:
//
//   start-unelevated.exe PROGRAM [ARGUMENT...]
//
// The installer runs elevated, and what it starts directly inherits its token. Kelmot Server
// must not: its data folder, its sign-in entry and every file it writes belong to the user,
// and an elevated copy would make them the administrators'. So this helper, run by the
// installer from its own temporary folder, asks for the start in one of these ways, in order,
// and never in any other:
//
// 1. When it is not elevated itself (UAC turned off, say), it starts the program directly: its
//    token is then the user's own.
// 2. It asks the desktop's shell, which runs as the signed-in user without elevation, to start
//    the program (IShellDispatch2::ShellExecute of the desktop's folder view). This is the
//    form Windows' shell team recommends; it also serves an installer started with another
//    account's administrator password, since the shell belongs to the user at the desktop.
// 3. Where no shell answers (a system without Explorer), it starts the program with the
//    unelevated token linked to its own, which Windows hands out as a usable token only where
//    that is allowed; otherwise this fails too.
//
// Exit status: 0 when the start was asked for (the way taken on the standard output), 1 when
// every way failed (the reasons on the standard error stream), 2 on a wrong command line. The
// program runs in its own folder.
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

namespace {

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

// One argument quoted as the C runtime reads it back: blanks, tabs and quotes inside quotes,
// backslashes before a quote doubled.
std::wstring quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  return out + L"\"";
}

std::wstring joinArguments(const std::vector<std::wstring>& args) {
  std::wstring line;
  for (const auto& arg : args) line += (line.empty() ? L"" : L" ") + quote(arg);
  return line;
}

std::wstring folderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool isElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return true;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL known =
      GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  // When the system will not say, the token counts as elevated: the direct start is then
  // never taken.
  return !known || elevation.TokenIsElevated != 0;
}

// Starts the command line with `token` (nullptr: this process's own); no handle is inherited.
bool createProcess(HANDLE token, const std::wstring& program, const std::wstring& commandLine,
                   const std::wstring& folder) {
  std::wstring line = commandLine;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  const BOOL started =
      token ? CreateProcessAsUserW(token, program.c_str(), line.data(), nullptr, nullptr, FALSE,
                                   CREATE_UNICODE_ENVIRONMENT, nullptr,
                                   folder.empty() ? nullptr : folder.c_str(), &startup, &info)
            : CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             folder.empty() ? nullptr : folder.c_str(), &startup, &info);
  if (!started) return false;
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

// The desktop's shell starts the program: its token is the signed-in user's, unelevated.
HRESULT startThroughShell(const std::wstring& program, const std::wstring& args,
                          const std::wstring& folder) {
  Com<IShellWindows> windows;
  HRESULT hr = CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_LOCAL_SERVER, IID_IShellWindows,
                                windows.outVoid());
  if (FAILED(hr)) return hr;
  VARIANT desktop;
  VariantInit(&desktop);
  desktop.vt = VT_I4;
  desktop.lVal = CSIDL_DESKTOP;
  VARIANT empty;
  VariantInit(&empty);
  long hwnd = 0;
  Com<IDispatch> found;
  hr = windows->FindWindowSW(&desktop, &empty, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, found.out());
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

  BSTR file = SysAllocString(program.c_str());
  VARIANT vArgs, vFolder, vVerb, vShow;
  VariantInit(&vArgs);
  vArgs.vt = VT_BSTR;
  vArgs.bstrVal = SysAllocString(args.c_str());
  VariantInit(&vFolder);
  vFolder.vt = VT_BSTR;
  vFolder.bstrVal = SysAllocString(folder.c_str());
  VariantInit(&vVerb);
  vVerb.vt = VT_BSTR;
  vVerb.bstrVal = SysAllocString(L"open");
  VariantInit(&vShow);
  vShow.vt = VT_I4;
  vShow.lVal = SW_SHOWNORMAL;
  hr = shell->ShellExecute(file, vArgs, vFolder, vVerb, vShow);
  SysFreeString(file);
  VariantClear(&vArgs);
  VariantClear(&vFolder);
  VariantClear(&vVerb);
  return hr;
}

// The unelevated token linked to this process's elevated one, as a primary token; nullptr
// where the system does not hand it out so.
HANDLE linkedToken() {
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return nullptr;
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  const BOOL got = GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size);
  CloseHandle(own);
  if (!got) return nullptr;
  HANDLE primary = nullptr;
  const BOOL made = DuplicateTokenEx(linked.LinkedToken, TOKEN_ALL_ACCESS, nullptr,
                                     SecurityImpersonation, TokenPrimary, &primary);
  CloseHandle(linked.LinkedToken);
  if (!made) return nullptr;
  // Only ever a token without elevation.
  TOKEN_ELEVATION elevation{};
  if (!GetTokenInformation(primary, TokenElevation, &elevation, sizeof elevation, &size) ||
      elevation.TokenIsElevated) {
    CloseHandle(primary);
    return nullptr;
  }
  return primary;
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
  const std::vector<std::wstring> args(argv + 2, argv + argc);
  LocalFree(argv);
  const std::wstring folder = folderOf(program);
  const std::wstring argLine = joinArguments(args);
  const std::wstring commandLine = quote(program) + (argLine.empty() ? L"" : L" " + argLine);

  if (!isElevated()) {
    if (createProcess(nullptr, program, commandLine, folder)) {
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
  if (HANDLE token = linkedToken()) {
    const bool started = createProcess(token, program, commandLine, folder);
    const DWORD error = GetLastError();
    CloseHandle(token);
    if (started) {
      std::puts("start-unelevated: started with the unelevated token linked to this one");
      return 0;
    }
    std::fprintf(stderr,
                 "start-unelevated: no shell (0x%08lx), and the unelevated token "
                 "could not start the program (error %lu)\n",
                 static_cast<unsigned long>(shell), error);
    return 1;
  }
  std::fprintf(stderr, "start-unelevated: no shell to ask (0x%08lx) and no unelevated token\n",
               static_cast<unsigned long>(shell));
  return 1;
}
