#include "state/journal_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "runtime/log.h"
#include "runtime/file_sync.h"

namespace {

using ull = unsigned long long;

// Larger than any record, so a record never has to be read in pieces.
constexpr size_t kLoadChunk = 1 << 20;
static_assert(kLoadChunk > kJournalRecordHeader + kJournalMaxPayload);
// The snapshot is written in pieces of about this size.
constexpr size_t kSnapshotChunk = 1 << 20;

const char* endName(JournalImage::End end) {
  switch (end) {
    case JournalImage::End::Clean: return "clean";
    case JournalImage::End::NoMagic: return "not a state journal";
    case JournalImage::End::Torn: return "torn record";
    case JournalImage::End::Corrupt: return "corrupt record";
  }
  return "?";
}

bool writeAll(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n == -1) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

JournalStateStore::JournalStateStore(std::string path, MetricsRegistry& metrics,
                                     uint64_t rewriteBytes)
    : path_(std::move(path)),
      rewriteBytes_(rewriteBytes),
      commits_(metrics.counter("stateJournalCommitTotal")),
      rewrites_(metrics.counter("stateJournalRewriteTotal")),
      writeFailures_(metrics.counter("stateJournalWriteFail")),
      size_(metrics.gauge("stateJournalSize")) {}

JournalStateStore::~JournalStateStore() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (fd_ != -1) ::close(fd_);
}

uint64_t JournalStateStore::record(const StateChange& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t before = pending_.size();
  if (!encodeJournalRecord(pending_, change)) return 0;
  if (rewriting_) rewriteTail_.append(pending_, before, std::string::npos);
  if (before == 0) wake_.notify_one();
  return ++lastTicket_;
}

uint64_t JournalStateStore::durableTicket() const {
  return durableTicket_.load(std::memory_order_acquire);
}

void JournalStateStore::setDurableListener(std::function<void()> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

void JournalStateStore::announceDurable() {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener = listener_;
  }
  if (listener) listener();
}

uint64_t JournalStateStore::fileSize() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileSize_;
}

void JournalStateStore::sync() {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t want = lastTicket_;
  durable_.wait(lock, [&] { return durableTicket_.load() >= want || !started_ || stop_; });
}

void JournalStateStore::setSnapshotSource(SnapshotSource source) { source_ = std::move(source); }

// ---------------------------------------------------------------------------
// Loading

void JournalStateStore::load(const StateSink& sink) {
  loadReport_ = LoadReport();
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd == -1) return;
  loadReport_.existed = true;

  // The image decoder works on one buffer; the file is fed through it a
  // chunk at a time, each chunk starting at the first record not yet read.
  std::vector<uint8_t> buf(kLoadChunk);
  size_t have = 0;
  uint64_t fileOffset = 0;  // file offset of buf[0]
  bool first = true;
  bool eof = false;
  JournalImage::End end = JournalImage::End::Clean;
  for (;;) {
    while (!eof && have < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + have, buf.size() - have);
      if (n == -1 && errno == EINTR) continue;
      if (n <= 0) {
        eof = true;
        break;
      }
      have += static_cast<size_t>(n);
    }
    size_t consumed;
    JournalImage::End chunkEnd;
    if (first) {
      JournalImage image = decodeJournalImage(buf.data(), have, [&](const StateChange& c) {
        ++loadReport_.records;
        sink(c);
      });
      consumed = image.goodBytes;
      chunkEnd = image.end;
      first = false;
    } else {
      // Later chunks carry no magic: decode records directly.
      consumed = 0;
      chunkEnd = JournalImage::End::Clean;
      while (consumed < have) {
        StateChange c;
        size_t used = 0;
        JournalDecode r = decodeJournalRecord(buf.data() + consumed, have - consumed, c, used);
        if (r != JournalDecode::Ok) {
          chunkEnd = r == JournalDecode::NeedMore ? JournalImage::End::Torn
                                                  : JournalImage::End::Corrupt;
          break;
        }
        consumed += used;
        ++loadReport_.records;
        sink(c);
      }
    }
    loadReport_.goodBytes = fileOffset + consumed;
    loadReport_.fileBytes = fileOffset + have;
    if (chunkEnd == JournalImage::End::Clean || chunkEnd == JournalImage::End::NoMagic ||
        chunkEnd == JournalImage::End::Corrupt) {
      end = chunkEnd;
      if (chunkEnd == JournalImage::End::Clean && !eof) {
        // The whole chunk was good; read on.
        fileOffset += have;
        have = 0;
        continue;
      }
      break;
    }
    // Torn at the end of this chunk: only a real end of file makes it torn.
    if (eof) {
      end = JournalImage::End::Torn;
      break;
    }
    std::memmove(buf.data(), buf.data() + consumed, have - consumed);
    have -= consumed;
    fileOffset += consumed;
  }
  // Anything unread beyond the buffer still belongs to the file's size.
  struct stat st;
  if (::fstat(fd, &st) == 0) loadReport_.fileBytes = static_cast<uint64_t>(st.st_size);
  ::close(fd);
  loadReport_.end = end;

  if (end == JournalImage::End::Clean) {
    logApplication(INFO, this, component_, "load", "Loaded %llu records from %s (%llu bytes)",
                   ull(loadReport_.records), path_.c_str(), ull(loadReport_.fileBytes));
    return;
  }
  // What follows the damage cannot be trusted record by record; the file is
  // kept for inspection and the start-up rewrite replaces it.
  const std::string damaged = path_ + ".damaged";
  ::rename(path_.c_str(), damaged.c_str());
  logApplication(WARNING, this, component_, "load",
                 "%s: %s at offset %llu of %llu; %llu records read before it, file kept as %s",
                 path_.c_str(), endName(end), ull(loadReport_.goodBytes),
                 ull(loadReport_.fileBytes), ull(loadReport_.records), damaged.c_str());
}

