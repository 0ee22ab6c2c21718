// A symbolic link made on purpose, for the tests of files that must never be written through
// one.
#include "files.h"

#if defined(_WIN32)
#include <windows.h>

#include "platform/windows/wide.h"
#endif

namespace kelmot::testing {

bool makeLink(const std::string& target, const std::string& link) {
#if defined(_WIN32)
  // The C++ library of MinGW makes no links on Windows, so the system is asked itself: a file
  // link, allowed without elevation where developer mode is on. Wine answers success and makes
  // nothing, so the link is looked for afterwards.
  const std::wstring at = platform::windows::widen(link);
  if (!CreateSymbolicLinkW(at.c_str(), platform::windows::widen(target).c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return false;
  }
  const DWORD attributes = GetFileAttributesW(at.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  return !ec;
#endif
}

}  // namespace kelmot::testing
