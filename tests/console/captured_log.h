// The program log of a console test: while a CapturedLog lives, every line goes to it instead
// of the log file, so a test can read what a failure wrote. One at a time.
//
//   CapturedLog log;
//   handler(request);
//   EXPECT_EQ(log.Count("/api/setup: "), 1);
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "app/log.h"
#include "platform/mutex.h"

namespace kelmot::console {

class CapturedLog {
 public:
  CapturedLog() {
    Clear();
    app::SetLogSinkForTesting(Keep);
  }
  ~CapturedLog() { app::SetLogSinkForTesting(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every line written so far, each with its date, time and final line feed.
  std::vector<std::string> Lines() {
    Store& s = TheStore();
    MutexLock lock(s.mu);
    return s.lines;
  }
  // How many lines hold `text`.
  int Count(const std::string& text) {
    const std::vector<std::string> lines = Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  // The whole log as one text, for failure messages.
  std::string Text() {
    std::string all;
    for (const std::string& line : Lines()) all += line;
    return all;
  }

 private:
  struct Store {
    Mutex mu;
    std::vector<std::string> lines GUARDED_BY(mu);
  };
  static Store& TheStore() {
    static Store store;
    return store;
  }
  static void Keep(std::string_view line) {
    Store& s = TheStore();
    MutexLock lock(s.mu);
    s.lines.emplace_back(line);
  }
  static void Clear() {
    Store& s = TheStore();
    MutexLock lock(s.mu);
    s.lines.clear();
  }
};

}  // namespace kelmot::console
