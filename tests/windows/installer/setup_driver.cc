// Walks Kelmot Server Setup's pages as a person would, for the installer test under Wine, and
// reports what its finish page offers when Windows must restart:
//
//   setup-driver.exe SECONDS
//
// Waits for Setup's window, presses Next on its welcome page, waits for the finish page, and
// there reads the two choices "Reboot now" and "I want to manually reboot later". It prints
// "finish page: restart later is chosen" or "finish page: restart now is chosen" (or "finish
// page: no restart offered"), makes sure that later is chosen, so that the test never
// restarts anything, and presses Finish. Exit status: 0 when later was the choice Setup made
// itself, 1 otherwise, 2 when Setup's finish page did not come within SECONDS.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kNextButton = 1;  // Setup's Next, Install and Finish button

// The finish page's controls: the two restart choices, or the box that starts the program
// when no restart is needed.
struct Choices {
  HWND now = nullptr;
  HWND later = nullptr;
  HWND start = nullptr;
};

std::wstring textOf(HWND window) {
  wchar_t text[256] = {};
  GetWindowTextW(window, text, 256);
  return text;
}

BOOL CALLBACK findChoice(HWND child, LPARAM found) {
  auto* choices = reinterpret_cast<Choices*>(found);
  const std::wstring text = textOf(child);
  if (text == L"Reboot now") choices->now = child;
  if (text == L"I want to manually reboot later") choices->later = child;
  if (text == L"Start Kelmot Server") choices->start = child;
  return TRUE;
}

// Setup's window: a dialog whose title begins with "Kelmot Server Setup" (the pages after the
// first add to it).
BOOL CALLBACK findSetup(HWND window, LPARAM found) {
  wchar_t kind[16] = {};
  GetClassNameW(window, kind, 16);
  if (std::wstring(kind) == L"#32770" && textOf(window).rfind(L"Kelmot Server Setup", 0) == 0) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

void press(HWND setup) {
  PostMessageW(setup, WM_COMMAND, MAKEWPARAM(kNextButton, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(setup, kNextButton)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: setup-driver SECONDS\n", stderr);
    return 3;
  }
  const ULONGLONG deadline = GetTickCount64() + std::strtoul(argv[1], nullptr, 10) * 1000;
  bool pressed = false;
  while (GetTickCount64() < deadline) {
    Sleep(100);
    HWND setup = nullptr;
    EnumWindows(findSetup, reinterpret_cast<LPARAM>(&setup));
    if (setup == nullptr) continue;
    HWND next = GetDlgItem(setup, kNextButton);
    if (next == nullptr || !IsWindowEnabled(next) || !IsWindowVisible(next)) continue;
    const std::wstring label = textOf(next);
    if (label != L"&Finish") {
      // Only the welcome page waits for Next; the page of the install itself moves on to
      // the finish page by itself, and a press there could land on the finish page instead.
      if (!pressed) {
        pressed = true;
        press(setup);
      }
      continue;
    }
    Choices choices;
    EnumChildWindows(setup, findChoice, reinterpret_cast<LPARAM>(&choices));
    // The button is named Finish a moment before the page's own controls are made.
    if (choices.start == nullptr && (choices.now == nullptr || choices.later == nullptr)) {
      continue;
    }
    if (choices.now == nullptr || choices.later == nullptr) {
      std::puts("finish page: no restart offered");
      press(setup);
      return 1;
    }
    const bool later = SendMessageW(choices.later, BM_GETCHECK, 0, 0) == BST_CHECKED &&
                       SendMessageW(choices.now, BM_GETCHECK, 0, 0) != BST_CHECKED;
    std::puts(later ? "finish page: restart later is chosen"
                    : "finish page: restart now is chosen");
    std::fflush(stdout);
    SendMessageW(choices.now, BM_SETCHECK, BST_UNCHECKED, 0);
    SendMessageW(choices.later, BM_SETCHECK, BST_CHECKED, 0);
    press(setup);
    return later ? 0 : 1;
  }
  std::puts("finish page: Setup's finish page did not come");
  return 2;
}
