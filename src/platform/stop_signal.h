// The stop from outside: the signals of POSIX and, on Windows, the hidden window by which the
// installer, sign-out and shutdown reach the program.
//
// Part of the one door to the operating system: `posix/` and `windows/` implement it, and no
// other folder includes a system header. Unless a contract says otherwise these functions
// may be called from any thread and touch no shared state of the program.
#pragma once

#include <functional>

namespace kelmot::platform {

// POSIX: blocks SIGTERM, SIGINT and SIGHUP in the calling thread (threads started afterwards
// inherit the mask; children get an empty mask and default handling) and starts a thread that
// waits for them and, at the first, runs `stop`, which is expected to end the process. Call it
// first in main, before any other thread exists. SIGCHLD is blocked and taken by the same
// thread, which reaps the children adopted as the child subreaper (Linux).
// Windows: a windowed program receives no such signal; instead a thread of the platform layer
// keeps a hidden top-level window of the class kStopWindowClass (never shown, no taskbar
// button) with its own message loop. WM_CLOSE, and WM_ENDSESSION with wParam TRUE, run `stop`
// on that thread; WM_QUERYENDSESSION is answered TRUE. The installer, the uninstaller, the
// Restart Manager, sign-out and shutdown reach the program so; window messages do not cross
// sessions, so another signed-in account cannot. The window exists when this returns (unless
// the system refused to make it: the program then runs on without it). Call it once, early.
// On both, `stop` runs at most once.
void onStopSignal(std::function<void()> stop);

// The class of the stop window on Windows, by which the installer and the tests find a running
// copy. Fixed for every version, so that a newer installer can stop an older program.
inline constexpr char kStopWindowClass[] = "KelmotServerStopWindow";

}  // namespace kelmot::platform
