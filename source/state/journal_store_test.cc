/*
 * Tests the journal-backed state store by writing changes through a started JournalStateStore into
 * a temporary file, then loading them back through a fresh store. Model holds the service state as
 * three ordered maps and applies each change. It also emits its content as puts, so it serves as
 * the snapshot source for start-up rewrites and as the expected result of a load. Most tests write
 * with writeJournal, which keeps live_ in step with what was recorded, then read with load and
 * compare Models and the load report. The damage cases edit the file's bytes between those two
 * steps.
 */
#include "state/journal_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "runtime/clock.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// The state the changes describe, applied the way the services apply them.
struct Model {
  // Message-id map: (target key, message id) to ESME, as MessageIDPut and MessageIDErase change
  // it.
  std::map<std::pair<uint64_t, std::string>, std::string> ids;
  // Deliver queue: entry id to (ESME, body). The body is copied into a std::string, so embedded
  // NUL octets survive.
  std::map<uint64_t, std::pair<std::string, std::string>> queue;
  // Parked receipts: (target key, message id) to body.
  std::map<std::pair<uint64_t, std::string>, std::string> parked;

  // Each change becomes a std::string copy, so the Model outlives the views in the change. A put
  // overwrites an existing entry, and an erase of a missing key does nothing. timeUs is ignored,
  // so two Models compare equal whatever times were recorded.
  void apply(const StateChange& c) {
    switch (c.op) {
      case StateOp::MessageIDPut: ids[{c.key, std::string(c.id)}] = std::string(c.esme); break;
      case StateOp::MessageIDErase: ids.erase({c.key, std::string(c.id)}); break;
      case StateOp::QueuePut: queue[c.key] = {std::string(c.esme), std::string(c.body)}; break;
      case StateOp::QueueErase: queue.erase(c.key); break;
      case StateOp::ParkedPut: parked[{c.key, std::string(c.id)}] = std::string(c.body); break;
      case StateOp::ParkedErase: parked.erase({c.key, std::string(c.id)}); break;
    }
  }
  // Emits message ids first, then queue entries, then parked receipts, each in map key order. Only
  // puts are produced, so replaying the output into an empty Model rebuilds this one exactly.
  void snapshot(const StateSink& sink) const {
    for (const auto& [k, esme] : ids) {
      StateChange c;
      c.op = StateOp::MessageIDPut;
      c.key = k.first;
      c.id = k.second;
      c.esme = esme;
      sink(c);
    }
    for (const auto& [id, v] : queue) {
      StateChange c;
      c.op = StateOp::QueuePut;
      c.key = id;
      c.esme = v.first;
      c.body = v.second;
      sink(c);
    }
    for (const auto& [k, body] : parked) {
      StateChange c;
      c.op = StateOp::ParkedPut;
      c.key = k.first;
      c.id = k.second;
      c.body = body;
      sink(c);
    }
  }
  // Compares all three maps, which is what the tests use to check that a load reproduces the live
  // state.
  bool operator==(const Model&) const = default;
};

// Only this helper sets timeUs; the other helpers leave it 0, and Model ignores it either way.
StateChange idPut(uint64_t key, std::string_view id, std::string_view esme) {
  StateChange c;
  c.op = StateOp::MessageIDPut;
  c.key = key;
  c.timeUs = 1700000000000000ULL;
  c.id = id;
  c.esme = esme;
  return c;
}
StateChange idErase(uint64_t key, std::string_view id) {
  StateChange c;
  c.op = StateOp::MessageIDErase;
  c.key = key;
  c.id = id;
  return c;
}
StateChange queuePut(uint64_t id, std::string_view esme, std::string_view body) {
  StateChange c;
  c.op = StateOp::QueuePut;
  c.key = id;
  c.esme = esme;
  c.body = body;
  return c;
}

// Each test gets its own TempDir, so path() starts out absent. metrics_ is shared by every store
// the test opens.
class JournalStore : public ::testing::Test {
 protected:
  std::string path() const { return dir_.file("state.journal"); }

  // Records changes through a started store (snapshot of `live`), so the
  // file holds the start-up snapshot followed by the changes.
  void writeJournal(const std::vector<StateChange>& changes) {
    // live_ is empty at the start of each test, so the start-up snapshot writes nothing before the
    // changes.
    JournalStateStore store(path(), metrics_);
    store.setSnapshotSource([this](const StateSink& sink) { live_.snapshot(sink); });
    ASSERT_TRUE(store.start());
    for (const auto& c : changes) {
      live_.apply(c);
      // A nonzero ticket means the change was accepted. Rejected changes are tested separately.
      EXPECT_NE(store.record(c), 0u);
    }
    store.sync();
    // After sync every change is durable. With an empty snapshot the tickets run from 1, so the
    // last one equals changes.size(); for example, five changes leave durableTicket at 5.
    EXPECT_EQ(store.durableTicket(), changes.size());
  }

