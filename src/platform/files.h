// Files and folders: reading and writing whole files (durably where it matters), replacing
// one in a single step, listing, removing, and a file's size and time and a volume's free room.
//
// Part of the one door to the operating system: `posix/` and `windows/` implement it, and no
// other folder includes a system header. Paths are UTF-8 text. Unless a contract says
// otherwise these functions may be called from any thread and touch no shared state of the
// program.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelmot::platform {

// Makes `path` and every missing folder above it, with permission bits 0700.
Status makeDirs(const std::string& path);

// The whole content of a file.
Result<std::string> readFile(const std::string& path);

// The whole content of a file that someone else may have put in place of ours: read only
// when `path` is a regular file (not a link or any reparse point, FIFO, device or folder;
// opened without following a link and without waiting for a writer) of at most `limit`
// bytes. Otherwise fails with "<path> is not a regular file" or "<path> is larger than
// <limit> bytes" (or the system's reason it cannot be opened) and reads nothing.
Result<std::string> readSmallRegularFile(const std::string& path, std::size_t limit);

// Creates (0600) or empties `path` and writes `data` whole. Nothing is flushed.
Status writeFile(const std::string& path, std::string_view data);

// As writeFile, then flushes the file to stable storage before it is closed. Never writes
// through a link: when `path` is a symbolic link (Windows: any reparse point) it fails and
// what the link points at is left alone.
Status writeFileDurably(const std::string& path, std::string_view data);

// Renames `from` to `to`, replacing `to` in one step; a link at `to` is replaced itself, never
// followed (Windows: MoveFileExW with REPLACE_EXISTING|WRITE_THROUGH, durable on return;
// POSIX: rename, made durable by syncFolder afterwards). On Windows a sharing, access or lock
// error, which an antivirus scanner's look at a fresh file causes, is tried again for up to
// about two seconds. Fails only when `to` was not replaced; the error names both files.
Status replaceFile(const std::string& from, const std::string& to);

// Makes the latest renames in `folder` durable (POSIX: fsync of the folder; Windows: nothing
// to do, since replaceFile writes through). A file system that cannot sync a folder counts
// as done.
Status syncFolder(const std::string& folder);

// Renames a file or folder; fails when `to` exists.
Status rename(const std::string& from, const std::string& to);

// Removes `path` and everything inside it; a missing path is no error.
Status removeAll(const std::string& path);

// Whether anything exists at `path`.
bool exists(const std::string& path);

// Whether `path` is a folder that holds at least one entry.
bool isNonEmptyDirectory(const std::string& path);

// The names of the entries in a folder (no "." or ".."), in the system's order.
Result<std::vector<std::string>> listDirectory(const std::string& path);

// The size and the time of the last change of the file (or folder) at `path`, following links.
struct FileFacts {
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};
Result<FileFacts> fileFacts(const std::string& path);

// The bytes free for this account on the volume that holds `path`.
Result<std::uint64_t> freeBytes(const std::string& path);

}  // namespace kelmot::platform
