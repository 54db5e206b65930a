/*
 * Checks the tracker against a private temporary "msgtrack" file, a manual clock and a private
 * metrics registry. Receipt matching is driven from tables of cases, each on a fresh Fixture so
 * files, gauges and stderr never carry over from one case to the next. The file tests write bytes
 * by hand, with u64Bytes and encodeMsgTrackRecord, then build a tracker to load them. Expiry moves
 * the manual clock, and the state-store tests record changes through a subclass of NullStateStore
 * and replay them into a second tracker.
 */
#include "upstream/tracker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "smpp/session.h"
#include "test_support.h"

namespace {

using testsupport::TempDir;

// Must equal the tracker's own gauge name, or gaugeValue reads a series the tracker never sets.
constexpr const char* kMessageIDGauge = "sysTracker_messageIDMap_size";

// The smscid of bind index i of a target, as the upstream manager forms it.
uint64_t smscidOf(std::string_view targetName, int bindIndex, bool usetxrx = false) {
  // The hash goes to bits 8..39 and the offset sits in the low byte, so targetKeyOf (a shift by 8)
  // yields the low 32 bits of the hash, the same as targetKeyOfName.
  uint64_t h = std::hash<std::string_view>{}(targetName);
  // With usetxrx the offset doubles: bind 1 gives 2. The tests keep it below 256, so it never
  // carries into the key bits.
  int32_t offset = static_cast<int32_t>((usetxrx ? 2 : 1) * bindIndex);
  return ((h << 8) & 0xFFFFFFFF00ULL) + static_cast<uint64_t>(offset);
}

// The eight bytes of v in host order; the expected file images are built from these.
std::string u64Bytes(uint64_t v) {
  std::string s(8, '\0');
  std::memcpy(s.data(), &v, 8);
  return s;
}

// Each Fixture owns its own directory, so make() loads and its destructor saves only inside it. A
// first make() finds no file and prints the open failure.
struct Fixture {
  TempDir dir;
  ManualClock clock;
  MetricsRegistry metrics{clock};
  std::string path = dir.file("msgtrack");

  std::unique_ptr<Tracker> make() { return std::make_unique<Tracker>(clock, metrics, path); }
};

class TrackerTest : public ::testing::Test, protected Fixture {};

// ---------------------------------------------------------------------------
// messageIDMap and the ways of matching a receipt

TEST_F(TrackerTest, ReceiptMatchingWays) {
  struct Mapping {
    uint64_t smscid;
    std::string id;
    std::string esme;
  };
  struct Case {
    const char* name;
    std::vector<Mapping> mappings;
    std::vector<std::pair<std::string, std::string>> targetESME;  // target name -> ESME
    std::string defaultSystemID;
    bool disabled;
    uint64_t querySmscid;
    std::string queryId;
    std::optional<std::string> expected;  // none: not found
    size_t remaining;                    // messageIDMap size afterwards
  };
  // a1 is bind 1 with usetxrx (offset 2); it has the same target key as a0, and only the bind byte
  // differs.
  const uint64_t a0 = smscidOf("smscA", 0), a1 = smscidOf("smscA", 1, true), b0 = smscidOf("smscB", 0);
  const std::vector<Case> cases = {
      {"exact id", {{a0, "abc-1", "esme1"}, {a0, "abc-2", "esme2"}}, {}, "", false, a0, "abc-2", "esme2", 1},
      {"receipt on another bind of the same target", {{a0, "m1", "esme1"}}, {}, "", false, a1, "m1", "esme1", 0},
      {"same id of another target does not match", {{a0, "m1", "esme1"}}, {}, "", false, b0, "m1", std::nullopt, 1},
      {"decimal receipt id matches the hex id", {{a0, "1a2b", "esme1"}}, {}, "", false, a0, "6699", "esme1", 0},
      {"decimal with blanks, sign and trailing text", {{a0, "1a2b", "esme1"}}, {}, "", false, a0, " \t+6699 rest", "esme1", 0},
      {"upper-case hex id is not matched by decimal", {{a0, "1A2B", "esme1"}}, {}, "", false, a0, "6699", std::nullopt, 1},
      {"hex receipt id is not turned into decimal", {{a0, "6699", "esme1"}}, {}, "", false, a0, "1a2b", std::nullopt, 1},
      {"text read up to its first non-digit", {{a0, "1", "esme1"}}, {}, "", false, a0, "1a2b", "esme1", 0},
      {"negative id gives two's complement digits", {{a0, "ffffffffffffffff", "esme1"}}, {}, "", false, a0, "-1", "esme1", 0},
      {"smallest signed value", {{a0, "8000000000000000", "esme1"}}, {}, "", false, a0, "-9223372036854775808", "esme1", 0},
      {"overflow skips the conversion", {{a0, "8000000000000000", "esme1"}}, {}, "", false, a0, "9223372036854775808", std::nullopt, 1},
      {"no leading number skips the conversion", {{a0, "0", "esme1"}}, {}, "", false, a0, "x0", std::nullopt, 1},
      {"exact wins over the converted form", {{a0, "10", "exact"}, {a0, "a", "converted"}}, {}, "", false, a0, "10", "exact", 1},
      {"target-esme fallback", {{a0, "m1", "esme1"}}, {{"smscA", "fallback"}}, "dflt", false, a1, "unknown", "fallback", 1},
      {"target-esme of another target is not used", {}, {{"smscB", "fallback"}}, "", false, a0, "unknown", std::nullopt, 0},
      {"default system id", {}, {{"smscB", "fallback"}}, "dflt", false, a0, "unknown", "dflt", 0},
      {"tracking disabled adds nothing", {{a0, "m1", "esme1"}}, {}, "dflt", true, a0, "m1", "dflt", 0},
      {"nothing known", {}, {}, "", false, a0, "m1", std::nullopt, 0},
  };
  // Each case builds its own Fixture f, not the test's, so every case starts from a missing file
  // and zero gauges.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto tracker = f.make();
    tracker->setDisableMessageIDTracking(c.disabled);
    tracker->setDefaultSystemID(c.defaultSystemID);
    for (const auto& [target, esme] : c.targetESME) tracker->setTargetESME(esme, Tracker::targetKeyOfName(target));
    for (const Mapping& m : c.mappings) tracker->addMessageIDMapping(m.smscid, m.id, m.esme);

    // Seeded so that a found result has to overwrite it.
    std::string esme = "untouched";
    bool found = tracker->getMessageIDMapping(c.querySmscid, c.queryId, esme);
    EXPECT_EQ(found, c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(esme, *c.expected);
    }
    // The gauge is set on every add and take, so it must always equal the map size.
    EXPECT_EQ(tracker->messageIDMapSize(), c.remaining);
    EXPECT_EQ(f.metrics.gaugeValue(kMessageIDGauge), c.remaining);
  }
}

