// The limit on open descriptors on Linux, raised as far as the hard limit allows.
#include <sys/resource.h>

#include "platform/open_files.h"

namespace kelmot::platform {

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  rlimit raised = limit;
  raised.rlim_cur = limit.rlim_max;
  // An unlimited hard limit is refused on Linux beyond fs.nr_open; the soft limit then stays.
  (void)setrlimit(RLIMIT_NOFILE, &raised);
}

}  // namespace kelmot::platform