  Model load(JournalStateStore::LoadReport* report = nullptr) {
    Model m;
    JournalStateStore store(path(), metrics_);
    // A fresh store on the same file, so nothing cached from writing can leak into what is read.
    store.load([&](const StateChange& c) { m.apply(c); });
    if (report != nullptr) *report = store.loadReport();
    return m;
  }

  TempDir dir_;
  ManualClock clock_;
  MetricsRegistry metrics_{clock_};
  Model live_;
};

TEST_F(JournalStore, ChangesSurviveAndReplayToTheSameState) {
  // The last put uses an ESME key with brackets and a body holding NUL and 0x01 octets, to check
  // that records are binary-safe.
  writeJournal({idPut(1, "a", "esme1"), idPut(1, "b", "esme2"), queuePut(7, "esme1", "body7"),
                idErase(1, "a"), queuePut(8, "[10.0.0.1]esme3", std::string("\0\x01x", 3))});
  JournalStateStore::LoadReport report;
  Model loaded = load(&report);
  EXPECT_EQ(loaded, live_);
  EXPECT_EQ(report.end, JournalImage::End::Clean);
  // Five changes and an empty snapshot give exactly five records.
  EXPECT_EQ(report.records, 5u);
  EXPECT_EQ(metrics_.counterValue("stateJournalCommitTotal") >= 1, true);
}

TEST_F(JournalStore, DamageStopsTheLoadWhereItIsAndKeepsTheFile) {
  struct Case {
    const char* name;
    // Changes the file; answers how many of the five records stay readable.
    std::function<uint64_t(const std::string& bytes, std::string& out)> damage;
    JournalImage::End end;
  };
  const std::vector<Case> cases = {
      {"torn last record",
       [](const std::string& b, std::string& out) {
         // Cutting 3 octets leaves the fifth record incomplete, so four records load and the end
         // is Torn.
         out = b.substr(0, b.size() - 3);
         return uint64_t{4};
       },
       JournalImage::End::Torn},
      {"torn inside the header of the last record",
       [](const std::string& b, std::string& out) {
         // The last record is a queue put of a 5-octet body: 8 + 1 + 8 + 8 +
         // 2 + 5 + 4 + 5 octets.
         out = b.substr(0, b.size() - 41 + 5);
         // Keeping size - 41 + 5 leaves only the first 5 octets of the 41-octet last record, a cut
         // inside its header rather than its payload.
         return uint64_t{4};
       },
       JournalImage::End::Torn},
      {"corrupted byte in the third record",
       [](const std::string& b, std::string& out) {
         // Offset 8 + 2 * 35 + 12 = 90 falls 12 octets into the third record, so only the first
         // two records load and the end is Corrupt.
         out = b;
         // magic 8, then two id puts of 8 + 1 + 16 + 2 + 1 + 2 + 5 octets.
         out[8 + 2 * 35 + 12] ^= 0x40;
         return uint64_t{2};
       },
       JournalImage::End::Corrupt},
      {"implausible length",
       [](const std::string& b, std::string& out) {
         // Inserts 8 crafted octets right after the magic, so the very first record read is
         // invalid and nothing loads.
         out = b.substr(0, 8) + std::string("\xff\xff\xff\x7f\0\0\0\0", 8) + b.substr(8);
         return uint64_t{0};
       },
       JournalImage::End::Corrupt},
      {"not a journal",
       [](const std::string& b, std::string& out) {
         // Replaces the 8-octet magic, so the file is refused before any record is read.
         out = "msgtrack" + b.substr(8);
         return uint64_t{0};
       },
       JournalImage::End::NoMagic},
  };
  // Four id puts plus one queue put, so readable can be checked against ids.size() + queue.size().
  writeJournal({idPut(1, "a", "esme1"), idPut(1, "b", "esme1"), idPut(2, "c", "esme2"),
                idPut(2, "d", "esme2"), queuePut(9, "esme1", "hello")});
  const std::string good = readFile(path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad;
    // Every case starts from the same good image and overwrites the file, so the cases do not
    // affect each other.
    const uint64_t readable = c.damage(good, bad);
    writeFile(path(), bad);
    JournalStateStore::LoadReport report;
    Model loaded = load(&report);
    EXPECT_EQ(report.end, c.end);
    EXPECT_EQ(report.records, readable);
    EXPECT_EQ(loaded.ids.size() + loaded.queue.size(), readable);
    // Kept for inspection, out of the way of the start-up rewrite.
    EXPECT_FALSE(fileExists(path()));
    // The damaged file is renamed with a .damaged suffix, byte for byte, rather than deleted.
    EXPECT_EQ(readFile(path() + ".damaged"), bad);
  }
}

