/*
 * Finds the directory holding a path and fsyncs it, so a renamed file's directory entry survives a
 * power cut.
 */
#include "runtime/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // A file directly under root keeps "/" rather than an empty directory name.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void syncDirectoryOf(const std::string& path) {
  int fd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1) return;
  ::fsync(fd);
  ::close(fd);
}
