#include "platform/code_page.h"

namespace kelmot::platform {

std::string systemProgramText(std::string_view bytes) { return std::string(bytes); }

}  // namespace kelmot::platform
