// A stand-in for the bundled Python interpreter, for running the Windows program end to end
// under Wine, where no Windows Python can be had. Installed as python\python.exe in a test
// application folder, it does what the two scripts would do when started the way Kelmot Server
// starts them ("python.exe -I [-X opt]... <folder>\box.py" or "...\backup.py"):
//
//   box.py     serves the family server's HTTP interface on BOX_HOST:BOX_PORT (loopback only):
//              GET /api/server, POST /api/users (JSON), POST /api/session (form; sets the cookie
//              "session"), POST and GET /api/groups (with the cookie). Its data live in the file
//              BOX_DATA\box.db, one record a line. It logs to its standard output.
//   backup.py  copies BACKUP_DB into BACKUP_DIR as box-YYYYMMDD-HHMMSS.db (local time), keeps
//              the newest 7 copies, prints the copy's name; on failure prints why, status 1.
//
// Every start appends one JSON line to calls.jsonl beside the executable (call_record.h): its
// process id and its parent's, its start time, the command line as given, the arguments as
// split by Windows, the working folder, the whole environment and the window it was asked to
// show, so that tests can check how and when the program started it.
//
// Two files beside the executable change the box's behaviour, for the failures tests need:
//   listen-delay.txt     a number of seconds the box waits before it listens (a slow box);
//   refuse-accounts.txt  POST /api/users stores the account and then answers 500 with this
//                        file's text, as a box that fails half-way through would.
// One file beside backup.py changes the backup tool's, for the backup runner's tests
// (tests/backup), which give their stand-in backup.py the same file:
//   backup-mode.txt      "fail": prints "  \n starting\n", then "no database\n" on standard
//                        error, then "giving up \t\n", and ends with status 3;
//                        "env": prints BACKUP_DB=, BACKUP_DIR=, PYTHONUTF8= (each value or
//                        <unset>), cwd=, and isolated= and utf8_mode= (1 or 0, as the
//                        interpreter's flags would be), one a line, and ends with status 0;
//                        "one at a time": makes the file "running" beside backup.py, or prints
//                        "another backup is running" and ends with status 9 when it is there
//                        already; waits half a second, removes it and makes the copy.
// <windows.h> comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "call_record.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using kelmot::e2e::appendJsonString;
using kelmot::e2e::ownFolder;
using kelmot::e2e::recordCall;
using kelmot::e2e::utf8;

// ---- text

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::optional<std::wstring> env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

bool endsWith(const std::wstring& s, const std::wstring& tail) {
  if (s.size() < tail.size()) return false;
  return CompareStringOrdinal(s.data() + s.size() - tail.size(), static_cast<int>(tail.size()),
                              tail.data(), static_cast<int>(tail.size()), TRUE) == CSTR_EQUAL;
}

