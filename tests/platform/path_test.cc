#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/environment.h"

namespace kelmot::platform {
namespace {

struct JoinCase {
  std::vector<std::string> parts;
  std::string want;
};

// A braced list has its length fixed in the source, so each size is spelled out. A row with no
// parts or more than four gives "unsupported" and fails the comparison.
std::string join(const std::vector<std::string>& p) {
  switch (p.size()) {
    case 1: return joinPath({p[0]});
    case 2: return joinPath({p[0], p[1]});
    case 3: return joinPath({p[0], p[1], p[2]});
    case 4: return joinPath({p[0], p[1], p[2], p[3]});
    default: return "unsupported";
  }
}

struct DirCase {
  std::string path;
  std::string want;
};

#if defined(_WIN32)
// ".." does not climb above the root of a drive, and a share's root keeps its two leading
// backslashes. At the start of a relative path ".." stays, as there is nothing for it to take
// back.
const JoinCase kJoinCases[] = {
    {{"C:\\Users\\ann\\AppData\\Local", "Kelmot Server"},
     "C:\\Users\\ann\\AppData\\Local\\Kelmot Server"},
    {{"C:\\Local\\", "Kelmot Server"}, "C:\\Local\\Kelmot Server"},
    {{"", "AppData", "Local", "Kelmot Server"}, "AppData\\Local\\Kelmot Server"},
    {{"C:/data", "logs", "box.log"}, "C:\\data\\logs\\box.log"},
    {{"C:\\a\\b", "..", "c"}, "C:\\a\\c"},
    {{"C:\\", "..", "x"}, "C:\\x"},
    {{"\\\\srv\\share\\", "x"}, "\\\\srv\\share\\x"},
    {{"a", ".", "b\\"}, "a\\b"},
    {{"..", "a"}, "..\\a"},
};
// A file right under the drive keeps the backslash in its folder: "C:" alone would mean the
// current folder of that drive.
const DirCase kDirCases[] = {
    {"C:\\Program Files\\Kelmot\\kelmot-server.exe", "C:\\Program Files\\Kelmot"},
    {"C:/Kelmot/kelmot-server.exe", "C:\\Kelmot"},
    {"C:\\kelmot-server.exe", "C:\\"},
    {"kelmot-server.exe", "."},
    {"", "."},
};
#else
// An empty first part is dropped and does not turn into a leading slash, so the result stays
// relative. Only empty parts give an empty path, while "a" and ".." cancel out to ".".
const JoinCase kJoinCases[] = {
    {{"/home/ann/.local/share", "Kelmot Server"}, "/home/ann/.local/share/Kelmot Server"},
    {{"/data/", "Kelmot Server"}, "/data/Kelmot Server"},
    {{"", ".local", "share", "Kelmot Server"}, ".local/share/Kelmot Server"},
    {{"/data//x", "logs", "box.log"}, "/data/x/logs/box.log"},
    {{"/a/b", "..", "c"}, "/a/c"},
    {{"/", "..", "x"}, "/x"},
    {{"a", ".", "b/"}, "a/b"},
    {{"..", "a"}, "../a"},
    {{"a", "..", ".."}, ".."},
    {{"a", ".."}, "."},
    {{"", ""}, ""},
    // A backslash is an ordinary character in a Linux file name.
    {{"a\\b", "c"}, "a\\b/c"},
};
// With a slash at the end, the folder is the whole path before it: /opt//kelmot/ gives /opt/kelmot
// and not /opt.
const DirCase kDirCases[] = {
    {"/opt/kelmot/kelmot-server", "/opt/kelmot"},
    {"/kelmot-server", "/"},
    {"kelmot-server", "."},
    {"bin/kelmot-server", "bin"},
    {"/opt//kelmot/", "/opt/kelmot"},
    {"", "."},
};
#endif

TEST(JoinPath, JoinsWithTheNativeSeparatorAndCleans) {
  for (const JoinCase& c : kJoinCases) {
    SCOPED_TRACE(::testing::PrintToString(c.parts));
    EXPECT_EQ(join(c.parts), c.want);
  }
}

TEST(DirName, GivesTheFolderBeforeTheLastSeparator) {
  for (const DirCase& c : kDirCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dirName(c.path), c.want);
  }
}

TEST(AbsolutePath, JoinsARelativePathToTheWorkingFolderAndCleans) {
  const std::string here = std::filesystem::current_path().string();
  // Already absolute, so it must come back without the working folder in front, though still
  // cleaned.
  const std::string inside = joinPath({here, "x"});
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"rel/data", joinPath({here, "rel", "data"})},
      {"./a/../b", joinPath({here, "b"})},
      {".", joinPath({here})},
      {inside, inside},
      {inside + "/./y/..", inside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(absolutePath(c.in), c.want);
  }
}

}  // namespace
}  // namespace kelmot::platform
