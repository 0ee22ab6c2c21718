// Linux shows no dialogs: the end on an uncaught exception needs setting up, a write to a pipe
// or socket whose reader has gone must fail with EPIPE rather than end the program, and what
// the children leave behind must stay within reach.
#include <signal.h>
#include <sys/prctl.h>

#include "platform/last_words.h"
#include "platform/prepare_process.h"

namespace kelmot::platform {

void prepareProcess(void (*lastWords)(std::string_view line)) {
  installLastWords(lastWords);
  // A console connection closed by the browser, a child that ended before it was released:
  // each is an error value where it happens, never the program's end. Children get the
  // default back before their program runs (posix/spawn.cc).
  signal(SIGPIPE, SIG_IGN);
  // What a child leaves when its parent ends becomes ours (endAdoptedProcesses), not the
  // system's: a worker in a session of its own would otherwise outlive the service.
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

}  // namespace kelmot::platform
