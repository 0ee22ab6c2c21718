// The limit on open files on Windows, which has none to raise.
#include "platform/open_files.h"

namespace kelmot::platform {

// Sockets are handles on Windows, limited only by memory; the C runtime's descriptor table
// plays no part in them.
void raiseOpenFileLimit() {}

}  // namespace kelmot::platform
