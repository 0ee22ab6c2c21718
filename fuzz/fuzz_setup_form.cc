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

void Check(bool ok) {
  if (!ok) std::abort();
}

// The regular expressions the patterns stand for, with \s spelled out as the five characters
// it means here. A backtracking engine is fine for the short texts it is given below.
bool ReferenceEmail(std::string_view text) {
  static const std::regex kEmail("^[^@\\t\\n\\f\\r ]+@[^@\\t\\n\\f\\r ]+\\.[^@\\t\\n\\f\\r ]+$");
  return std::regex_match(text.begin(), text.end(), kEmail);
}

bool ReferenceDomain(std::string_view text) {
  static const std::regex kDomain(
      "^[a-z0-9]([a-z0-9-]*[a-z0-9])?(\\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+$");
  return std::regex_match(text.begin(), text.end(), kDomain);
}

constexpr std::size_t kReferenceLength = 64;

void CheckPatterns(std::string_view text) {
  const bool email = kelmot::console::MatchesEmailPattern(text);
  const bool domain = kelmot::console::MatchesDomainPattern(text);
  if (text.size() <= kReferenceLength) {
    Check(email == ReferenceEmail(text));
    Check(domain == ReferenceDomain(text));
  }
}

bool IsAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool Trimmed(const std::string& text) {
  return text.empty() || (!IsAsciiSpace(text.front()) && !IsAsciiSpace(text.back()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckPatterns(input);

  const Json body = kelmot::console::DecodeBody(input.substr(0, kelmot::console::kBodyLimit));
  Check(body.is_object());
  const kelmot::console::SetupForm form = kelmot::console::ReadSetupForm(body);

  Check(Trimmed(form.name) && Trimmed(form.email) && Trimmed(form.mode));
  for (char c : form.email) Check(!(c >= 'A' && c <= 'Z'));
  for (char c : form.domain) Check(!(c >= 'A' && c <= 'Z'));
  auto password = body.find("password");
  if (password != body.end() && password->is_string()) {
    Check(form.password == password->get<std::string>());
  }
  auto reports = body.find("reports");
  Check(form.reports == !(reports != body.end() && *reports == false));

  CheckPatterns(form.email);
  CheckPatterns(form.domain);

  if (kelmot::console::CheckSetupForm(form)) {
    Check(!form.name.empty());
    Check(kelmot::console::MatchesEmailPattern(form.email));
    Check(form.password.size() >= 8);
    if (form.mode == "domain") Check(kelmot::console::MatchesDomainPattern(form.domain));
  }
  return 0;
}