std::string trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string jsonString(const std::string& s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

void appendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A flat JSON object; string members are kept, others are noted as present but not strings.
// Returns nothing for text that is not such an object.
std::optional<std::map<std::string, std::optional<std::string>>> parseFlatObject(
    const std::string& text) {
  std::size_t i = 0;
  auto space = [&] {
    while (i < text.size() &&
           (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) {
      ++i;
    }
  };
  auto hex4 = [&](unsigned& v) {
    if (i + 4 > text.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return false;
    }
    return true;
  };
  auto str = [&](std::string& out) {
    if (i >= text.size() || text[i] != '"') return false;
    ++i;
    while (i < text.size() && text[i] != '"') {
      char c = text[i++];
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= text.size()) return false;
      char e = text[i++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i] == '\\' &&
              text[i + 1] == 'u') {
            i += 2;
            unsigned lo;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          appendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    if (i >= text.size()) return false;
    ++i;
    return true;
  };
  std::map<std::string, std::optional<std::string>> members;
  space();
  if (i >= text.size() || text[i++] != '{') return std::nullopt;
  space();
  if (i < text.size() && text[i] == '}') {
    ++i;
  } else {
    while (true) {
      std::string key;
      space();
      if (!str(key)) return std::nullopt;
      space();
      if (i >= text.size() || text[i++] != ':') return std::nullopt;
      space();
      if (i < text.size() && text[i] == '"') {
        std::string value;
        if (!str(value)) return std::nullopt;
        members[key] = value;
      } else {
        // A scalar that is not a string: skip to the next separator (no nesting is expected).
        std::size_t end = text.find_first_of(",}", i);
        if (end == std::string::npos || end == i) return std::nullopt;
        i = end;
        members[key] = std::nullopt;
      }
      space();
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      if (i < text.size() && text[i] == '}') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  space();
  if (i != text.size()) return std::nullopt;
  return members;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 &&
               hexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(const std::string& body) {
  std::map<std::string, std::string> form;
  std::size_t at = 0;
  while (at <= body.size()) {
    std::size_t end = body.find('&', at);
    if (end == std::string::npos) end = body.size();
    std::string pair = body.substr(at, end - at);
    std::size_t eq = pair.find('=');
    if (!pair.empty()) {
      form[formDecode(pair.substr(0, eq))] =
          eq == std::string::npos ? "" : formDecode(pair.substr(eq + 1));
    }
    at = end + 1;
  }
  return form;
}

// ---- output and the record of the call

void out(const std::string& text) {
  DWORD written;
  ::WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

// ---- files

void makeFolders(const std::wstring& path) {
  for (std::size_t at = path.find_first_of(L"\\/", 3); at != std::wstring::npos;
       at = path.find_first_of(L"\\/", at + 1)) {
    CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
  }
  CreateDirectoryW(path.c_str(), nullptr);
}

bool fileExists(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string readWhole(const std::wstring& path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buffer[8192];
  DWORD got;
  while (::ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(f);
  return text;
}

bool appendWhole(const std::wstring& path, const std::string& text) {
  HANDLE f = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  DWORD written;
  bool ok = ::WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
            written == text.size();
  CloseHandle(f);
  return ok;
}

// ---- the family server

std::string randomHex(int bytes) {
  std::vector<unsigned char> raw(bytes);
  BCryptGenRandom(nullptr, raw.data(), static_cast<ULONG>(raw.size()),
                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  std::string out;
  for (unsigned char b : raw) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

std::string sha256Hex(const std::string& data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  unsigned char digest[32] = {};
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) == 0) {
    BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
               static_cast<ULONG>(data.size()), digest, sizeof digest);
    BCryptCloseAlgorithmProvider(alg, 0);
  }
  std::string out;
  for (unsigned char b : digest) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

// Fields in box.db lines are separated by tabs; tabs, line ends and "%" in a field are escaped.
std::string field(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '%')
      out += "%25";
    else if (c == '\t')
      out += "%09";
    else if (c == '\n')
      out += "%0A";
    else if (c == '\r')
      out += "%0D";
    else
      out += c;
  }
  return out;
}

std::vector<std::string> splitLine(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (true) {
    std::size_t tab = line.find('\t', at);
    std::string raw = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
    std::string field;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size() && hexDigit(raw[i + 1]) >= 0 &&
          hexDigit(raw[i + 2]) >= 0) {
        field += static_cast<char>(hexDigit(raw[i + 1]) * 16 + hexDigit(raw[i + 2]));
        i += 2;
      } else {
        field += raw[i];
      }
    }
    fields.push_back(field);
    if (tab == std::string::npos) return fields;
    at = tab + 1;
  }
}

struct User {
  int id;
  std::string email, name, salt, hash;
};
struct Group {
  int id;
  std::string name;
  int owner;
};

// The box's data: read whole from box.db at start; each change is appended as one line.
//   user <id> <email> <name> <salt> <sha256(salt+password)>
//   session <sha256(token)> <user id>
//   group <id> <name> <owner id>
class Store {
 public:
  explicit Store(std::wstring path) : path_(std::move(path)) {
    std::string text = readWhole(path_);
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      auto f = splitLine(text.substr(at, end - at));
      at = end + 1;
      if (f[0] == "user" && f.size() == 6) {
        users_.push_back({std::atoi(f[1].c_str()), f[2], f[3], f[4], f[5]});
      } else if (f[0] == "session" && f.size() == 3) {
        sessions_[f[1]] = std::atoi(f[2].c_str());
      } else if (f[0] == "group" && f.size() == 4) {
        groups_.push_back({std::atoi(f[1].c_str()), f[2], std::atoi(f[3].c_str())});
      }
    }
  }

  bool ready() {
    // The file exists from the first start on, empty until the first account.
    return appendWhole(path_, "");
  }

  std::size_t users() const { return users_.size(); }

  std::optional<int> addUser(const std::string& email, const std::string& name,
                             const std::string& password) {
    for (const User& u : users_) {
      if (u.email == email) return std::nullopt;
    }
    User u{static_cast<int>(users_.size()) + 1, email, name, randomHex(16), ""};
    u.hash = sha256Hex(u.salt + password);
    save("user\t" + std::to_string(u.id) + "\t" + field(u.email) + "\t" + field(u.name) + "\t" +
         u.salt + "\t" + u.hash);
    users_.push_back(u);
    return u.id;
  }

  std::optional<std::string> signIn(const std::string& email, const std::string& password) {
    for (const User& u : users_) {
      if (u.email == email && sha256Hex(u.salt + password) == u.hash) {
        std::string token = randomHex(32);
        // Only the token's hash is kept, so a copy of the file signs nobody in.
        std::string key = sha256Hex(token);
        sessions_[key] = u.id;
        save("session\t" + key + "\t" + std::to_string(u.id));
        return token;
      }
    }
    return std::nullopt;
  }

  std::optional<int> userFor(const std::string& token) const {
    if (token.empty()) return std::nullopt;
    auto it = sessions_.find(sha256Hex(token));
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
  }

  int addGroup(const std::string& name, int owner) {
    Group g{static_cast<int>(groups_.size()) + 1, name, owner};
    save("group\t" + std::to_string(g.id) + "\t" + field(name) + "\t" + std::to_string(owner));
    groups_.push_back(g);
    return g.id;
  }

  std::vector<Group> groupsOf(int user) const {
    std::vector<Group> out;
    for (const Group& g : groups_) {
      if (g.owner == user) out.push_back(g);
    }
    return out;
  }

 private:
  void save(const std::string& line) { appendWhole(path_, line + "\n"); }

  std::wstring path_;
  std::vector<User> users_;
  std::map<std::string, int> sessions_;
  std::vector<Group> groups_;
};

struct Request {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::string> extraHeaders;
};

Answer fail(int status, const std::string& reason) {
  return {status, reason + "\n", "text/plain; charset=utf-8", {}};
}

constexpr std::size_t kMaxBody = 64 * 1024;
constexpr int kSessionSeconds = 30 * 24 * 3600;

std::string contentType(const Request& r) {
  auto it = r.headers.find("content-type");
  if (it == r.headers.end()) return {};
  return lower(trim(it->second.substr(0, it->second.find(';'))));
}

std::string sessionCookie(const Request& r) {
  auto it = r.headers.find("cookie");
  if (it == r.headers.end()) return {};
  std::string cookies = it->second;
  std::size_t at = 0;
  while (at < cookies.size()) {
    std::size_t end = cookies.find(';', at);
    if (end == std::string::npos) end = cookies.size();
    std::string pair = trim(cookies.substr(at, end - at));
    if (pair.rfind("session=", 0) == 0) return pair.substr(8);
    at = end + 1;
  }
  return {};
}

Answer serve(Store& store, const Request& r) {
  std::string path = r.target.substr(0, r.target.find('?'));
  if (r.method == "GET" && path == "/api/server") {
    return {200,
            "{\"name\":\"Kelmot family server (stand-in)\",\"version\":\"standin-1\","
            "\"accounts\":" +
                std::to_string(store.users()) + "}",
            "application/json",
            {}};
  }
  if (r.method == "POST" && path == "/api/users") {
    if (contentType(r) != "application/json") return fail(415, "expected application/json");
    auto body = parseFlatObject(r.body);
    if (!body) return fail(400, "the body is not a JSON object");
    for (const char* key : {"email", "name", "password"}) {
      if (!(*body)[key]) return fail(400, std::string(key) + " is missing");
    }
    std::string email = lower(trim(*(*body)["email"]));
    std::string name = trim(*(*body)["name"]);
    const std::string& password = *(*body)["password"];
    if (email.find('@') == std::string::npos) return fail(400, "email is not an email address");
    if (name.empty()) return fail(400, "name is missing");
    if (password.size() < 8) return fail(400, "the password must have at least 8 characters");
    auto id = store.addUser(email, name, password);
    if (!id) return fail(409, "an account with this email already exists");
    const std::wstring refusal = ownFolder() + L"\\refuse-accounts.txt";
    if (fileExists(refusal)) return fail(500, trim(readWhole(refusal)));
    return {200,
            "{\"id\":" + std::to_string(*id) + ",\"email\":" + jsonString(email) +
                ",\"name\":" + jsonString(name) + "}",
            "application/json",
            {}};
  }
  if (r.method == "POST" && path == "/api/session") {
    if (contentType(r) != "application/x-www-form-urlencoded") {
      return fail(415, "expected a form");
    }
    auto form = parseForm(r.body);
    auto token = store.signIn(lower(trim(form["email"])), form["password"]);
    if (!token) return fail(401, "wrong email or password");
    return {200,
            "{\"ok\":true}",
            "application/json",
            {"Set-Cookie: session=" + *token +
             "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(kSessionSeconds)}};
  }
  if (path == "/api/groups" && (r.method == "POST" || r.method == "GET")) {
    auto user = store.userFor(sessionCookie(r));
    if (!user) return fail(401, "sign in first");
    if (r.method == "GET") {
      std::string out = "[";
      for (const Group& g : store.groupsOf(*user)) {
        if (out.size() > 1) out += ',';
        out += "{\"id\":" + std::to_string(g.id) + ",\"name\":" + jsonString(g.name) + "}";
      }
      return {200, out + "]", "application/json", {}};
    }
    if (contentType(r) != "application/json") return fail(415, "expected application/json");
    auto body = parseFlatObject(r.body);
    if (!body) return fail(400, "the body is not a JSON object");
    if (!(*body)["name"]) return fail(400, "name is missing");
    std::string name = trim(*(*body)["name"]);
    if (name.empty()) return fail(400, "name is missing");
    int id = store.addGroup(name, *user);
    return {200,
            "{\"id\":" + std::to_string(id) + ",\"name\":" + jsonString(name) + "}",
            "application/json",
            {}};
  }
  return fail(404, "not found");
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    default: return "Error";
  }
}

bool sendAll(SOCKET s, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    int n = ::send(s, data.data() + sent, static_cast<int>(data.size() - sent), 0);
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

// One request per connection: the answer says "Connection: close".
std::optional<Request> readRequest(SOCKET s, Answer& failure) {
  std::string data;
  char buffer[8192];
  std::size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > 16 * 1024) {
      failure = fail(400, "header too large");
      return std::nullopt;
    }
    int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    data.append(buffer, n);
  }
  Request r;
  std::size_t lineEnd = data.find("\r\n");
  std::string first = data.substr(0, lineEnd);
  std::size_t sp1 = first.find(' ');
  std::size_t sp2 = first.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    failure = fail(400, "bad request line");
    return std::nullopt;
  }
  r.method = first.substr(0, sp1);
  r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t at = lineEnd + 2;
  while (at < headerEnd) {
    std::size_t end = data.find("\r\n", at);
    std::string line = data.substr(at, end - at);
    at = end + 2;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    r.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
  }
  std::size_t length = 0;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    length = std::strtoull(it->second.c_str(), nullptr, 10);
  } else if (r.headers.count("transfer-encoding")) {
    failure = fail(400, "send the body with a Content-Length");
    return std::nullopt;
  }
  if (length > kMaxBody) {
    failure = fail(413, "request too large");
    return std::nullopt;
  }
  r.body = data.substr(headerEnd + 4);
  while (r.body.size() < length) {
    int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    r.body.append(buffer, n);
  }
  r.body.resize(length);
  return r;
}

void respond(SOCKET s, const Answer& a) {
  std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  head += "Content-Type: " + a.contentType + "\r\n";
  head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\nConnection: close\r\n";
  for (const std::string& h : a.extraHeaders) head += h + "\r\n";
  head += "\r\n";
  sendAll(s, head + a.body);
}

bool isLoopback(const std::string& host) {
  return host == "localhost" || host.rfind("127.", 0) == 0;
}

int runBox() {
  auto data = env(L"BOX_DATA");
  auto port = env(L"BOX_PORT");
  std::string host = utf8(env(L"BOX_HOST").value_or(L"127.0.0.1"));
  if (host.empty()) host = "127.0.0.1";
  if (!data || !port || port->empty() ||
      port->find_first_not_of(L"0123456789") != std::wstring::npos) {
    out("box: BOX_DATA and BOX_PORT must be set\n");
    return 2;
  }
  if (!isLoopback(host)) {
    out("box: BOX_HOST must be a loopback address\n");
    return 2;
  }
  if (host == "localhost") host = "127.0.0.1";
  makeFolders(*data);
  Store store(*data + L"\\box.db");
  if (!store.ready()) {
    out("box: cannot open " + utf8(*data) + "\\box.db\n");
    return 1;
  }

  // A slow box: it takes its time before it listens.
  const std::string delay = trim(readWhole(ownFolder() + L"\\listen-delay.txt"));
  if (!delay.empty()) Sleep(static_cast<DWORD>(std::stoul(delay)) * 1000);

  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // As the real box does: a box started again right after being ended binds over connections
  // of its last run that still linger on the port.
  BOOL yes = TRUE;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u_short>(std::stoi(utf8(*port))));
  inet_pton(AF_INET, host.c_str(), &address.sin_addr);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    out("box: cannot listen on " + host + ":" + utf8(*port) + " (error " +
        std::to_string(WSAGetLastError()) + ")\n");
    return 1;
  }
  out("box: serving on " + host + ":" + utf8(*port) + ", data in " + utf8(*data) + "\n");
  while (true) {
    SOCKET s = accept(listener, nullptr, nullptr);
    if (s == INVALID_SOCKET) continue;
    // A client that stalls holds the one serving thread for at most this long.
    DWORD limit = 5000;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
    Answer failure;
    failure.status = 0;
    auto request = readRequest(s, failure);
    if (request) {
      Answer a = serve(store, *request);
      respond(s, a);
      out(request->method + " " + request->target + " " + std::to_string(a.status) + "\n");
    } else if (failure.status != 0) {
      respond(s, failure);
    }
    shutdown(s, SD_SEND);
    closesocket(s);
  }
}

