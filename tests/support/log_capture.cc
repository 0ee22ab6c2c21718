/*
 * Points the program log at a file in its own folder and reads that file afresh whenever its text
 * is asked for.
 */
#include "log_capture.h"

#include "app/log.h"
#include "platform/files.h"

namespace kelmot::testing {

LogCapture::LogCapture() : path_(dir_.join("kelmot-server.log")) {
  (void)app::openProgramLog(path_);
}

// Runs before `dir_` is destroyed, so the log is closed first.
LogCapture::~LogCapture() { app::closeProgramLog(); }

std::string LogCapture::text() const {
  auto text = platform::readFile(path_);
  return text ? *text : std::string();
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> lines;
  const std::string all = text();
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    // A last line with no newline yet is still taken.
    if (end == std::string::npos) end = all.size();
    // A line is "YYYY/MM/DD HH:MM:SS message"; keep the message.
    std::string line = all.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Stamp and blank are 19 + 1 characters; a shorter line stays whole.
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return lines;
}

int LogCapture::count(const std::string& text) const {
  int n = 0;
  // Counts lines, not occurrences.
  for (const auto& line : lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace kelmot::testing
