// Placeholder until the front proxy launcher lands.
#include "supervise/caddy.h"
namespace kelmot::supervise {
std::string CaddyfileText(const app::config&, const app::ProcessValues&) { return {}; }
Status writeCaddyfile() { return Error("The front proxy isn't built yet."); }
Status startCaddy() { return Error("The front proxy isn't built yet."); }
}  // namespace kelmot::supervise
