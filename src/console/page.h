// The console page: the resource ui.html prepared once as a template and rendered for "/".
// The template knows two values, each escaped for the place where it stands:
//
//   <span class="version">{{Version}}</span>   -- HTML text (or a quoted attribute value)
//   const T = "{{Token}}";                      -- the inside of a quoted string in a script
//
// Any other "{{...}}", an unclosed "{{", or one of the two names in a place it cannot be
// escaped for, makes preparation fail, so a faulty page never reaches the browser.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "console/http.h"

namespace kelmot::console {

// The example web address that the page shows and the setup's message names. It is written
// once, in ui.html's script (const EXAMPLE_WEB_ADDRESS = "..."), from which the build takes it.
inline constexpr char kExampleWebAddress[] = KELMOT_EXAMPLE_WEB_ADDRESS;

// The values the page is rendered with.
struct PageValues {
  std::string token;
  std::string version;
};

class PageTemplate {
 public:
  // Prepares `text`; `name` only labels the error ("template: ui.html:12: ...").
  static Result<PageTemplate> prepare(std::string_view name, std::string_view text);

  // The page with the values filled in. Safe to call from several threads at once.
  std::string render(const PageValues& values) const;

 private:
  enum class Slot { kNone, kVersionHtml, kTokenScriptString };
  struct Piece {
    std::string text;         // literal text before the slot
    Slot slot = Slot::kNone;  // what follows it
  };
  explicit PageTemplate(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}
  std::vector<Piece> pieces_;
};

// `text` escaped as HTML text or a quoted attribute value.
std::string escapeHtml(std::string_view text);

// `text` escaped as the inside of a JavaScript string literal (either quote) in a script.
std::string escapeScriptString(std::string_view text);

// The handler of the page: for the path "/" exactly (any method, the body unread) the rendered
// page with 200, Content-Type "text/html; charset=utf-8", a Content-Security-Policy that keeps
// the page to its own inline script and style and its own origin, and X-Content-Type-Options
// "nosniff"; for every other path the plain-text error "404 page not found" with 404.
Handler servePage(std::shared_ptr<const PageTemplate> page, PageValues values);

// The page's Content-Security-Policy, written only here: sent as the header of every page
// answer (a meta tag could not carry frame-ancestors, so the page holds no copy).
inline constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace kelmot::console
