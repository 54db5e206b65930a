/*
 * Appends finished batches to one CSV file per day in a directory, choosing the file from an
 * injected clock. rotate keeps a cached day start and file name, and recomputes them only when the
 * clock leaves that day. store calls rotate before each batch and builds the batch's whole text in
 * a reused buffer. It then appends the text with O_APPEND, and after a failed write it cuts the
 * file back to the size it had before the batch.
 */
#include "cdr/cdr_file_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cdr/cdr_format.h"

namespace {

// Called right after the failing call, so strerror still reads that call's errno. The prefix and
// the path are joined with nothing between them, which is why every prefix ends in a space.
std::string errnoText(const char* what, const std::string& path) {
  return std::string(what) + path + " (" + std::strerror(errno) + ")";
}

}  // namespace

// A path that exists but is not a directory fails with errno set to ENOTDIR. EEXIST counts as
// success because the directory may appear between the stat and the mkdir.
bool ensureCDRDirectory(const std::string& directory) {
  struct stat st {};
  if (stat(directory.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  return mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST;
}

CDRFileBackend::CDRFileBackend(Clock& clock, std::string directory, int offsetMinutes,
                               bool anonymise)
    : clock_(clock),
      directory_(std::move(directory)),
      offsetMinutes_(offsetMinutes),
      anonymise_(anonymise) {
  rotate();
}

void CDRFileBackend::rotate() {
  const int64_t now = static_cast<int64_t>(clock_.nowUs() / 1000000ULL);
  // A clock set back also moves the day, as a day that has ended does.
  if (haveDay_ && now >= dayStart_ && now - dayStart_ < 86400) return;
  dayStart_ = cdrDayStart(now, offsetMinutes_);
  fileName_ = cdrFileName(dayStart_, offsetMinutes_);
  haveDay_ = true;
}

const std::string& CDRFileBackend::currentFile() {
  rotate();
  return fileName_;
}

bool CDRFileBackend::store(const std::vector<CDRRecord>& batch, uint64_t /*batchId*/, int mode,
                           std::string& error) {
  if (batch.empty()) return true;
  rotate();
  const std::string path = directory_ + fileName_;
  if (!ensureCDRDirectory(directory_)) {
    error = errnoText("Failed to open CDR file: ", path);
    return false;
  }
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd == -1) {
    error = errnoText("Failed to open CDR file: ", path);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) == -1) {
    error = errnoText("Failed to read the size of CDR file: ", path);
    close(fd);
    return false;
  }
  text_.clear();
  // The size is taken after opening, so a new file, a deleted and recreated file, or a file cut
  // back to nothing each get the header before their first line.
  if (st.st_size == 0) {
    text_ += kCDRCSVHeader;
    text_ += '\n';
  }
  for (const CDRRecord& r : batch) appendCSVLine(text_, r, mode, anonymise_);

  // write may accept fewer bytes than asked. The loop resumes at done, retries after EINTR, and
  // stops at the first other error.
  size_t done = 0;
  bool ok = true;
  while (done < text_.size()) {
    ssize_t n = write(fd, text_.data() + done, text_.size() - done);
    if (n == -1) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (!ok) {
    error = errnoText("Failed to write CDR file: ", path);
    // No torn line: the next attempt starts where this one did.
    if (ftruncate(fd, st.st_size) == -1) error += "; the file could not be cut back";
    close(fd);
    return false;
  }
  if (close(fd) == -1) {
    error = errnoText("Failed to close CDR file: ", path);
    return false;
  }
  return true;
}
