// Placeholder until the box launcher lands.
#include "supervise/box.h"
namespace kelmot::supervise {
Status startBox() { return Error(kBoxDidNotStart); }
}  // namespace kelmot::supervise
