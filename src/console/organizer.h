// The organizer's account on the family server: the account itself, a session, and the family
// group made in that session. Each request is one POST to http://127.0.0.1:<boxPort>, sent only
// when the program listening there runs as this account, and is given at most kBoxRequestLimit,
// so a box that accepts a request and never answers cannot hold the setup open for ever.
//
// The password travels only in the bodies of the first two requests: it is never logged, and
// an error that would repeat it shows asterisks in its place.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "app/http_client.h"
#include "base/error.h"

namespace kelmot::console {

inline constexpr std::chrono::seconds kBoxRequestLimit{30};

// `text` escaped as a form value: letters, digits and "-_.~" stay, a space becomes "+", every
// other byte becomes %XX with upper-case hexadecimal digits.
std::string formEscape(std::string_view text);

// The body of POST /api/users: {"email":…,"name":…,"password":…}, compact, keys in that order.
std::string userJson(const std::string& name, const std::string& email,
                     const std::string& password);

// The body of POST /api/session: email=…&password=…, form-escaped.
std::string sessionForm(const std::string& email, const std::string& password);

// The session cookie from the answer to /api/session: the first Set-Cookie header up to its
// first ";" (all of it without one); empty when there is no such header. Nothing is trimmed.
std::string sessionCookie(const app::HttpAnswer& answer);

// `error` with every occurrence of `password` in its message and its detail replaced by
// "********": a box may echo what it was sent in its complaint, the user reads the message and
// the log gets the detail. An empty password changes nothing.
Error withoutPassword(const Error& error, const std::string& password);

// Sends one POST to the box (on 127.0.0.1:<boxPort>) at `path` with this Content-Type and body,
// and a Cookie header when
// `cookie` is not empty. Returns the answer (its body left unread) when its status is exactly
// 200. Sends nothing, and fails with supervise::boxPortIsOurs's sentence, unless the port's
// listener runs as this account; that refusal is logged here, with its detail, and the error
// returned carries the sentence only. Fails with the transport's own words when no status line
// and headers came back, and for any other status with "<path>: <answer body, trimmed>", the body
// as far as it could be read. Any thread; takes no lock.
Result<app::HttpAnswer> postToBox(const std::string& boxPort, const std::string& path,
                                  const std::string& contentType, const std::string& body,
                                  const std::string& cookie);

// Makes the account (/api/users), signs in (/api/session) and makes the "Family" group, on the
// box at `boxPort`,
// (/api/groups), each only after the one before succeeded. The first failure is returned, with
// the password, should the box have repeated it, replaced by asterisks in its message and its
// detail. Takes no lock.
Status makeOrganizer(const std::string& boxPort, const std::string& name, const std::string& email,
                     const std::string& password);

}  // namespace kelmot::console
