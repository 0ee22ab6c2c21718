// The wall clock read in the computer's time zone.
#include <ctime>

#include "platform/local_time.h"

namespace kelmot::platform {

CivilTime localTime(std::chrono::system_clock::time_point t) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm local{};
  if (localtime_s(&local, &seconds) != 0) return {};
  return CivilTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour,        local.tm_min,     local.tm_sec};
}

}  // namespace kelmot::platform