// ---- the backup tool

constexpr std::size_t kKeep = 7;

bool isCopyName(const std::wstring& name) {
  return name.size() >= 7 && name.rfind(L"box-", 0) == 0 &&
         name.compare(name.size() - 3, 3, L".db") == 0;
}

void err(const std::string& text) {
  DWORD written;
  ::WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

// What the interpreter's flags would say for these options: -I isolates (and, as -E does,
// ignores the PYTHON* variables); UTF-8 mode comes from "-X utf8" or from PYTHONUTF8=1.
struct Flags {
  bool isolated = false;
  bool utf8 = false;
};

Flags flagsOf(const std::vector<std::wstring>& options) {
  Flags flags;
  bool ignoreEnvironment = false;
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (options[i] == L"-I") flags.isolated = ignoreEnvironment = true;
    if (options[i] == L"-E") ignoreEnvironment = true;
    if (options[i] == L"-X" && i + 1 < options.size() && options[i + 1] == L"utf8") {
      flags.utf8 = true;
    }
  }
  if (!ignoreEnvironment && env(L"PYTHONUTF8").value_or(L"") == L"1") flags.utf8 = true;
  return flags;
}

int makeCopy();

// backup.py, as backup-mode.txt beside it (in `scriptFolder`) asks; the copy when it is absent.
int runBackup(const std::wstring& scriptFolder, const std::vector<std::wstring>& options) {
  const std::string mode = trim(readWhole(scriptFolder + L"\\backup-mode.txt"));
  if (mode == "fail") {
    out("  \n starting\n");
    err("no database\n");
    out("giving up \t\n");
    return 3;
  }
  if (mode == "env") {
    for (const wchar_t* name : {L"BACKUP_DB", L"BACKUP_DIR", L"PYTHONUTF8"}) {
      out(utf8(name) + "=" + utf8(env(name).value_or(L"<unset>")) + "\n");
    }
    wchar_t folder[MAX_PATH];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, folder);
    out("cwd=" + utf8(std::wstring(folder, length)) + "\n");
    const Flags flags = flagsOf(options);
    out(std::string("isolated=") + (flags.isolated ? "1" : "0") + "\n");
    out(std::string("utf8_mode=") + (flags.utf8 ? "1" : "0") + "\n");
    return 0;
  }
  if (mode == "one at a time") {
    const std::wstring marker = scriptFolder + L"\\running";
    HANDLE held = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
      out("another backup is running\n");
      return 9;
    }
    CloseHandle(held);
    Sleep(500);
    DeleteFileW(marker.c_str());
  }
  return makeCopy();
}

