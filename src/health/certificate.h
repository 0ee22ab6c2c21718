// The `certificate` check, for a family's own web address: Caddy holds a certificate for it in
// its own folder (<dataDir>/caddy/caddy/certificates/<issuer>/<address>/<address>.crt) and it
// has not expired; otherwise the sentence says it is not there yet, or why, from Caddy's last
// error line about it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/program.h"
#include "health/check.h"

namespace kelmot::health {

// The end of the validity (notAfter) of the first certificate in PEM `text`; nullopt when the
// text holds no certificate that can be read (pure).
std::optional<std::chrono::system_clock::time_point> certificateEnd(std::string_view text);

struct CertificateState {
  std::string domain;
  // The ends of the certificates found for the address (one per issuer folder).
  std::vector<std::chrono::system_clock::time_point> ends;
  // A certificate file that was found but could not be read.
  bool unreadable = false;
  std::string caddyError;  // Caddy's last error line about the address
  std::chrono::system_clock::time_point now;
};

// Decides `certificate` (pure): ok while one of the certificates is valid at `now` (its end
// later than now); not ok when all have expired, naming the date, or when none is there and
// Caddy said why; cannot tell when none is there yet and Caddy has said nothing (it may still
// be getting the first one).
Check decideCertificate(const CertificateState& state);

// Looks in Caddy's folder and its log, and decides. Web address only.
Check checkCertificate(app::Program& program, const std::string& domain);

}  // namespace kelmot::health
