// JournalStateStore: the durable state in one append-only file.
//
// Changes are encoded into a memory buffer under a short lock. A commit
// thread writes the buffer at the end of the file and flushes it to disk
// (fdatasync) as one group: whatever was recorded while the previous flush
// ran goes in the next one, so under load a flush covers hundreds of
// changes and the disk sees one write per few milliseconds, not one per
// message. After each flush the commit thread tells the listener "durable
// up to N" (durableTicket); the owners of the answers held for a ticket let
// them go themselves.
//
// The file only grows, so once it is larger than the rewrite threshold and
// twice its size after the previous rewrite, the commit thread rewrites it:
// a snapshot of the live entries (read from the services) is written beside
// it as "<path>.rewrite", the changes recorded meanwhile are appended, and
// the new file is flushed and renamed over the old one. The same happens at
// start (folding in what was loaded) and at stop.
//
// Loading stops at the first torn or corrupt record and says where; a
// damaged file is kept as "<path>.damaged" and the start-up rewrite
// replaces it with what could be read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics_registry.h"
#include "state/journal_codec.h"
#include "state/state_store.h"

class JournalStateStore final : public StateStore {
 public:
  static constexpr uint64_t kDefaultRewriteBytes = 64ULL << 20;

  JournalStateStore(std::string path, MetricsRegistry& metrics,
                    uint64_t rewriteBytes = kDefaultRewriteBytes);
  ~JournalStateStore() override;  // stops the commit thread (no final snapshot)
  JournalStateStore(const JournalStateStore&) = delete;
  JournalStateStore& operator=(const JournalStateStore&) = delete;

  bool durable() const override { return true; }
  uint64_t record(const StateChange& change) override;
  uint64_t durableTicket() const override;
  void setDurableListener(std::function<void()> listener) override;
  void load(const StateSink& sink) override;
  void setSnapshotSource(SnapshotSource source) override;
  bool start() override;
  void stop() override;

  // Waits until every ticket recorded so far is on disk (tests, shutdown).
  void sync();
  // Rewrites now, on the calling thread; false (old file kept) on failure.
  bool rewrite();
  // Current size of the file in bytes.
  uint64_t fileSize() const;
  const std::string& path() const { return path_; }

  // What the last load found.
  struct LoadReport {
    JournalImage::End end = JournalImage::End::Clean;
    uint64_t records = 0;
    uint64_t goodBytes = 0;
    uint64_t fileBytes = 0;
    bool existed = false;
  };
  const LoadReport& loadReport() const { return loadReport_; }

 private:
  void commitLoop();
  // Tells the listener, outside the lock, that durableTicket moved.
  void announceDurable();
  bool writeAt(int fd, const std::string& data, uint64_t offset);

  const char* const component_ = "JournalStateStore";
  const std::string path_;
  const uint64_t rewriteBytes_;
  SnapshotSource source_;
  LoadReport loadReport_;
  CounterHandle commits_, rewrites_, writeFailures_;
  GaugeHandle size_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;     // the commit thread: work or stop
  std::condition_variable durable_;  // sync(): a commit finished
  std::string pending_;              // recorded, not yet written
  std::string rewriteTail_;          // recorded while a rewrite runs
  bool rewriting_ = false;
  uint64_t lastTicket_ = 0;
  std::atomic<uint64_t> durableTicket_{0};  // written under mutex_
  std::function<void()> listener_;
  bool stop_ = false;
  bool failing_ = false;  // the last write failed (logged once)

  // Owned by the commit thread (or the caller of start/stop/rewrite while
  // the thread does not run); fd_ and fileSize_ change under mutex_.
  int fd_ = -1;
  uint64_t fileSize_ = 0;
  uint64_t sizeAfterRewrite_ = 0;
  std::string writing_;
  std::thread thread_;
  bool started_ = false;
};
