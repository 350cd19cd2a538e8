#pragma once
// File helpers with Go-like error texts ("open PATH: REASON").
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tormel {

// A failed system call: the operation, the path and errno.
struct SystemError : ErrorPayload {
  int code = 0;
  explicit SystemError(int c) : code(c) {}
};
// "op path: strerror(code)", carrying SystemError.
Error sysError(std::string_view op, std::string_view path, int code);
bool isNotExist(const Error& e);
bool isExist(const Error& e);

Result<std::string> readFile(const std::string& path);

// Creates or truncates path with the given mode, writes data and fsyncs it.
Status writeFile(const std::string& path, std::string_view data, mode_t mode = 0600);

// Runs on a file still open for writing, before it gets its final name: sets owner or mode on the file
// itself, never through its path.
using OpenFileHook = std::function<Status(int fd, const std::string& path)>;

// Writes data to path + ".tmp" with the given mode, fsyncs it and renames it over path, so readers
// see the old content or the new, never a part. The temporary file is created exclusively, never
// through a link (a stale one is removed first), and the mode is set on the open file; `beforeRename`
// may add an owner. The temporary file is removed on failure.
Status atomicWrite(const std::string& path, std::string_view data, mode_t mode = 0600,
                   const OpenFileHook& beforeRename = {});
// The same for `name` in the folder open as dirFd; `shown` names the file in errors.
Status atomicWriteAt(int dirFd, const std::string& name, const std::string& shown, std::string_view data,
                     mode_t mode = 0600, const OpenFileHook& beforeRename = {});

// Creates `name` in the folder open as dirFd with data only if it does not exist yet, and never leaves
// it partly written: the data goes to a temporary file first, which is then linked into place (failing
// with EEXIST if the name exists). `shown` names the file in errors.
Status createExclusiveAt(int dirFd, const std::string& name, const std::string& shown, std::string_view data,
                         mode_t mode = 0600);

// Reads fd to its end (path names it in the error).
Result<std::string> readAll(int fd, const std::string& path);

// Writes all of data to fd (path names it in the error).
Status writeAll(int fd, std::string_view data, const std::string& path);

// mkdir -p with the mode for the folders it creates.
Status mkdirAll(const std::string& path, mode_t mode);

std::string joinPath(std::string_view dir, std::string_view name);
std::string baseName(std::string_view path);

}  // namespace tormel
