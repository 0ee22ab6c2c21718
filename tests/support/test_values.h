// The values of a test's Program: the defaults, with the test's own folders.
#pragma once

#include <string>

#include "app/state.h"

namespace kelmot::testing {

inline app::ProcessValues valuesIn(const std::string& dataDir, const std::string& appDir = {}) {
  app::ProcessValues values;
  values.dataDir = dataDir;
  values.appDir = appDir;
  return values;
}

}  // namespace kelmot::testing
