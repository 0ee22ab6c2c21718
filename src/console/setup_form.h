// The setup form as the endpoint reads it: six members of the decoded body turned into texts
// and a switch by fixed rules, then checked in a fixed order, each failure with the sentence
// the page shows under the form.
//
//   SetupForm form = readSetupForm(body);
//   if (Status s = checkSetupForm(form); !s) return s.error();
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "console/endpoint.h"

namespace kelmot::console {

inline constexpr char kTypeYourName[] = "Type your name.";
inline constexpr char kEmailLooksWrong[] = "That email doesn't look right.";
inline constexpr char kPasswordTooShort[] = "The password needs 8 or more characters.";

struct SetupForm {
  std::string name;      // trimmed
  std::string email;     // trimmed, then lower-cased
  std::string password;  // exactly as sent, as text (see valueText); never logged
  std::string mode;      // trimmed, case kept
  std::string domain;    // trimmed, lower-cased, then normaliseWebAddress
  bool reports = true;   // false only when sent as the boolean false
};

// Reads the members of `body` (a JSON object): texts only from strings (anything else gives
// the empty text), the password from any value (valueText), `reports` only from a boolean.
SetupForm readSetupForm(const Json& body);

// A JSON value as a text: a string unchanged; null or no value (nullptr) "<nil>"; a boolean
// "true" or "false"; a number in the shortest general notation, with an exponent from one
// million up and below 0.0001 (1e+06, 1.5e-05, 123456, 0.001); a list "[a b]" and an object
// "map[k:v]" (keys sorted) with their elements written by the same rules.
std::string valueText(const Json* root);

// Drops a leading "https://", then a leading "http://", then one trailing "/", each at most
// once.
std::string normaliseWebAddress(std::string_view address);

// The checks in order: the name, the email, the password's length in bytes, and in mode
// "domain" (exactly) the web address. The first failure's sentence, or ok().
Status checkSetupForm(const SetupForm& form);

// The sentence for a web address that doesn't match: it names kExampleWebAddress.
std::string webAddressHint();

}  // namespace kelmot::console
