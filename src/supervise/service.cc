// Placeholder until the service lands.
#include "supervise/service.h"
namespace kelmot::supervise {
std::string problem;
Status startAll() { return Error("Starting the service isn't built yet."); }
void stopAll() {}
void setProblem(const std::string&) {}
}  // namespace kelmot::supervise