TEST_F(JournalStore, EmptyAndMissingFilesAreEmptyState) {
  JournalStateStore::LoadReport report;
  // A missing file loads as empty state, and the report says it did not exist.
  EXPECT_EQ(load(&report), Model());
  EXPECT_FALSE(report.existed);
  writeFile(path(), "");
  EXPECT_EQ(load(&report), Model());
  EXPECT_TRUE(report.existed);
  // An empty file counts as existing and clean, and unlike a damaged one it stays in place.
  EXPECT_EQ(report.end, JournalImage::End::Clean);
  EXPECT_TRUE(fileExists(path()));
}

TEST_F(JournalStore, HugeFileLoadsAcrossReadChunks) {
  // Far more than one read chunk, with bodies of every size up to the
  // largest a deliver_sm can have, so records straddle chunk borders.
  std::vector<std::string> bodies;
  std::vector<StateChange> changes;
  // The sizes follow (i * 7919) % 65000: i = 1 gives 7919, and i = 9 gives 71271 % 65000 = 6271.
  // This spreads lengths over the whole range.
  for (uint64_t i = 0; i < 400; ++i) bodies.push_back(std::string((i * 7919) % 65000, char('a' + i % 26)));
  for (uint64_t i = 0; i < 400; ++i) changes.push_back(queuePut(i + 1, "esme1", bodies[i]));
  writeJournal(changes);
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // 8 << 20 is 8 MiB; the bodies average about 32 KB each, so 400 of them exceed it.
  EXPECT_GT(st.st_size, 8 << 20);
  JournalStateStore::LoadReport report;
  Model loaded = load(&report);
  EXPECT_EQ(report.end, JournalImage::End::Clean);
  EXPECT_EQ(loaded, live_);
}

TEST_F(JournalStore, RewriteKeepsOnlyTheLiveStateAndLaterChanges) {
  std::vector<StateChange> changes;
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back("id" + std::to_string(i));
  // 2000 puts under target key 5, then erases of the first 1990, leave 10 live ids.
  for (int i = 0; i < 2000; ++i) changes.push_back(idPut(5, ids[i], "esme1"));
  for (int i = 0; i < 1990; ++i) changes.push_back(idErase(5, ids[i]));
  writeJournal(changes);
  const auto before = readFile(path()).size();

  JournalStateStore store(path(), metrics_);
  Model replayed;
  // This store is loaded before start, as StateStore requires, and then rewritten from the
  // replayed state.
  store.load([&](const StateChange& c) { replayed.apply(c); });
  EXPECT_EQ(replayed, live_);
  store.setSnapshotSource([&](const StateSink& sink) { replayed.snapshot(sink); });
  ASSERT_TRUE(store.start());  // the start-up rewrite
  const auto after = readFile(path()).size();
  // The rewrite keeps 10 puts out of 3990 records, so the new file must be under a twentieth of
  // the old one.
  EXPECT_LT(after * 20, before);
  // Changes after the rewrite land behind the snapshot.
  replayed.apply(queuePut(3, "esme9", "late"));
  store.record(queuePut(3, "esme9", "late"));
  store.sync();
  // After stop the file holds the final snapshot, which includes the late queue put, so the next
  // load still matches replayed.
  store.stop();  // commits and writes the final snapshot
  EXPECT_EQ(load(), replayed);
  EXPECT_EQ(replayed.ids.size(), 10u);
  EXPECT_FALSE(fileExists(path() + ".rewrite"));
}

TEST_F(JournalStore, RecordsLargerThanTheFormatAllowsAreRefused) {
  JournalStateStore store(path(), metrics_);
  store.setSnapshotSource([this](const StateSink& sink) { live_.snapshot(sink); });
  ASSERT_TRUE(store.start());
  const std::string longId(70000, 'x');
  // An id of 70000 octets is refused with ticket 0, and so is a body one octet past
  // kJournalMaxPayload.
  EXPECT_EQ(store.record(idPut(1, longId, "esme")), 0u);
  const std::string hugeBody(kJournalMaxPayload + 1, 'b');
  EXPECT_EQ(store.record(queuePut(1, "esme", hugeBody)), 0u);
  // A normal record after the refusals still gets a ticket, so a refused change does not stop the
  // store. Only this one id reaches the file.
  EXPECT_NE(store.record(idPut(1, "ok", "esme")), 0u);
  live_.apply(idPut(1, "ok", "esme"));
  store.sync();
  store.stop();
  Model m = load();
  EXPECT_EQ(m.ids.size(), 1u);
}

}  // namespace
