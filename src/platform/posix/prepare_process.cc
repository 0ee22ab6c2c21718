// Linux shows no dialogs: only the end on an uncaught exception needs setting up.
#include "platform/last_words.h"
#include "platform/platform.h"

namespace kelmot::platform {

void prepareProcess(void (*lastWords)(std::string_view line)) { installLastWords(lastWords); }

}  // namespace kelmot::platform
