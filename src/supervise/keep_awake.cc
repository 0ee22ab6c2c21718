// Placeholder until keep-awake lands.
#include "supervise/keep_awake.h"
namespace kelmot::supervise {
void StartAwakeWorker() {}
void keepAwake(bool) {}
}  // namespace kelmot::supervise
