// What both systems write the same way about the firewall's profiles.
#include "platform/firewall.h"

namespace kelmot::platform {

int profileIndex(unsigned profileBit) {
  switch (profileBit) {
    case kDomainProfile: return 0;
    case kPrivateProfile: return 1;
    case kPublicProfile: return 2;
    default: return -1;
  }
}

}  // namespace kelmot::platform