// The first receipt takes the mapping away; later ones fall through to the target map, which
// nothing consumes.
TEST_F(TrackerTest, SecondReceiptFallsToTheTargetESME) {
  auto tracker = make();
  const uint64_t smsc = smscidOf("smscA", 0);
  tracker->setTargetESME("fallback", Tracker::targetKeyOfName("smscA"));
  tracker->addMessageIDMapping(smsc, "m1", "owner");
  std::string esme;
  ASSERT_TRUE(tracker->getMessageIDMapping(smsc, "m1", esme));
  EXPECT_EQ(esme, "owner");
  for (int i = 0; i < 2; ++i) {  // the fallback entry stays
    ASSERT_TRUE(tracker->getMessageIDMapping(smsc, "m1", esme));
    EXPECT_EQ(esme, "fallback");
  }
  // setTargetESME replaces the earlier fallback rather than adding a second one.
  tracker->setTargetESME("later", Tracker::targetKeyOfName("smscA"));
  ASSERT_TRUE(tracker->getMessageIDMapping(smsc, "m1", esme));
  EXPECT_EQ(esme, "later");
}

// The empty name is included: its hash still gives a key, and bind and key stay separate.
TEST_F(TrackerTest, TargetKeyOfNameEqualsTheKeyOfEveryBind) {
  for (const char* name : {"smscA", "", "a much longer target name with blanks", "x"}) {
    SCOPED_TRACE(name);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Tracker::targetKeyOf(smscidOf(name, i)), Tracker::targetKeyOfName(name));
      // Offset 2i+1 is still below 256, so the shift drops it whole.
      EXPECT_EQ(Tracker::targetKeyOf(smscidOf(name, i, true) + 1), Tracker::targetKeyOfName(name));
    }
  }
}

// ---------------------------------------------------------------------------
// "msgtrack"

