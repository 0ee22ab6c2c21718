// The computer's local clock, as the C library's time zone rules give it.
#include <time.h>

#include <chrono>

#include "platform/local_time.h"

namespace kelmot::platform {

CivilTime localTime(std::chrono::system_clock::time_point t) {
  const time_t seconds = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  localtime_r(&seconds, &local);
  CivilTime civil;
  civil.year = local.tm_year + 1900;
  civil.month = local.tm_mon + 1;
  civil.day = local.tm_mday;
  civil.hour = local.tm_hour;
  civil.minute = local.tm_min;
  civil.second = local.tm_sec;
  return civil;
}

}  // namespace kelmot::platform
