// One child of this run as children.json records it: its name, its process and the group its
// tree runs in (see supervise/child_records.h, which reads and writes the file).
#pragma once

#include <string>

#include "platform/process_identity.h"

namespace kelmot::app {

struct ChildRecord {
  std::string name;
  platform::ProcessIdentity process;
  std::string group;
};

}  // namespace kelmot::app
