/*
 * Turns the JSON body of a setup request into a SetupForm and decides whether its fields are
 * acceptable. The caller runs readSetupForm first, which never refuses anything: a missing or
 * wrongly typed field becomes empty text, a default or, for the password, rendered text.
 * checkSetupForm then judges the result and relies on the trimming and lowercasing already done.
 * Nothing is kept between calls.
 */
#include "console/setup_form.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/unicode_space.h"
#include "console/page.h"
#include "console/patterns.h"
#include "console/unicode_text.h"

namespace kelmot::console {
namespace {

// The pointer leads into `body`, so it is good only while `body` lives unchanged. An absent key
// gives nullptr, but a key present with the value null gives a pointer to that null.
const Json* member(const Json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

std::string stringOrEmpty(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The shortest text that reads back as `v`, in the general form people expect from a number:
// plain up to six digits before the point, scientific outside 0.0001 <= |v| < 1e6.
std::string numberText(double v) {
  // NaN and the infinities have no digits or exponent to split, so they must leave before the
  // parsing below.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  // buf holds [-]d[.ddd]e[+-]xx: split it into sign, digits and the decimal exponent.
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  std::string sign;
  if (s.front() == '-') {
    sign = "-";
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // `exp` is the power of ten of the first digit. 12345678 arrives as 1.2345678e+07, so exp is 7
  // and the text stays scientific, with an exponent of at least two digits.
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    std::string mag = std::to_string(std::abs(exp));
    if (mag.size() < 2) mag = "0" + mag;
    return out + mag;
  }
  // For 0.0012, digits is "12" and exp is -3, so two zeros go between the point and the digits.
  if (exp < 0) return sign + "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
  const auto whole = static_cast<std::size_t>(exp) + 1;
  // 1500 has digits "15" and exp 3, so whole is 4 and two zeros are appended; 1234.5 has five
  // digits and is split after the fourth.
  if (digits.size() <= whole) return sign + digits + std::string(whole - digits.size(), '0');
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

}  // namespace

std::string valueText(const Json* root) {
  // Walked with a stack of its own rather than by recursion: a body of lists nested tens of
  // thousands deep still fits the body limit, and must not exhaust the connection's stack.
  struct Item {
    const Json* value;  // rendered when `literal` is empty
    std::string literal;
  };
  std::string out;
  std::vector<Item> todo;
  todo.push_back({root, {}});
  while (!todo.empty()) {
    // Taken out before the pop, since the pushes below may reallocate the vector.
    Item item = std::move(todo.back());
    todo.pop_back();
    if (!item.literal.empty()) {
      out += item.literal;
      continue;
    }
    const Json* value = item.value;
    if (value == nullptr || value->is_null()) {
      out += "<nil>";
    } else if (value->is_string()) {
      out += value->get_ref<const std::string&>();
    } else if (value->is_boolean()) {
      out += value->get<bool>() ? "true" : "false";
    } else if (value->is_number()) {
      out += numberText(value->get<double>());
    } else if (value->is_array()) {
      out += '[';
      // The stack is last in, first out, so everything is pushed backwards, the closing bracket
      // first. [1,2] pushes "]", 2, a space, 1 and comes out as "[1 2]".
      todo.push_back({nullptr, "]"});
      for (std::size_t i = value->size(); i-- > 0;) {
        todo.push_back({&(*value)[i], {}});
        if (i > 0) todo.push_back({nullptr, " "});
      }
    } else {
      // Objects: members in key order, whatever order they came in.
      std::map<std::string, const Json*> sorted;
      for (auto it = value->begin(); it != value->end(); ++it) sorted[it.key()] = &it.value();
      out += "map[";
      todo.push_back({nullptr, "]"});
      std::size_t i = sorted.size();
      for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
        --i;
        todo.push_back({it->second, {}});
        todo.push_back({nullptr, it->first + ":"});
        if (i > 0) todo.push_back({nullptr, " "});
      }
    }
  }
  return out;
}

std::string normaliseWebAddress(std::string_view address) {
  constexpr std::string_view kHttps = "https://";
  constexpr std::string_view kHttp = "http://";
  if (address.substr(0, kHttps.size()) == kHttps) address.remove_prefix(kHttps.size());
  if (address.substr(0, kHttp.size()) == kHttp) address.remove_prefix(kHttp.size());
  if (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

SetupForm readSetupForm(const Json& body) {
  SetupForm form;
  form.name = base::trimUnicodeSpace(stringOrEmpty(member(body, "name")));
  form.email = toLower(base::trimUnicodeSpace(stringOrEmpty(member(body, "email"))));
  // The password is neither trimmed nor lowercased. A missing one becomes "<nil>", whose five
  // bytes fail the minimum of eight in checkSetupForm.
  form.password = valueText(member(body, "password"));
  form.mode = base::trimUnicodeSpace(stringOrEmpty(member(body, "mode")));
  form.domain =
      normaliseWebAddress(toLower(base::trimUnicodeSpace(stringOrEmpty(member(body, "domain")))));
  const Json* reports = member(body, "reports");
  // Only a JSON false turns reports off; a missing value or the text "false" leaves them on.
  form.reports = reports != nullptr && reports->is_boolean() ? reports->get<bool>() : true;
  return form;
}

std::string webAddressHint() {
  return std::string("Type the web address like ") + kExampleWebAddress + ".";
}

Status checkSetupForm(const SetupForm& form) {
  if (form.name.empty()) return Error(kTypeYourName);
  if (!matchesEmailPattern(form.email)) return Error(kEmailLooksWrong);
  if (form.password.size() < 8) return Error(kPasswordTooShort);
  // The domain matters only in this mode; for any other, setupEndpoint switches to "home" and
  // clears it.
  if (form.mode == "domain" && !matchesDomainPattern(form.domain)) return Error(webAddressHint());
  return ok();
}

}  // namespace kelmot::console
