// The program log: one logger for the whole process, writing to logs/kelmot-server.log in the
// data folder (or to standard error when that file cannot be opened). Each line is the local
// date and time, a blank and the message:
//
//   2026/12/15 16:05:09 Kelmot Server 1.0 starting (data C:\Users\a\AppData\Local\Kelmot Server)
//
// Any thread may log; a line is written whole with one write under the logger's own lock, so
// lines never interleave. Nothing secret (the console token, the organizer's password) is ever
// passed to it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelmot::app {

// Sends the log to `path` from now on, opened for appending (0600). On failure the log stays
// on standard error and the error is returned.
Status openProgramLog(const std::string& path);

// Writes one line. A line feed is added unless the message already ends with one.
void log(std::string_view message);

// The line as written for `message` at `when` (exposed for tests).
std::string formatLogLine(std::chrono::system_clock::time_point when, std::string_view message);

// Closes the log file; the log goes to standard error again. Tests that opened a log of their
// own close it before they remove its folder.
void closeProgramLog();

}  // namespace kelmot::app
