// Files and folders through the wide-character Win32 calls. Every handle opened here is
// non-inheritable (no security attributes asking otherwise), so a child started meanwhile on
// another thread never receives one. Files are made as ordinary files: on Windows the
// owner-only permission of the other build is the user's profile folder's own protection.
#include <windows.h>
// <windows.h> names its own ReplaceFileW "replaceFile"; ours must keep its name.
#undef replaceFile

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/windows/handle.h"
#include "platform/windows/system_error.h"
#include "platform/windows/wide.h"

namespace kelmot::platform {

using windows::narrow;
using windows::systemError;
using windows::UniqueHandle;
using windows::widen;

namespace {

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The folder above `path` by its text, or empty when `path` is a root ("C:\", "\\server\share"),
// a bare drive or a single name.
std::wstring parent(const std::wstring& path) {
  std::size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  while (end > 0 && !isSeparator(path[end - 1])) --end;
  while (end > 0 && isSeparator(path[end - 1])) --end;
  if (end == 0) return {};
  std::wstring parent = path.substr(0, end);
  if (parent.size() == 2 && parent[1] == L':') return {};
  return parent;
}

bool isDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Status makeDirsWide(const std::wstring& path, const std::string& shown) {
  if (CreateDirectoryW(path.c_str(), nullptr)) return ok();
  DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS || code == ERROR_ACCESS_DENIED) {
    // A root or an existing folder answers with one of these; only a file in the way fails.
    if (isDirectory(path)) return ok();
    return systemError("mkdir " + shown, code);
  }
  if (code != ERROR_PATH_NOT_FOUND) return systemError("mkdir " + shown, code);
  const std::wstring above = parent(path);
  if (above.empty()) return systemError("mkdir " + shown, code);
  if (Status s = makeDirsWide(above, narrow(above)); !s) return s;
  if (CreateDirectoryW(path.c_str(), nullptr)) return ok();
  code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS && isDirectory(path)) return ok();
  return systemError("mkdir " + shown, code);
}

Status writeWhole(HANDLE file, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) {
      return systemError("write " + path, GetLastError());
    }
    data.remove_prefix(written);
  }
  return ok();
}

Status writeNew(const std::string& path, std::string_view data, bool durable) {
  // The durable write makes files in the data folder, where a link planted in its place must
  // not lead the write to a file elsewhere: the link itself is opened, and refused.
  const DWORD noFollow = durable ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  UniqueHandle file(CreateFileW(widen(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | noFollow, nullptr));
  if (!file.valid()) return systemError("open " + path, GetLastError());
  if (durable && windows::isReparsePoint(file.get())) {
    return Error("open " + path + ": the file is a link");
  }
  if (Status s = writeWhole(file.get(), data, path); !s) return s;
  if (durable && !FlushFileBuffers(file.get())) return systemError("sync " + path, GetLastError());
  return ok();
}

// Calls `visit` with each entry name of the folder `path` (no "." or ".."), stopping early
// when it returns false.
template <class Visit>
Status forEachEntry(const std::string& path, Visit visit) {
  std::wstring pattern = widen(path);
  if (!pattern.empty() && !isSeparator(pattern.back())) pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found;
  HANDLE search =
      FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A folder with no entries at all (a drive root may be one) is no error.
    if (code == ERROR_FILE_NOT_FOUND && isDirectory(widen(path))) return ok();
    return systemError("open " + path, code);
  }
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    if (!visit(found)) break;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return ok();
}

Status removeWide(const std::wstring& path, const std::string& shown) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return ok();
    return systemError("remove " + shown, code);
  }
  if (attributes & FILE_ATTRIBUTE_READONLY) {
    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    if (DeleteFileW(path.c_str())) return ok();
    return systemError("remove " + shown, GetLastError());
  }
  // A junction or symbolic link to a folder is removed itself; what it points at is left alone.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    Status inner = ok();
    Status listed = forEachEntry(shown, [&](const WIN32_FIND_DATAW& entry) {
      std::wstring child = path;
      if (!isSeparator(child.back())) child += L'\\';
      child += entry.cFileName;
      if (Status s = removeWide(child, narrow(child)); !s) inner = std::move(s);
      return true;
    });
    if (!listed) return listed;
    if (!inner) return inner;
  }
  if (RemoveDirectoryW(path.c_str())) return ok();
  return systemError("remove " + shown, GetLastError());
}

}  // namespace

