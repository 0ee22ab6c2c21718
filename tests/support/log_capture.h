// The program log, read back: a test that checks what was logged opens the real log on a file
// of its own and reads its lines.
#pragma once

#include <string>
#include <vector>

#include "wait_for.h"

namespace kelmot::testing {

class LogCapture {
 public:
  // Sends the program log to a fresh file.
  LogCapture();
  // Closes it; the log goes to standard error again.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written since, each without its date and time and its line end.
  std::vector<std::string> lines() const;
  // How many of them contain `text`.
  int count(const std::string& text) const;
  // The file's whole text, as written.
  std::string text() const;
  // The file's path.
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

}  // namespace kelmot::testing
