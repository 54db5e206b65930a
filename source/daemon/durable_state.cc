#include "daemon/durable_state.h"

#include <sys/stat.h>

#include <chrono>

#include "runtime/log.h"
#include "state/journal_store.h"

namespace {

constexpr const char* kJournalFile = "state.journal";
constexpr uint64_t kUsPerSecond = 1000000;

int64_t setting(ZorbelConfiguration& config, const char* key, int64_t def) {
  try {
    int64_t v = config.getBaseInt(key, def);
    if (v > 0) return v;
  } catch (const std::exception&) {
  }
  logApplication(WARNING, nullptr, "Application", "main",
                 "Setting %s must be a positive number; using %lld", key,
                 static_cast<long long>(def));
  return def;
}

// Modification time in nanoseconds; -1 when the file does not exist.
int64_t modified(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

bool isMessageID(const StateChange& c) {
  return c.op == StateOp::MessageIDPut || c.op == StateOp::MessageIDErase;
}

}  // namespace

bool DurableState::start(ZorbelConfiguration& config) {
  tracker_.setMessageIDTTL(uint64_t(setting(config, "dlr.msgid_ttl", 259200)) * kUsPerSecond);
  queue_.setLimits(static_cast<size_t>(setting(config, "deliver.max_queue", 100000)),
                   uint64_t(setting(config, "deliver.ttl", 259200)) * kUsPerSecond,
                   uint64_t(setting(config, "dlr.park_ttl", 600)) * kUsPerSecond);
  const bool durable = config.getBaseBool("state.durable", true);

  const int64_t journalTime = modified(kJournalFile);
  const int64_t msgtrackTime = modified(tracker_.path());
  // The tracker has read "msgtrack" already; the journal's ids replace them
  // only when the journal is the newer file.
  const bool journalIDs = journalTime >= 0 && journalTime >= msgtrackTime;

  auto journal = std::make_unique<JournalStateStore>(
      kJournalFile, metrics_,
      uint64_t(setting(config, "state.rewrite_mb", 64)) << 20);
  if (durable || journalIDs) {
    if (journalIDs) tracker_.clearMessageIDs();
    journal->load([&](const StateChange& c) {
      if (!isMessageID(c)) {
        queue_.applyStateChange(c);
      } else if (journalIDs) {
        tracker_.applyStateChange(c);
      }
    });
    queue_.finishLoad();
  }
  // What outlived its lifetime while the daemon was down goes now.
  tracker_.expire();
  queue_.expire();

  if (durable) {
    journal->setSnapshotSource([this](const StateSink& sink) {
      tracker_.snapshot(sink);
      queue_.snapshot(sink);
    });
    tracker_.setStateStore(*journal);
    queue_.setStateStore(*journal);
    tracker_.setSaveOnExit(false);
    store_ = std::move(journal);
    if (!store_->start()) {
      logApplication(SEVERE, nullptr, "Application", "main",
                     "Cannot write the state journal %s; not starting", kJournalFile);
      return false;
    }
  } else {
    store_ = std::make_unique<NullStateStore>();
  }
  logApplication(INFO, nullptr, "Application", "main",
                 "State %s: %zu message ids, %zu deliver_sm queued, %zu parked receipts",
                 durable ? kJournalFile : "in memory (state.durable false)",
                 tracker_.messageIDMapSize(), queue_.totalSize(), queue_.parkedCount());

  return true;
}

void DurableState::expireOn(EventLoop& loop) {
  constexpr uint64_t kExpiryIntervalUs = 1000000;
  expiring_->store(true);
  loop.post([this, &loop, expiring = expiring_] {
    loop.addPeriodic(kExpiryIntervalUs, [this, expiring] {
      if (!expiring->load()) return false;
      tracker_.expire();
      queue_.expire();
      return true;
    });
  });
}

void DurableState::stop() {
  expiring_->store(false);
  if (store_) store_->stop();
}
