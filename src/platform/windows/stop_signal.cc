// The stop from outside on Windows. A windowed program receives no signals: the installer, the
// uninstaller, the Restart Manager and the end of a session ask it to end through its
// top-level windows. The program has none that anyone sees, so it keeps one hidden window of
// a fixed class for that alone, on a thread of its own with its own message loop, so that the
// request is heard whatever the program's other threads are doing. Window messages do not
// cross sessions, so only the user's own session can stop this copy this way.
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "base/event.h"
#include "platform/process.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {
namespace {

// What the window procedure needs; made once and kept for the life of the process, as the
// window is.
struct StopWindow {
  std::function<void()> stop;
  // The stop runs once, whichever message asks first.
  std::atomic<bool> asked{false};
};

void runStop(StopWindow& window) {
  if (!window.asked.exchange(true)) window.stop();
}

LRESULT CALLBACK stopWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  auto* window = reinterpret_cast<StopWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_CLOSE:
      // Not DefWindowProc's DestroyWindow: the stop ends the whole process.
      if (window) runStop(*window);
      return 0;
    case WM_QUERYENDSESSION:
      // Nothing to save: the settings are written at each change.
      return TRUE;
    case WM_ENDSESSION:
      // FALSE: the end of the session was called off, and the program runs on.
      if (wParam && window) runStop(*window);
      return 0;
    default: return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

}  // namespace

void onStopSignal(std::function<void()> stop) {
  auto* window = new StopWindow{std::move(stop)};
  // Shared, so that the thread may still be leaving set() when this function has returned.
  auto ready = std::make_shared<Event>();
  // The thread lives as long as the process, which the stop ends; nobody joins it.
  std::thread([window, ready] {
    const std::wstring className = windows::widen(kStopWindowClass);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = stopWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = className.c_str();
    const bool registered = RegisterClassExW(&windowClass) != 0;
    // Never shown (no WS_VISIBLE), and a tool window besides, so that no taskbar button or
    // Alt-Tab entry could ever appear for it. A top-level window rather than a message-only
    // one: only top-level windows hear about the end of a session and are found by class.
    HWND hwnd = registered ? CreateWindowExW(WS_EX_TOOLWINDOW, className.c_str(), L"Kelmot Server",
                                             WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                             windowClass.hInstance, window)
                           : nullptr;
    ready->set();
    // Without its window the program still runs; it can then be stopped only from its
    // console.
    if (hwnd == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }).detach();
  // The window exists before the caller goes on, so that a stop asked for at any later moment
  // is heard.
  ready->wait();
}

}  // namespace kelmot::platform
