// The setup form on arbitrary request bodies: the body is decoded as the console decodes it,
// read into the form and checked. The form's texts must keep their promises (trimmed,
// lower-cased), a form that passes the checks must really hold a name, an email, a long
// enough password and, in mode "domain", a web address; and the two one-pass patterns must
// agree with the regular expressions they stand for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <string_view>

#include "console/json_endpoint.h"
#include "console/patterns.h"
#include "console/setup_form.h"

namespace {

using kelmot::console::Json;

void check(bool ok) {
  if (!ok) std::abort();
}

// The regular expressions the patterns stand for, with \s spelled out as the five characters
// it means here. A backtracking engine is fine for the short texts it is given below.
bool referenceEmail(std::string_view text) {
  static const std::regex kEmail("^[^@\\t\\n\\f\\r ]+@[^@\\t\\n\\f\\r ]+\\.[^@\\t\\n\\f\\r ]+$");
  return std::regex_match(text.begin(), text.end(), kEmail);
}

bool referenceDomain(std::string_view text) {
  static const std::regex kDomain(
      "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$");
  return std::regex_match(text.begin(), text.end(), kDomain);
}

constexpr std::size_t kReferenceLength = 64;

void checkPatterns(std::string_view text) {
  const bool email = kelmot::console::matchesEmailPattern(text);
  const bool domain = kelmot::console::matchesDomainPattern(text);
  if (text.size() <= kReferenceLength) {
    check(email == referenceEmail(text));
    check(domain == referenceDomain(text));
  }
}

bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool trimmed(const std::string& text) {
  return text.empty() || (!isAsciiSpace(text.front()) && !isAsciiSpace(text.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkPatterns(input);

  const Json body = kelmot::console::decodeBody(input.substr(0, kelmot::console::kBodyLimit));
  check(body.is_object());
  const kelmot::console::SetupForm form = kelmot::console::readSetupForm(body);

  check(trimmed(form.name) && trimmed(form.email) && trimmed(form.mode));
  for (char c : form.email) check(!(c >= 'A' && c <= 'Z'));
  for (char c : form.domain) check(!(c >= 'A' && c <= 'Z'));
  auto password = body.find("password");
  if (password != body.end() && password->is_string()) {
    check(form.password == password->get<std::string>());
  }
  auto reports = body.find("reports");
  check(form.reports == !(reports != body.end() && *reports == false));

  checkPatterns(form.email);
  checkPatterns(form.domain);

  if (kelmot::console::checkSetupForm(form)) {
    check(!form.name.empty());
    check(kelmot::console::matchesEmailPattern(form.email));
    check(form.password.size() >= 8);
    if (form.mode == "domain") check(kelmot::console::matchesDomainPattern(form.domain));
  }
  return 0;
}
