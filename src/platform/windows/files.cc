// Files and folders through the wide-character Win32 calls. Every handle opened here is
// non-inheritable (no security attributes asking otherwise), so a child started meanwhile on
// another thread never receives one. Files are made as ordinary files: on Windows the
// owner-only permission of the other build is the user's profile folder's own protection.
#include <windows.h>
// <windows.h> names its own ReplaceFileW "ReplaceFile"; ours must keep its name.
#undef ReplaceFile

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/handle.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {

using windows::Narrow;
using windows::SystemError;
using windows::UniqueHandle;
using windows::Widen;

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The folder above `path` by its text, or empty when `path` is a root ("C:\", "\\server\share"),
// a bare drive or a single name.
std::wstring Parent(const std::wstring& path) {
  std::size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  while (end > 0 && !IsSeparator(path[end - 1])) --end;
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  if (end == 0) return {};
  std::wstring parent = path.substr(0, end);
  if (parent.size() == 2 && parent[1] == L':') return {};
  return parent;
}

bool IsDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Status MakeDirsWide(const std::wstring& path, const std::string& shown) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return Ok();
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
    // A root or an existing folder answers with one of these; only a file in the way fails.
    if (IsDirectory(path)) return Ok();
    return SystemError("mkdir " + shown, code);
  }
  if (code != ERROR_PATH_NOT_FOUND) return SystemError("mkdir " + shown, code);
  const std::wstring parent = Parent(path);
  if (parent.empty()) return SystemError("mkdir " + shown, code);
  if (Status s = MakeDirsWide(parent, Narrow(parent)); !s) return s;
  if (CreateDirectoryW(path.c_str(), nullptr)) return Ok();
  code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS && IsDirectory(path)) return Ok();
  return SystemError("mkdir " + shown, code);
}

Status WriteWhole(HANDLE file, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) {
      return SystemError("write " + path, GetLastError());
    }
    data.remove_prefix(written);
  }
  return Ok();
}

Status WriteNew(const std::string& path, std::string_view data, bool durable) {
  // The durable write makes files in the data folder, where a link planted in its place must
  // not lead the write to a file elsewhere: the link itself is opened, and refused.
  const DWORD noFollow = durable ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  UniqueHandle file(CreateFileW(Widen(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | noFollow, nullptr));
  if (!file.valid()) return SystemError("open " + path, GetLastError());
  if (durable && windows::IsReparsePoint(file.get())) {
    return Error("open " + path + ": the file is a link");
  }
  if (Status s = WriteWhole(file.get(), data, path); !s) return s;
  if (durable && !FlushFileBuffers(file.get())) return SystemError("sync " + path, GetLastError());
  return Ok();
}

// Calls `visit` with each entry name of the folder `path` (no "." or ".."), stopping early
// when it returns false.
template <class Visit>
Status ForEachEntry(const std::string& path, Visit visit) {
  std::wstring pattern = Widen(path);
  if (!pattern.empty() && !IsSeparator(pattern.back())) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A folder with no entries at all (a drive root may be one) is no error.
    if (code == ERROR_FILE_NOT_FOUND && IsDirectory(Widen(path))) return Ok();
    return SystemError("open " + path, code);
  }
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    if (!visit(found)) break;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return Ok();
}

Status RemoveWide(const std::wstring& path, const std::string& shown) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return Ok();
    return SystemError("remove " + shown, code);
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (DeleteFileW(path.c_str())) return Ok();
    return SystemError("remove " + shown, GetLastError());
  }
  // A junction or symbolic link to a folder is removed itself; what it points at is left alone.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    Status inner = Ok();
    Status listed = ForEachEntry(shown, [&](const WIN32_FIND_DATAW& entry) {
      std::wstring child = path;
      if (!IsSeparator(child.back())) child += L'\\';
      child += entry.cFileName;
      if (Status s = RemoveWide(child, Narrow(child)); !s) inner = std::move(s);
      return true;
    });
    if (!listed) return listed;
    if (!inner) return inner;
  }
  if (RemoveDirectoryW(path.c_str())) return Ok();
  return SystemError("remove " + shown, GetLastError());
}

}  // namespace

Status MakeDirs(const std::string& path) {
  if (path.empty()) return Error("mkdir: empty path");
  return MakeDirsWide(Widen(path), path);
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueHandle file(CreateFileW(Widen(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return SystemError("open " + path, GetLastError());
  std::string content;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    content.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return SystemError("read " + path, GetLastError());
    }
    if (got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

Status WriteFile(const std::string& path, std::string_view data) {
  return WriteNew(path, data, /*durable=*/false);
}

Status WriteFileDurably(const std::string& path, std::string_view data) {
  return WriteNew(path, data, /*durable=*/true);
}

Status ReplaceFile(const std::string& from, const std::string& to) {
  if (MoveFileExW(Widen(from).c_str(), Widen(to).c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Ok();
  }
  return SystemError("rename " + from + " " + to, GetLastError());
}

Status SyncFolder(const std::string&) {
  // MOVEFILE_WRITE_THROUGH has made the rename durable already.
  return Ok();
}

Status Rename(const std::string& from, const std::string& to) {
  if (MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), 0)) return Ok();
  return SystemError("rename " + from + " " + to, GetLastError());
}

Status RemoveAll(const std::string& path) {
  if (path.empty()) return Ok();
  return RemoveWide(Widen(path), path);
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsNonEmptyDirectory(const std::string& path) {
  if (!IsDirectory(Widen(path))) return false;
  bool any = false;
  Status listed = ForEachEntry(path, [&](const WIN32_FIND_DATAW&) {
    any = true;
    return false;
  });
  return listed && any;
}

Result<std::vector<std::string>> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  Status listed = ForEachEntry(path, [&](const WIN32_FIND_DATAW& entry) {
    names.push_back(Narrow(entry.cFileName));
    return true;
  });
  if (!listed) return std::move(listed).error();
  return names;
}

}  // namespace kelmot::platform