Status makeDirs(const std::string& path) {
  if (path.empty()) return Error("mkdir: empty path");
  return makeDirsWide(widen(path), path);
}

Result<std::string> readFile(const std::string& path) {
  UniqueHandle file(CreateFileW(widen(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return systemError("open " + path, GetLastError());
  std::string content;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    content.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return systemError("read " + path, GetLastError());
    }
    if (got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

Result<std::string> readSmallRegularFile(const std::string& path, std::size_t limit) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, never what it points at, so a link is
  // seen as one and refused below.
  UniqueHandle file(CreateFileW(widen(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return systemError("open " + path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return Error(path + " is not a regular file");
  }
  const std::string tooLarge = path + " is larger than " + std::to_string(limit) + " bytes";
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > limit) return Error(tooLarge);
  std::string content;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      return systemError("read " + path, GetLastError());
    }
    if (got == 0) return content;
    if (content.size() + got > limit) return Error(tooLarge);
    content.append(buffer, got);
  }
}

Status writeFile(const std::string& path, std::string_view data) {
  return writeNew(path, data, /*durable=*/false);
}

Status writeFileDurably(const std::string& path, std::string_view data) {
  return writeNew(path, data, /*durable=*/true);
}

Status replaceFile(const std::string& from, const std::string& to) {
  // An antivirus scanner opens a file that has just been written, often without sharing it,
  // and Windows' own indexer may hold the old one for a moment: the rename then fails with
  // one of these errors although nothing is wrong. Well-kept Windows tools try again for a
  // second or two; a file that stays held after that is a real failure.
  constexpr ULONGLONG kPatienceMs = 2000;
  const std::wstring source = widen(from);
  const std::wstring target = widen(to);
  const ULONGLONG deadline = GetTickCount64() + kPatienceMs;
  DWORD pauseMs = 10;
  for (;;) {
    if (MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return ok();
    }
    const DWORD code = GetLastError();
    const bool transient = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED ||
                           code == ERROR_LOCK_VIOLATION;
    if (!transient || GetTickCount64() + pauseMs > deadline) {
      return systemError("rename " + from + " " + to, code);
    }
    Sleep(pauseMs);
    pauseMs = std::min<DWORD>(pauseMs * 2, 200);
  }
}

Status syncFolder(const std::string&) {
  // MOVEFILE_WRITE_THROUGH has made the rename durable already.
  return ok();
}

Status rename(const std::string& from, const std::string& to) {
  if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), 0)) return ok();
  return systemError("rename " + from + " " + to, GetLastError());
}

Status removeAll(const std::string& path) {
  if (path.empty()) return ok();
  return removeWide(widen(path), path);
}

bool exists(const std::string& path) {
  return GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool isNonEmptyDirectory(const std::string& path) {
  if (!isDirectory(widen(path))) return false;
  bool any = false;
  Status listed = forEachEntry(path, [&](const WIN32_FIND_DATAW&) {
    any = true;
    return false;
  });
  return listed && any;
}

Result<std::vector<std::string>> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  Status listed = forEachEntry(path, [&](const WIN32_FIND_DATAW& entry) {
    names.push_back(narrow(entry.cFileName));
    return true;
  });
  if (!listed) return std::move(listed).error();
  return names;
}

Result<FileFacts> fileFacts(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data) == 0) {
    return systemError("stat " + path, GetLastError());
  }
  FileFacts facts;
  facts.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  // A FILETIME counts 100-nanosecond steps from 1601; the system clock counts from 1970.
  constexpr std::uint64_t kFrom1601To1970 = 116444736000000000ULL;
  const std::uint64_t ticks = (std::uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
                              data.ftLastWriteTime.dwLowDateTime;
  const auto since1970 = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>(
      static_cast<std::int64_t>(ticks) - static_cast<std::int64_t>(kFrom1601To1970));
  facts.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since1970));
  return facts;
}

Result<std::uint64_t> freeBytes(const std::string& path) {
  ULARGE_INTEGER available{};
  if (GetDiskFreeSpaceExW(widen(path).c_str(), &available, nullptr, nullptr) == 0) {
    return systemError("free space of " + path, GetLastError());
  }
  return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace kelmot::platform
