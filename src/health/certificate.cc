/*
 * Works out when the certificates Caddy holds for a domain end and turns that into one health
 * answer. checkCertificate gathers a CertificateState from the issuer folders and Caddy's log,
 * then hands it to decideCertificate, which does no reading of its own. For each file found,
 * certificateEnd cuts out the first PEM block, base64Decode turns it into bytes, nested Der
 * readers walk down to the validity, and derTime converts its second time. A failure at any of
 * those steps comes back as nullopt and ends up as the `unreadable` flag.
 */
#include "health/certificate.h"

#include <cstdint>
#include <ctime>

#include "health/log_tail.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/local_time.h"

namespace kelmot::health {
namespace {

// Gathers six bits per character and emits a byte whenever eight or more are waiting. For "MI" the
// values 12 and 8 give 776 after twelve bits; shifting right by 4 yields 0x30, and four bits wait
// for the next character. Padding and whitespace are skipped wherever they stand, leftover bits at
// the end are dropped, and any other character fails the whole text.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=' || c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
    const std::size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) return std::nullopt;
    // Bits already emitted are not cleared; they drift out of the top of the unsigned value, and
    // the 0xFF mask below hides those still there.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// A reader of DER: one element (tag, length, content) at a time.
struct Der {
  // Both pointers look into bytes owned elsewhere, so the decoded vector must outlive every reader
  // made from it. `at` moves forward with each element read; `end` stays.
  const std::uint8_t* at;
  const std::uint8_t* end;

