// What system programs print on Linux: UTF-8 already, since they print in the locale's
// encoding, so it is passed on as it is.
#include "platform/code_page.h"

namespace kelmot::platform {

std::string systemProgramText(std::string_view bytes) { return std::string(bytes); }

}  // namespace kelmot::platform
