// The spool journal: order, marks, restarts and damage.
#include "cdr/cdr_spool.h"

#include <gtest/gtest.h>

#include "test_support.h"

using namespace testsupport;

namespace {

// Builds n records whose fields differ by position (sourceAddr tag plus index, increasing
// submitTime, smscId and concatPart), so a read-back shows both the order and each field
// surviving. destAddr carries a comma, quotes and a newline to check that such text comes back
// unchanged.
std::vector<CDRRecord> batchOf(const std::string& tag, size_t n) {
  std::vector<CDRRecord> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].sourceAddr = tag + std::to_string(i);
    out[i].destAddr = "a,\"b\"\n";
    out[i].submitTime = 1700000000000000000ULL + i;
    out[i].smscId = 0xABCDEF00 + i;
    out[i].concatPart = static_cast<uint8_t>(i);
    out[i].isConcatenated = true;
  }
  return out;
}

}  // namespace

// Three batches of 2, 3 and 1 records make 6. Storing batch 11 and reopening should leave batches
// 12 and 13 with 3 + 1 = 4 records, in that order.
TEST(CDRSpoolTest, KeepsBatchesInOrderAcrossRestartsUntilStored) {
  TempDir dir;
  const std::string path = dir.file("spool");
  {
    CDRSpool spool(path);
    EXPECT_EQ(spool.load(), "");
    std::string error;
    ASSERT_TRUE(spool.push(11, batchOf("a", 2), error)) << error;
    ASSERT_TRUE(spool.push(12, batchOf("b", 3), error)) << error;
    ASSERT_TRUE(spool.push(13, batchOf("c", 1), error)) << error;
    EXPECT_EQ(spool.records(), 6u);
    uint64_t id = 0;
    std::vector<CDRRecord> batch;
    ASSERT_TRUE(spool.front(id, batch, error));
    EXPECT_EQ(id, 11u);
    spool.popFront();  // stored
  }
  CDRSpool reopened(path);
  EXPECT_EQ(reopened.load(), "");
  EXPECT_EQ(reopened.batches(), 2u);
  EXPECT_EQ(reopened.records(), 4u);
  uint64_t id = 0;
  std::vector<CDRRecord> batch;
  std::string error;
  ASSERT_TRUE(reopened.front(id, batch, error)) << error;
  EXPECT_EQ(id, 12u);
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[2].sourceAddr, "b2");
  EXPECT_EQ(batch[2].destAddr, "a,\"b\"\n");
  EXPECT_EQ(batch[2].smscId, 0xABCDEF02u);
  EXPECT_EQ(batch[2].concatPart, 2);
  EXPECT_TRUE(batch[2].isConcatenated);
  reopened.popFront();
  reopened.popFront();
  EXPECT_TRUE(reopened.empty());
  // Once the last batch is popped the spool has nothing left to keep, so the journal on disk has
  // zero length, not just two stored marks.
  EXPECT_EQ(readFile(path).size(), 0u);  // emptied once nothing is left
}

TEST(CDRSpoolTest, TornTailIsCutAndTheRestKept) {
  TempDir dir;
  const std::string path = dir.file("spool");
  {
    CDRSpool spool(path);
    spool.load();
    std::string error;
    ASSERT_TRUE(spool.push(1, batchOf("a", 2), error));
    ASSERT_TRUE(spool.push(2, batchOf("b", 2), error));
  }
  std::string bytes = readFile(path);
  const size_t whole = bytes.size();
  // Cutting 5 bytes leaves the first entry whole and the second torn. Load should report the
  // damage, keep batch 1 and cut the file back to the end of batch 1.
  writeFile(path, bytes.substr(0, whole - 5));  // a crash in the middle of the second append
  CDRSpool spool(path);
  EXPECT_NE(spool.load().find("damaged at offset"), std::string::npos);
  EXPECT_EQ(spool.batches(), 1u);
  // The cut tail does not hide what is appended next.
  std::string error;
  // The append lands at the cut point. A reopen then reads batches 1 and 3 with no damage
  // reported, which would not happen if the torn bytes still sat between them.
  ASSERT_TRUE(spool.push(3, batchOf("c", 1), error));
  CDRSpool again(path);
  EXPECT_EQ(again.load(), "");
  EXPECT_EQ(again.batches(), 2u);

  // A flipped byte is caught by the checksum.
  bytes = readFile(path);
  // An entry starts with 4 octets of length and 4 of CRC, so byte 12 lies inside the first
  // payload. The CRC no longer matches at offset 0, and nothing before that point can be kept.
  bytes[12] ^= 0x55;
  writeFile(path, bytes);
  CDRSpool flipped(path);
  EXPECT_NE(flipped.load().find("damaged at offset 0"), std::string::npos);
  EXPECT_TRUE(flipped.empty());
}

TEST(CDRSpoolTest, UnwritableFileKeepsTheBatchInMemory) {
  TempDir dir;
  // The directory "missing" does not exist, so opening the file fails and push() can only keep the
  // batch in memory.
  CDRSpool spool(dir.file("missing/spool"));
  spool.load();
  std::string error;
  EXPECT_FALSE(spool.push(5, batchOf("a", 2), error));
  EXPECT_NE(error.find("Failed to open CDR spool"), std::string::npos) << error;
  uint64_t id = 0;
  std::vector<CDRRecord> batch;
  // A batch held in memory is read back through front() the same way as one in the file.
  ASSERT_TRUE(spool.front(id, batch, error));
  EXPECT_EQ(id, 5u);
  EXPECT_EQ(batch.size(), 2u);
  spool.popFront();
  EXPECT_TRUE(spool.empty());
}

// Every prefix of a good encoding, at steps of 7 bytes, and the encoding plus one extra byte, must
// be refused. Only the exact length decodes.
TEST(CDRSpoolTest, DecoderRefusesWhatDoesNotReadBackWhole) {
  const std::string good = encodeSpoolBatch(9, batchOf("x", 2));
  uint64_t id = 0;
  std::vector<CDRRecord> out;
  ASSERT_TRUE(decodeSpoolBatch(reinterpret_cast<const uint8_t*>(good.data()), good.size(), id, out));
  EXPECT_EQ(out.size(), 2u);
  for (size_t cut = 0; cut < good.size(); cut += 7) {
    EXPECT_FALSE(decodeSpoolBatch(reinterpret_cast<const uint8_t*>(good.data()), cut, id, out)) << cut;
  }
  std::string longer = good + "x";
  EXPECT_FALSE(decodeSpoolBatch(reinterpret_cast<const uint8_t*>(longer.data()), longer.size(), id, out));
}