  // Reads the next element; false when the bytes do not hold one.
  bool next(std::uint8_t& tag, Der& content) {
    // A reader that has used up its bytes stops here, so running out of elements and being cut
    // short look the same to the caller.
    if (end - at < 2) return false;
    tag = at[0];
    std::size_t length = at[1];
    const std::uint8_t* p = at + 2;
    // With the high bit set, the low seven bits say how many length bytes follow: 0x82 0x01 0x0A
    // means two bytes and a length of 266. A count of zero is the indefinite form, which DER does
    // not allow, and more than four is refused so that the length fits in 32 bits.
    if (length & 0x80) {
      const std::size_t n = length & 0x7F;
      if (n == 0 || n > 4 || static_cast<std::size_t>(end - p) < n) return false;
      length = 0;
      for (std::size_t i = 0; i < n; ++i) length = (length << 8) | *p++;
    }
    // Comparing with the bytes that remain, instead of computing p + length first, avoids forming
    // a pointer beyond the buffer when the length is too large.
    if (static_cast<std::size_t>(end - p) < length) return false;
    content = Der{p, p + length};
    // Steps over the whole element, so the next call on this reader gives its sibling, while
    // `content` is used to go down into it.
    at = p + length;
    return true;
  }
};

// Returns -1 for any non-digit, which real values cannot be, so callers detect it with a range
// test. The caller must make sure that n bytes are there.
int digits(const std::uint8_t* p, int n) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// Days from 1970-01-01 to the civil date (Howard Hinnant's days_from_civil).
long long daysFromCivil(int y, int m, int d) {
  // Counts years from March, so that a leap day falls at the end of the year. For 1970-01-01, y
  // becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<long long>(era) * 146097 + doe - 719468;
}

// UTCTime (tag 0x17, YYMMDDHHMMSSZ) or GeneralizedTime (0x18, YYYYMMDDHHMMSSZ).
std::optional<std::chrono::system_clock::time_point> derTime(std::uint8_t tag, const Der& t) {
  const std::size_t n = static_cast<std::size_t>(t.end - t.at);
  int year;
  const std::uint8_t* p = t.at;
  // The exact length is what allows the fixed offsets below: after the year is skipped, eleven
  // bytes remain, the last of them p[10].
  if (tag == 0x17 && n == 13) {
    year = digits(p, 2);
    if (year < 0) return std::nullopt;
    // Two-digit years split at 50: 49 becomes 2049 and 50 becomes 1950.
    year += year < 50 ? 2000 : 1900;
    p += 2;
  } else if (tag == 0x18 && n == 15) {
    year = digits(p, 4);
    p += 4;
  } else {
    return std::nullopt;
  }
  const int month = digits(p, 2), day = digits(p + 2, 2), hour = digits(p + 4, 2),
            minute = digits(p + 6, 2), second = digits(p + 8, 2);
  // A failed digits() gives -1, which the lower bounds catch. Second 60 is let through for a leap
  // second and counts as the first second of the next minute.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60 || p[10] != 'Z') {
    return std::nullopt;
  }
  const long long seconds =
      daysFromCivil(year, month, day) * 86400LL + hour * 3600LL + minute * 60LL + second;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

std::string dateText(std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
  const platform::CivilTime c = platform::localTime(t);
  // Maps months 1 to 12 onto indexes 0 to 11: 1 + 11 = 12 gives 0, and 12 + 11 = 23 gives 11. The
  // remainder also keeps a month of 0 inside the table.
  return std::string(kMonths[(c.month + 11) % 12]) + " " + std::to_string(c.day) + ", " +
         std::to_string(c.year);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> certificateEnd(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const auto begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  // Searching from the begin marker keeps the length passed to substr from going negative, and
  // picks the first block when the file holds a chain.
  const auto end = text.find(kEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  auto der = base64Decode(text.substr(begin + kBegin.size(), end - begin - kBegin.size()));
  if (!der || der->empty()) return std::nullopt;

  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serialNumber,
  // signature, issuer, validity SEQUENCE { notBefore, notAfter }, ... }, ... }
  Der all{der->data(), der->data() + der->size()};
  std::uint8_t tag = 0;
  Der certificate{}, tbs{}, element{};
  // `tag` is shared by all the reads and overwritten by each, so it has to be tested before the
  // next one.
  if (!all.next(tag, certificate) || tag != 0x30) return std::nullopt;
  if (!certificate.next(tag, tbs) || tag != 0x30) return std::nullopt;
  if (!tbs.next(tag, element)) return std::nullopt;
  // When the optional version is absent, the element just read is already the serial number, and a
  // second read here would shift every later field by one.
  if (tag == 0xA0 && !tbs.next(tag, element)) return std::nullopt;  // the serial number
  for (int skip = 0; skip < 2; ++skip) {                            // signature, issuer
    if (!tbs.next(tag, element)) return std::nullopt;
  }
  Der validity{};
  if (!tbs.next(tag, validity) || tag != 0x30) return std::nullopt;
  Der time{};
  if (!validity.next(tag, time)) return std::nullopt;  // notBefore
  if (!validity.next(tag, time)) return std::nullopt;  // notAfter
  // Here `tag` and `time` both belong to notAfter, since the second read replaced notBefore; the
  // tag tells derTime which of the two formats to expect.
  return derTime(tag, time);
}

// The latest end decides, so one current certificate is enough even if another issuer's has
// expired, a file was unreadable or Caddy logged an error. Those other facts shape the answer only
// when no certificate is current.
Check decideCertificate(const CertificateState& state) {
  std::optional<std::chrono::system_clock::time_point> latest;
  for (const auto end : state.ends) {
    if (!latest || end > *latest) latest = end;
  }
  // A certificate that ends exactly at `now` already counts as expired.
  if (latest && *latest > state.now) return passed(kCertificate);
  if (latest) {
    return notOk(kCertificate,
                 "The certificate for " + state.domain + " expired on " + dateText(*latest) +
                     (state.caddyError.empty()
                          ? std::string()
                          : " and Caddy couldn't renew it: \"" + state.caddyError + "\"") +
                     ". Check that the router forwards ports 80 and 443 to this computer.");
  }
  // Caddy's own error goes before an unreadable file, because it gives a definite reason where the
  // other can only answer that it cannot tell.
  if (!state.caddyError.empty()) {
    return notOk(kCertificate,
                 "Caddy couldn't get the certificate for " + state.domain + ": \"" +
                     state.caddyError + "\". Check that " + state.domain +
                     " leads to your home's internet address and that the router forwards ports "
                     "80 and 443 to this computer.");
  }
  if (state.unreadable) {
    return unknown(kCertificate,
                   "Kelmot Server can't read the certificate for " + state.domain + ".");
  }
  return unknown(kCertificate, "The certificate for " + state.domain +
                                   " is not there yet; the first one takes a minute or two.");
}

Check checkCertificate(app::Program& program, const std::string& domain) {
  CertificateState state;
  state.domain = domain;
  state.now = std::chrono::system_clock::now();
  const std::string certificates =
      platform::joinPath({program.values.dataDir, "caddy", "caddy", "certificates"});
  // When the folder cannot be listed, `ends` stays empty and `unreadable` false, so the answer
  // rests on Caddy's log alone.
  if (auto issuers = platform::listDirectory(certificates)) {
    for (const std::string& issuer : *issuers) {
      const std::string file = platform::joinPath({certificates, issuer, domain, domain + ".crt"});
      if (!platform::exists(file)) continue;
      auto text = platform::readSmallRegularFile(file, 256 * 1024);
      // A file that exists but cannot be read within the 256 KiB limit and one whose content does
      // not parse are treated alike.
      auto end = text ? certificateEnd(*text) : std::nullopt;
      if (end) {
        state.ends.push_back(*end);
      } else {
        state.unreadable = true;
      }
    }
  }
  state.caddyError = caddyLastError(
      readLogTail(platform::joinPath({program.values.dataDir, "logs", "caddy.log"})), domain);
  return decideCertificate(state);
}

}  // namespace kelmot::health
