#include "console/organizer.h"

#include "app/json_text.h"
#include "app/log.h"
#include "app/state.h"
#include "base/unicode_space.h"
#include "supervise/box.h"

namespace kelmot::console {
namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string masked(std::string text, const std::string& password) {
  if (password.empty()) return text;
  for (std::size_t at = text.find(password); at != std::string::npos;
       at = text.find(password, at + 8)) {
    text.replace(at, password.size(), "********");
  }
  return text;
}

}  // namespace

Error withoutPassword(const Error& error, const std::string& password) {
  return Error(masked(error.message(), password), masked(error.detail(), password));
}

std::string formEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string userJson(const std::string& name, const std::string& email,
                     const std::string& password) {
  std::string out = "{\"email\":";
  app::appendJsonString(out, email);
  out += ",\"name\":";
  app::appendJsonString(out, name);
  out += ",\"password\":";
  app::appendJsonString(out, password);
  out += "}";
  return out;
}

std::string sessionForm(const std::string& email, const std::string& password) {
  return "email=" + formEscape(email) + "&password=" + formEscape(password);
}

std::string sessionCookie(const app::HttpAnswer& answer) {
  std::string value = answer.header("Set-Cookie");
  return value.substr(0, value.find(';'));
}

Result<app::HttpAnswer> postToBox(const std::string& boxPort, const std::string& path,
                                  const std::string& contentType, const std::string& body,
                                  const std::string& cookie) {
  // Nothing is sent to a port that another account's program holds: it would get the
  // organizer's password. The refusal is logged here, with the system's reason when there is
  // one; only the sentence goes on towards the user, so nothing logs the reason a second time.
  if (Status ours = supervise::boxPortIsOurs(boxPort); !ours) {
    app::log(ours.error().forLog());
    return Error(ours.error().message());
  }
  base::HeaderList headers = {{"Content-Type", contentType}};
  if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
  // A 200's body means nothing to us and is left unread, however it ends. Any other answer's
  // body is the box's reason, kept as far as it arrives: a body cut short still says something,
  // and the user is better served by that than by the transport's words.
  auto answer = app::sendHttpRequest(
      "POST", "127.0.0.1", boxPort, path, headers, body, kBoxRequestLimit, [](int status) {
        return status == 200 ? app::BodyReading::kUnread : app::BodyReading::kWhatComes;
      });
  if (!answer) return std::move(answer).error();
  if (answer->status != 200) return Error(path + ": " + base::trimUnicodeSpace(answer->body));
  return answer;
}

Status makeOrganizer(const std::string& boxPort, const std::string& name, const std::string& email,
                     const std::string& password) {
  auto users =
      postToBox(boxPort, "/api/users", "application/json", userJson(name, email, password), "");
  if (!users) return withoutPassword(users.error(), password);
  auto session = postToBox(boxPort, "/api/session", "application/x-www-form-urlencoded",
                           sessionForm(email, password), "");
  if (!session) return withoutPassword(session.error(), password);
  auto groups = postToBox(boxPort, "/api/groups", "application/json", "{\"name\":\"Family\"}",
                          sessionCookie(*session));
  if (!groups) return withoutPassword(groups.error(), password);
  return ok();
}

}  // namespace kelmot::console
