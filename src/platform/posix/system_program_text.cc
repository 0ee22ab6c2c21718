#include "platform/code_page.h"

namespace kelmot::platform {

std::string SystemProgramText(std::string_view bytes) { return std::string(bytes); }

}  // namespace kelmot::platform
