// What the children's logs say last: the box's last line when it keeps ending, and Caddy's
// last error since it last served, which names why the phones' port or the certificate fails
// ("listen tcp :8096: bind: address already in use").
#pragma once

#include <cstddef>
#include <string>

namespace kelmot::health {

// The last `limit` bytes of the file at `path`, or empty when it cannot be read. Any thread.
std::string readLogTail(const std::string& path, std::size_t limit = 16 * 1024);

// The last line of `text` that holds more than white space, trimmed (pure); empty when none.
std::string lastLine(const std::string& text);

// Caddy's last error in `text` since its last "serving initial configuration" (pure): the
// reason of an error line (the `error` member of a JSON log line, else its `msg`, else the
// text after "Error: "); when `about` is not empty, only lines that mention it count. Empty
// when there is none.
std::string caddyLastError(const std::string& text, const std::string& about = {});

}  // namespace kelmot::health