TEST_F(TrackerTest, SavedFileIsLoadedBackWithMode0600) {
  const uint64_t a0 = smscidOf("smscA", 0), b0 = smscidOf("smscB", 0);
  // An id with an embedded NUL, an empty id and one of the maximum field length all survive
  // because the record stores lengths, not terminators.
  const std::string withNul("id\0x", 4);
  const std::string longId(kMsgTrackMaxFieldLength, 'L');
  {
    auto tracker = make();
    tracker->addMessageIDMapping(a0, "m1", "esme1");
    tracker->addMessageIDMapping(b0, "m1", "esme2");
    tracker->addMessageIDMapping(a0, "", "esme3");
    tracker->addMessageIDMapping(a0, withNul, "esme4");
    tracker->addMessageIDMapping(a0, longId, "esme5");
  }
  struct stat st;
  // The tracker's destructor at the end of the block saved the file; mode 0600 comes from fchmod,
  // and the rename leaves no ".tmp" behind.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(testsupport::fileExists(path + ".tmp"));

  auto tracker = make();
  EXPECT_EQ(tracker->messageIDMapSize(), 5u);
  EXPECT_EQ(metrics.gaugeValue(kMessageIDGauge), 5u);
  // Loaded records are matched even with tracking switched off.
  tracker->setDisableMessageIDTracking(true);
  // Bind 1 of smscA finds a mapping made on bind 0, because only the target key is stored.
  const std::pair<uint64_t, std::string> expected[] = {
      {smscidOf("smscA", 1), "esme1"}, {b0, "esme2"}, {a0, "esme3"}, {a0, "esme4"}, {a0, "esme5"}};
  const std::string ids[] = {"m1", "m1", "", withNul, longId};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    std::string esme;
    ASSERT_TRUE(tracker->getMessageIDMapping(expected[i].first, ids[i], esme));
    EXPECT_EQ(esme, expected[i].second);
  }
  // Each lookup took its entry out, so all five are gone.
  EXPECT_EQ(tracker->messageIDMapSize(), 0u);
}

TEST_F(TrackerTest, FileLayoutIsCountThenLengthPrefixedRecords) {
  // targetKeyOf drops the low byte 0x03, so the stored key is 0x12345678.
  const uint64_t smsc = 0x1234567800ULL + 3;
  {
    auto tracker = make();
    tracker->addMessageIDMapping(smsc, "abc", "es");
  }
  // Count, then per record: key, id length, id, ESME length, ESME. Here that is 1, 0x12345678, 3,
  // "abc", 2, "es".
  std::string expected = u64Bytes(1) + u64Bytes(0x12345678) + u64Bytes(3) + "abc" + u64Bytes(2) + "es";
  EXPECT_EQ(testsupport::readFile(path), expected);
}

// Three records, then every prefix of the file: the load keeps the records
// that are whole, reports the damage and never reads past the end.
TEST_F(TrackerTest, EveryTruncationLoadsCleanly) {
  std::string file = u64Bytes(3);
  // ends[i] is the file size just after record i, so a cut keeps record i only if ends[i] <= cut.
  std::vector<size_t> ends;
  const char* ids[] = {"first", "", "third-id"};
  for (int i = 0; i < 3; ++i) {
    encodeMsgTrackRecord(file, 0x10 + i, ids[i], "esme" + std::to_string(i));
    ends.push_back(file.size());
  }
  // cut runs from 0 to the full size inclusive; below 8 bytes even the count cannot be read, which
  // fails with zero records.
  for (size_t cut = 0; cut <= file.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    Fixture f;
    testsupport::writeFile(f.path, file.substr(0, cut));
    testing::internal::CaptureStderr();
    auto tracker = f.make();
    std::string err = testing::internal::GetCapturedStderr();
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    EXPECT_EQ(tracker->messageIDMapSize(), whole);
    EXPECT_EQ(f.metrics.gaugeValue(kMessageIDGauge), whole);
    // Only the uncut file reaches its claimed count of 3; every shorter prefix ends in NeedMore at
    // end of file and prints the read error.
    bool complete = cut == file.size();
    EXPECT_EQ(err.find("Error occurred while reading from file: " + f.path) != std::string::npos, !complete)
        << err;

    // The pure decoder agrees with the file loader.
    size_t decoded = 0;
    MsgTrackImage image = decodeMsgTrackImage(reinterpret_cast<const uint8_t*>(file.data()), cut,
                                              [&](const MsgTrackRecord&) { ++decoded; });
    EXPECT_EQ(decoded, whole);
    EXPECT_EQ(image.complete, complete);
  }
}