int makeCopy() {
  auto source = env(L"BACKUP_DB");
  auto folder = env(L"BACKUP_DIR");
  if (!source || !folder || source->empty() || folder->empty()) {
    out("BACKUP_DB and BACKUP_DIR must be set\n");
    return 1;
  }
  if (!fileExists(*source)) {
    out("there is no database at " + utf8(*source) + " yet\n");
    return 1;
  }
  makeFolders(*folder);
  SYSTEMTIME t;
  GetLocalTime(&t);
  char text[32];
  std::snprintf(text, sizeof text, "%04u%02u%02u-%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour,
                t.wMinute, t.wSecond);
  const std::wstring stamp = wide(text);
  std::wstring name = L"box-" + stamp + L".db";
  for (int n = 2; fileExists(*folder + L"\\" + name); ++n) {
    name = L"box-" + stamp + L"-" + std::to_wstring(n) + L".db";
  }
  const std::wstring final = *folder + L"\\" + name;
  // The copy is made under a name that nobody counts and appears whole or not at all.
  const std::wstring partial = final + L".part";
  if (!CopyFileW(source->c_str(), partial.c_str(), FALSE) ||
      !MoveFileExW(partial.c_str(), final.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    DWORD error = GetLastError();
    DeleteFileW(partial.c_str());
    out("the copy failed: error " + std::to_string(error) + "\n");
    return 1;
  }

  struct Copy {
    ULONGLONG written;
    std::wstring name;
  };
  std::vector<Copy> copies;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((*folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && isCopyName(found.cFileName)) {
        ULONGLONG w = (static_cast<ULONGLONG>(found.ftLastWriteTime.dwHighDateTime) << 32) |
                      found.ftLastWriteTime.dwLowDateTime;
        copies.push_back({w, found.cFileName});
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    return a.written != b.written ? a.written > b.written : a.name > b.name;
  });
  for (std::size_t i = kKeep; i < copies.size(); ++i) {
    DeleteFileW((*folder + L"\\" + copies[i].name).c_str());
  }
  out(utf8(name) + "\n");
  return 0;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args(argv, argv + count);
  LocalFree(argv);
  recordCall(ownFolder() + L"\\calls.jsonl", args);

  // Interpreter options come first: single switches such as -I, and -X with its value.
  std::size_t i = 1;
  while (i < args.size() && args[i].size() > 1 && args[i][0] == L'-') {
    i += args[i] == L"-X" ? 2 : 1;
  }
  if (i >= args.size()) {
    out("python stand-in: no script given\n");
    return 2;
  }
  if (endsWith(args[i], L"\\box.py")) return runBox();
  if (endsWith(args[i], L"\\backup.py")) {
    const std::vector<std::wstring> options(args.begin() + 1, args.begin() + i);
    return runBackup(args[i].substr(0, args[i].size() - 10), options);
  }
  out("python stand-in: cannot run " + utf8(args[i]) + "\n");
  return 2;
}
