#include "console/organizer.h"

#include "app/json_text.h"
#include "app/log.h"
#include "app/state.h"
#include "base/unicode_space.h"
#include "supervise/box.h"

namespace kelmot::console {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string Masked(std::string text, const std::string& password) {
  if (password.empty()) return text;
  for (std::size_t at = text.find(password); at != std::string::npos;
       at = text.find(password, at + 8)) {
    text.replace(at, password.size(), "********");
  }
  return text;
}

}  // namespace

Error WithoutPassword(const Error& error, const std::string& password) {
  return Error(Masked(error.message(), password), Masked(error.detail(), password));
}

std::string FormEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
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

std::string UserJson(const std::string& name, const std::string& email,
                     const std::string& password) {
  std::string out = "{\"email\":";
  app::AppendJsonString(out, email);
  out += ",\"name\":";
  app::AppendJsonString(out, name);
  out += ",\"password\":";
  app::AppendJsonString(out, password);
  out += "}";
  return out;
}

std::string SessionForm(const std::string& email, const std::string& password) {
  return "email=" + FormEscape(email) + "&password=" + FormEscape(password);
}

std::string SessionCookie(const app::HttpAnswer& answer) {
  std::string value = answer.Header("Set-Cookie");
  return value.substr(0, value.find(';'));
}

Result<app::HttpAnswer> postToBox(const std::string& path, const std::string& contentType,
                                  const std::string& body, const std::string& cookie) {
  // Nothing is sent to a port that another account's program holds: it would get the
  // organizer's password. The refusal is logged here, with the system's reason when there is
  // one; only the sentence goes on towards the user, so nothing logs the reason a second time.
  if (Status ours = supervise::boxPortIsOurs(); !ours) {
    app::Log(ours.error().forLog());
    return Error(ours.error().message());
  }
  base::HeaderList headers = {{"Content-Type", contentType}};
  if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
  // A 200's body means nothing to us and is left unread, however it ends. Any other answer's
  // body is the box's reason, kept as far as it arrives: a body cut short still says something,
  // and the user is better served by that than by the transport's words.
  auto answer = app::SendHttpRequest("POST", "127.0.0.1", app::values.boxPort, path, headers, body,
                                     kBoxRequestLimit, [](int status) {
                                       return status == 200 ? app::BodyReading::kUnread
                                                            : app::BodyReading::kWhatComes;
                                     });
  if (!answer) return std::move(answer).error();
  if (answer->status != 200) return Error(path + ": " + base::TrimUnicodeSpace(answer->body));
  return answer;
}

Status makeOrganizer(const std::string& name, const std::string& email,
                     const std::string& password) {
  auto users = postToBox("/api/users", "application/json", UserJson(name, email, password), "");
  if (!users) return WithoutPassword(users.error(), password);
  auto session = postToBox("/api/session", "application/x-www-form-urlencoded",
                           SessionForm(email, password), "");
  if (!session) return WithoutPassword(session.error(), password);
  auto groups = postToBox("/api/groups", "application/json", "{\"name\":\"Family\"}",
                          SessionCookie(*session));
  if (!groups) return WithoutPassword(groups.error(), password);
  return Ok();
}

}  // namespace kelmot::console
