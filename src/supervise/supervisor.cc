// Placeholder until the supervisor lands.
#include "supervise/supervisor.h"
namespace kelmot::supervise {
void run(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&) {}
void stopProc(const std::string&) {}
bool IsRegistered(const std::string&) { return false; }
}  // namespace kelmot::supervise