// ---------------------------------------------------------------------------
// Committing

bool JournalStateStore::writeAt(int fd, const std::string& data, uint64_t offset) {
  return writeAll(fd, data.data(), data.size(), offset) && ::fdatasync(fd) == 0;
}

bool JournalStateStore::start() {
  if (!rewrite()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = true;
  stop_ = false;
  thread_ = std::thread([this] { commitLoop(); });
  return true;
}

void JournalStateStore::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return;
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The thread committed everything before it ended.
  rewrite();
  std::lock_guard<std::mutex> lock(mutex_);
  started_ = false;
  durable_.notify_all();
}

void JournalStateStore::commitLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !pending_.empty(); });
    if (pending_.empty()) break;  // stopping with nothing left
    writing_.swap(pending_);
    pending_.clear();
    const uint64_t ticket = lastTicket_;
    const uint64_t offset = fileSize_;
    const int fd = fd_;
    lock.unlock();

    const bool ok = writeAt(fd, writing_, offset);

    lock.lock();
    if (!ok) {
      // Nothing is acknowledged that is not on disk: the changes go back in
      // front of the newer ones and the write is tried again; the answers
      // that wait for them keep waiting, so the peers slow down rather than
      // being told something the disk does not hold.
      writeFailures_.increment();
      if (!failing_) {
        logApplication(SEVERE, this, component_, "commit", "Writing %s failed: %s",
                       path_.c_str(), std::strerror(errno));
        failing_ = true;
      }
      writing_.append(pending_);
      pending_.swap(writing_);
      writing_.clear();
      lock.unlock();
      ::ftruncate(fd, static_cast<off_t>(offset));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      lock.lock();
      if (stop_) break;  // shutting down on a failing disk: give up
      continue;
    }
    if (failing_) {
      logApplication(INFO, this, component_, "commit", "Writing %s works again", path_.c_str());
      failing_ = false;
    }
    fileSize_ = offset + writing_.size();
    size_.set(fileSize_);
    writing_.clear();
    durableTicket_.store(ticket, std::memory_order_release);
    commits_.increment();
    durable_.notify_all();
    const bool rewriteDue =
        fileSize_ > rewriteBytes_ && fileSize_ > 2 * sizeAfterRewrite_ && !stop_;
    lock.unlock();
    announceDurable();
    if (rewriteDue) rewrite();
    lock.lock();
  }
}

// ---------------------------------------------------------------------------
// Rewriting

bool JournalStateStore::rewrite() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rewriting_ = true;
    rewriteTail_.clear();
  }
  const std::string temp = path_ + ".rewrite";
  int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd != -1 && ::fchmod(fd, 0600) == 0;

  std::string chunk(kJournalMagic, kJournalMagicLength);
  uint64_t written = 0;
  if (ok && source_) {
    source_([&](const StateChange& change) {
      if (!ok) return;
      encodeJournalRecord(chunk, change);
      if (chunk.size() >= kSnapshotChunk) {
        ok = writeAll(fd, chunk.data(), chunk.size(), written);
        written += chunk.size();
        chunk.clear();
      }
    });
  }
  ok = ok && writeAll(fd, chunk.data(), chunk.size(), written);
  written += chunk.size();

  {
    // Appenders wait for the tail, its flush and the rename: a few
    // milliseconds, once per rewrite.
    std::lock_guard<std::mutex> lock(mutex_);
    rewriting_ = false;
    ok = ok && writeAll(fd, rewriteTail_.data(), rewriteTail_.size(), written);
    written += rewriteTail_.size();
    ok = ok && ::fdatasync(fd) == 0 && ::rename(temp.c_str(), path_.c_str()) == 0;
    rewriteTail_.clear();
    rewriteTail_.shrink_to_fit();
    if (!ok) {
      logApplication(WARNING, this, component_, "rewrite", "Rewriting %s failed: %s",
                     path_.c_str(), std::strerror(errno));
      if (fd != -1) ::close(fd);
      ::unlink(temp.c_str());
      return false;
    }
    syncDirectoryOf(path_);
    // Every change recorded so far is in the new file: those before the
    // snapshot through the services' state, the later ones in the tail.
    pending_.clear();
    if (fd_ != -1) ::close(fd_);
    fd_ = fd;
    fileSize_ = written;
    sizeAfterRewrite_ = written;
    size_.set(fileSize_);
    durableTicket_.store(lastTicket_, std::memory_order_release);
    rewrites_.increment();
    durable_.notify_all();
  }
  announceDurable();
  logApplication(FINE, this, component_, "rewrite", "Rewrote %s: %llu bytes", path_.c_str(),
                 ull(written));
  return true;
}
