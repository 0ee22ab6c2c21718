// The box's data folder, <dataDir>/data, may already hold a family database when setup
// begins, for instance from an earlier installation whose settings file was lost. Setup never
// deletes such a folder: it moves it aside to a sibling named
// data.before-setup-YYYYMMDD-HHMMSS (local time; "-2", "-3" … appended when that name is
// taken), so the box starts on an empty folder and a failed setup removes only what it made.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace kelmot::console {

// The sibling's name for a move at local time `now`, before any suffix.
std::string earlierDataName(std::chrono::system_clock::time_point now);

// Moves `dataFolder` aside when it exists and is anything but an empty folder. Returns the new
// path, or the empty text when there was nothing to move. Fails when the folder holds data
// and could not be moved; then nothing has changed and setup must not go on.
Result<std::string> moveEarlierDataAside(const std::string& dataFolder,
                                         std::chrono::system_clock::time_point now);

}  // namespace kelmot::console
