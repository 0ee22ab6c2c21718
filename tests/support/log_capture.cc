#include "log_capture.h"

#include "app/log.h"
#include "platform/platform.h"

namespace kelmot::testing {

LogCapture::LogCapture() : path_(dir_.Join("kelmot-server.log")) {
  (void)app::OpenProgramLog(path_);
}

LogCapture::~LogCapture() { app::CloseProgramLog(); }

std::string LogCapture::Text() const {
  auto text = platform::ReadFile(path_);
  return text ? *text : std::string();
}

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> lines;
  const std::string text = Text();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // A line is "YYYY/MM/DD HH:MM:SS message"; keep the message.
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    start = end + 1;
  }
  return lines;
}

int LogCapture::Count(const std::string& text) const {
  int n = 0;
  for (const auto& line : Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

}  // namespace kelmot::testing
