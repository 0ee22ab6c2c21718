// The end of a process that met an exception nobody caught: one line for the program log,
// then exit status 1, with no dialog and no core dump in between. Shared by the platforms'
// prepareProcess.
#pragma once

#include <string>
#include <string_view>

namespace kelmot::platform {

// The line written when `std::terminate` runs: it names the exception's type, never its
// message, which may quote a request or a file.
std::string lastWordsLine();

// Makes `lastWords` receive lastWordsLine() when std::terminate runs, after which the process
// ends with exit status 1. Call once, before other threads exist.
void installLastWords(void (*lastWords)(std::string_view line));

}  // namespace kelmot::platform