TEST_F(TrackerTest, CorruptFilesStopTheLoad) {
  std::string one, two;
  encodeMsgTrackRecord(one, 1, "m1", "esme1");
  encodeMsgTrackRecord(two, 2, "m2", "esme2");
  struct Case {
    const char* name;
    std::string bytes;
    size_t loaded;
    bool error;
  };
  // "huge count": reserve is capped at fileSize / kMsgTrackMinRecordLength, so a count near 2^64
  // allocates nothing extra. After one record the decoder needs bytes that never come.
  const Case cases[] = {
      {"huge count with one record", u64Bytes(~0ULL) + one, 1, true},
      {"count below the records present", u64Bytes(1) + one + two, 1, false},
      {"count zero", u64Bytes(0) + one, 0, false},
      {"implausible id length", u64Bytes(2) + one + u64Bytes(2) + u64Bytes(1ULL << 62) + "m2", 1, true},
      {"id length just over the bound", u64Bytes(1) + u64Bytes(2) + u64Bytes(kMsgTrackMaxFieldLength + 1), 0, true},
      {"implausible ESME length", u64Bytes(2) + one + u64Bytes(2) + u64Bytes(2) + "m2" + u64Bytes(~0ULL), 1, true},
      {"repeated key keeps the last value", u64Bytes(2) + one + one.substr(0, one.size() - 5) + "other", 1, false},
      {"empty file", "", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    testsupport::writeFile(f.path, c.bytes);
    testing::internal::CaptureStderr();
    auto tracker = f.make();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(tracker->messageIDMapSize(), c.loaded);
    EXPECT_EQ(err.find("Error occurred while reading from file") != std::string::npos, c.error) << err;
  }
  // The repeated key: the later record's ESME is the one kept.
  Fixture f;
  testsupport::writeFile(f.path, u64Bytes(2) + one + one.substr(0, one.size() - 5) + "other");
  auto tracker = f.make();
  std::string esme;
  // 0x100 >> 8 is 1, the key that encodeMsgTrackRecord wrote for "m1".
  ASSERT_TRUE(tracker->getMessageIDMapping(0x100, "m1", esme));
  EXPECT_EQ(esme, "other");
}

TEST_F(TrackerTest, MissingFileStartsEmpty) {
  testing::internal::CaptureStderr();
  auto tracker = make();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(tracker->messageIDMapSize(), 0u);
  // open fails, so load returns before reading and the map stays empty.
  EXPECT_NE(err.find("Failed to open file for reading: " + path), std::string::npos);
}

// A save that cannot complete leaves what was there before.
TEST_F(TrackerTest, FailedSaveKeepsThePreviousFile) {
  {
    auto tracker = make();
    tracker->addMessageIDMapping(0x100, "old", "esme1");
  }
  const std::string before = testsupport::readFile(path);
  {
    // The temporary file cannot be created where a directory stands.
    ASSERT_EQ(::mkdir((path + ".tmp").c_str(), 0700), 0);
    auto tracker = make();
    tracker->addMessageIDMapping(0x100, "new", "esme2");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tracker->save());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to open file for writing: " + path), std::string::npos);
    EXPECT_EQ(testsupport::readFile(path), before);
    ASSERT_EQ(::rmdir((path + ".tmp").c_str()), 0);
    // After rmdir the same tracker saves, and its destructor saves again; the reload then finds
    // the loaded "old" and the added "new".
    EXPECT_TRUE(tracker->save());
  }
  auto tracker = make();
  EXPECT_EQ(tracker->messageIDMapSize(), 2u);

  // The rename over a directory fails after the data was written.
  Fixture g;
  // A non-empty directory at the target path makes the load print its own error and the final
  // rename fail after the data was written and flushed.
  ASSERT_EQ(::mkdir(g.path.c_str(), 0700), 0);
  testsupport::writeFile(g.path + "/keep", "x");
  testing::internal::CaptureStderr();
  {
    auto t = g.make();
    t->addMessageIDMapping(0x100, "m", "e");
    // The failed rename unlinks the temporary file. The destructor at the block's end fails the
    // same way inside the capture.
    EXPECT_FALSE(t->save());
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Error occurred while writing to file: " + g.path), std::string::npos);
  EXPECT_FALSE(testsupport::fileExists(g.path + ".tmp"));
  EXPECT_EQ(testsupport::readFile(g.path + "/keep"), "x");
}

TEST_F(TrackerTest, GaugeCanBeRestoredAfterRegistration) {
  auto tracker = make();
  tracker->addMessageIDMapping(0x100, "m", "e");
  // Zeroes the series while the map still holds one entry, so only refreshGauges brings the gauge
  // back.
  metrics.registerAll();  // zeroes every catalogue series
  EXPECT_EQ(metrics.gaugeValue(kMessageIDGauge), 0u);
  tracker->refreshGauges();
  EXPECT_EQ(metrics.gaugeValue(kMessageIDGauge), 1u);
}

// The upstream thread, the reload and the start-up work on the map at once;
// every mapping put in is taken out exactly once.
TEST_F(TrackerTest, ConcurrentMappingsAndReceipts) {
  auto tracker = make();
  constexpr int kThreads = 4, kPerThread = 2000;
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread uses its own target name, so the ids "0".."1999" repeat across threads without
      // colliding.
      const uint64_t smsc = smscidOf("smsc" + std::to_string(t), 0);
      for (int i = 0; i < kPerThread; ++i) {
        tracker->addMessageIDMapping(smsc, std::to_string(i), "e" + std::to_string(t));
      }
      for (int i = 0; i < kPerThread; ++i) {
        std::string esme;
        if (tracker->getMessageIDMapping(smsc, std::to_string(i), esme) &&
            esme == "e" + std::to_string(t)) {
          ++found;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(found.load(), kThreads * kPerThread);
  EXPECT_EQ(tracker->messageIDMapSize(), 0u);
}

// ---------------------------------------------------------------------------
// Lifetimes and durable state

TEST_F(TrackerTest, MappingsExpireOldestFirstAndAreCounted) {
  auto t = make();
  // TTL of 100 s. "old" is added at 0 s, the other two at 50 s. At 60 s nothing is due, at 100 s
  // only "old" is (100 >= 100), and at 150 s both remaining entries are 100 s old.
  t->setMessageIDTTL(100 * 1000000ULL);
  const uint64_t bind = smscidOf("smscA", 0);
  t->addMessageIDMapping(bind, "old", "esme1");
  clock.advanceUs(50 * 1000000ULL);
  t->addMessageIDMapping(bind, "young", "esme1");
  // Overwriting makes an entry young again.
  t->addMessageIDMapping(bind, "renewed", "esme1");
  clock.advanceUs(10 * 1000000ULL);
  EXPECT_EQ(t->expire(), 0u);
  clock.advanceUs(40 * 1000000ULL);  // "old" is 100 s old now
  EXPECT_EQ(t->expire(), 1u);
  EXPECT_EQ(t->messageIDMapSize(), 2u);
  EXPECT_EQ(metrics.counterValue("sysTracker_messageIDMap_expired"), 1u);
  EXPECT_EQ(metrics.gaugeValue(kMessageIDGauge), 2u);
  std::string esme;
  // Expiry removed the entry without a fallback, so the lookup finds nothing.
  EXPECT_FALSE(t->getMessageIDMapping(bind, "old", esme));
  clock.advanceUs(50 * 1000000ULL);
  EXPECT_EQ(t->expire(), 2u);
  EXPECT_EQ(t->messageIDMapSize(), 0u);
}

// Every change of the id map reaches the store; a snapshot and a replay of
// the store's changes give back the same map.
TEST_F(TrackerTest, ChangesGoToTheStoreAndReplay) {
  struct Recorder : NullStateStore {
    std::vector<std::tuple<StateOp, uint64_t, std::string, std::string>> changes;
    // Returns the running count as the ticket, so the first add answers 1 and the second 2.
    uint64_t record(const StateChange& c) override {
      changes.emplace_back(c.op, c.key, std::string(c.id), std::string(c.esme));
      return changes.size();
    }
  } store;
  auto t = make();
  t->setStateStore(store);
  const uint64_t bind = smscidOf("smscA", 1);
  EXPECT_EQ(t->addMessageIDMapping(bind, "m1", "esme1"), 1u);
  EXPECT_EQ(t->addMessageIDMapping(bind, "m2", "esme2"), 2u);
  std::string esme;
  ASSERT_TRUE(t->getMessageIDMapping(bind, "m1", esme));
  ASSERT_EQ(store.changes.size(), 3u);
  // An erase record carries the target key and id but an empty ESME.
  EXPECT_EQ(store.changes[2], std::make_tuple(StateOp::MessageIDErase, Tracker::targetKeyOf(bind),
                                              std::string("m1"), std::string()));

  Fixture other;
  // Starts from a missing file in another Fixture, so the map holds only what the replay puts in:
  // put m1, put m2, erase m1.
  Tracker copy(other.clock, other.metrics, other.path);
  for (const auto& [op, key, id, esmeId] : store.changes) {
    StateChange c;
    c.op = op;
    c.key = key;
    c.id = id;
    c.esme = esmeId;
    copy.applyStateChange(c);
  }
  EXPECT_EQ(copy.messageIDMapSize(), 1u);
  std::vector<std::string> snap;
  // Walks oldest to newest; with one mapping left, exactly one put comes out.
  copy.snapshot([&](const StateChange& c) { snap.push_back(std::string(c.id) + ">" + std::string(c.esme)); });
  EXPECT_EQ(snap, std::vector<std::string>{"m2>esme2"});
  ASSERT_TRUE(copy.getMessageIDMapping(bind, "m2", esme));
  EXPECT_EQ(esme, "esme2");
}

}  // namespace
