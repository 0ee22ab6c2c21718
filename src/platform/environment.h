// The environment and the running program: variables, the whole environment and the rule by
// which a child's is made, the executable's path, and paths made absolute or joined by their
// text.
//
// Part of the one door to the operating system: `posix/` and `windows/` implement it, and no
// other folder includes a system header. Paths are UTF-8 text. Unless a contract says
// otherwise these functions may be called from any thread and touch no shared state of the
// program.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelmot::platform {

// The variable's value, or nullopt when it is unset or set to the empty text.
std::optional<std::string> getEnv(std::string_view name);

// The whole environment of this process as NAME=value entries, in the system's order.
std::vector<std::string> environment();

// The full path of the running executable; empty when the system will not say.
std::string executablePath();

// The folder that holds `path` (the text before the last separator); "." when there is none.
std::string dirName(std::string_view path);

// `path` made absolute against the process's working folder at the moment of the call, and
// cleaned by its text (Windows: GetFullPathNameW, which also resolves a drive-relative path).
// An absolute path comes back only cleaned. When the system cannot tell the working folder,
// `path` comes back as it was.
std::string absolutePath(const std::string& path);

// Joins path parts with the native separator ('\' on Windows, '/' elsewhere), skipping
// empty parts and cleaning the result by its text alone: no doubled separators, no
// separator at the end, "." and ".." resolved.
std::string joinPath(std::initializer_list<std::string_view> parts);

// The environment rule for children: `base` followed by `extra`; where a name occurs more
// than once the last entry wins, keeping the place of the first. Names are compared without
// regard to case when `foldCase` (Windows), exactly otherwise. Entries whose name begins
// with '=' (Windows drive variables) are kept as they are.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& base,
                                          const std::vector<std::string>& extra, bool foldCase);

// mergeEnvironment with the native rule, over this program's environment at this moment.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra);

}  // namespace kelmot::platform
