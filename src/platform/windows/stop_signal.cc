// The stop from outside on Windows. A windowed program receives no signals: the installer, the
// uninstaller, the Restart Manager and the end of a session ask it to end through its
// top-level windows. The program has none that anyone sees, so it keeps one hidden window of
// a fixed class for that alone, on a thread of its own with its own message loop, so that the
// request is heard whatever the program's other threads are doing. Window messages do not
// cross sessions, so only the user's own session can stop this copy this way.
#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/event.h"
#include "platform/stop_signal.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {
namespace {

// Owns the window's thread. The thread usually ends the process itself (`stop` does); when
// the process ends otherwise (a second copy's return from main, a test), the owner ends its
// message loop and joins it, and nothing is stopped.
class StopWindowThread {
 public:
  static StopWindowThread& instance() {
    static StopWindowThread owner;
    return owner;
  }

  // Called once. Returns when the window exists, or when it could not be made.
  void start(std::function<void()> stop) {
    stop_ = std::move(stop);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // Without the window the program can still be stopped from its console.
      return;
    }
    ready_.wait();
  }

  ~StopWindowThread() {
    if (!thread_.joinable()) return;
    // The thread has its message queue by now: it made (or tried to make) the window before
    // start() returned. WM_QUIT ends its loop; a thread without a window has returned.
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    thread_.join();
  }

  StopWindowThread(const StopWindowThread&) = delete;
  StopWindowThread& operator=(const StopWindowThread&) = delete;

 private:
  StopWindowThread() = default;

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      return DefWindowProcW(hwnd, message, wParam, lParam);
    }
    auto* owner = reinterpret_cast<StopWindowThread*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (message) {
      case WM_CLOSE:
        // Not DefWindowProc's DestroyWindow: the stop ends the whole process.
        if (owner) owner->runStop();
        return 0;
      case WM_QUERYENDSESSION:
        // Nothing to save: the settings are written at each change.
        return TRUE;
      case WM_ENDSESSION:
        // FALSE: the end of the session was called off, and the program runs on.
        if (wParam && owner) owner->runStop();
        return 0;
      default: return DefWindowProcW(hwnd, message, wParam, lParam);
    }
  }

  // The stop runs once, whichever message asks first.
  void runStop() {
    if (!asked_.exchange(true)) stop_();
  }

  void run() {
    const std::wstring className = windows::widen(kStopWindowClass);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = className.c_str();
    const bool registered = RegisterClassExW(&windowClass) != 0;
    // Never shown (no WS_VISIBLE), and a tool window besides, so that no taskbar button or
    // Alt-Tab entry could ever appear for it. A top-level window rather than a message-only
    // one: only top-level windows hear about the end of a session and are found by class.
    HWND hwnd = registered ? CreateWindowExW(WS_EX_TOOLWINDOW, className.c_str(), L"Kelmot Server",
                                             WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                             windowClass.hInstance, this)
                           : nullptr;
    threadId_ = GetCurrentThreadId();
    ready_.set();
    // Without its window the program still runs; it can then be stopped only from its
    // console.
    if (hwnd == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    DestroyWindow(hwnd);
  }

  // Written by start() before the thread exists; read by the thread.
  std::function<void()> stop_;
  std::atomic<bool> asked_{false};
  Event ready_;
  // The window's thread, for WM_QUIT; written by it before ready_ is set.
  DWORD threadId_ = 0;
  // Made once by start(); joined by the destructor.
  std::thread thread_;
};

}  // namespace

void onStopSignal(std::function<void()> stop) {
  StopWindowThread::instance().start(std::move(stop));
}

}  // namespace kelmot::platform
