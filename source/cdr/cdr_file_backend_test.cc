// The daily CSV files on an injected clock.
#include "cdr/cdr_file_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cdr/cdr_format.h"
#include "test_support.h"

using namespace testsupport;

namespace {

// The start of a UTC day, in the microseconds the clock counts.
constexpr uint64_t kDayUs = 1700006400ULL * 1000000ULL;  // 2023-11-15T00:00:00Z

CDRRecord record(const std::string& source) {
  CDRRecord r;
  r.sourceAddr = source;
  r.destAddr = "447700900123";
  r.esmeId = "esme1";
  return r;
}

// Counts newline characters, so a file with the header and N records has N + 1.
size_t lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

}  // namespace

TEST(CDRFileBackendTest, RotatesAtTheUTCDayBoundaryAndStartsEachFileWithTheHeader) {
  TempDir dir;
  // Two seconds before the boundary, so the first two batches share a file and the third goes to
  // the next day's file.
  ManualClock clock(kDayUs - 2000000);  // 23:59:58
  CDRFileBackend backend(clock, dir.path() + "/", 0, false);
  std::string error;
  ASSERT_TRUE(backend.store({record("a"), record("b")}, 1, CDR_CORRELATE, error)) << error;
  ASSERT_TRUE(backend.store({record("c")}, 2, CDR_CORRELATE, error)) << error;
  clock.advanceUs(2000000);  // midnight
  ASSERT_TRUE(backend.store({record("d")}, 3, CDR_CORRELATE, error)) << error;

  const std::string first = readFile(dir.file("cdrs-20231114.csv"));
  const std::string second = readFile(dir.file("cdrs-20231115.csv"));
  EXPECT_EQ(first.rfind(std::string(kCDRCSVHeader) + "\n", 0), 0u) << first;
  // Header plus three records from two batches: the second batch is appended to the file without a
  // second header.
  EXPECT_EQ(lines(first), 4u);
  EXPECT_EQ(second.rfind(std::string(kCDRCSVHeader) + "\n", 0), 0u) << second;
  EXPECT_EQ(lines(second), 2u);
  // Record "d" has an empty messageId, so its line starts with a comma right after the header's
  // newline.
  EXPECT_NE(second.find("\n,d,"), std::string::npos) << second;

  // A file deleted during the day comes back with its header.
  ASSERT_EQ(unlink(dir.file("cdrs-20231115.csv").c_str()), 0);
  ASSERT_TRUE(backend.store({record("e")}, 4, CDR_CORRELATE, error)) << error;
  // The recreated file has size 0 when store opens it, so the header is written again: one header
  // line and one record.
  EXPECT_EQ(lines(readFile(dir.file("cdrs-20231115.csv"))), 2u);
}

TEST(CDRFileBackendTest, OffsetMovesTheDay) {
  TempDir dir;
  ManualClock clock(kDayUs - 1800ULL * 1000000ULL);  // 23:30 UTC
  // With +120 the day begins two hours before midnight UTC, so an instant 30 minutes before
  // midnight UTC already names the next day's file.
  CDRFileBackend backend(clock, dir.path() + "/", 120, false);
  EXPECT_EQ(backend.currentFile(), "cdrs-20231115.csv");
  std::string error;
  ASSERT_TRUE(backend.store({record("a")}, 1, CDR_CORRELATE, error)) << error;
  EXPECT_TRUE(fileExists(dir.file("cdrs-20231115.csv")));
}

TEST(CDRFileBackendTest, UnwritableDirectoryFailsWithTheFileName) {
  TempDir dir;
  writeFile(dir.file("plain"), "not a directory");
  ManualClock clock(kDayUs);
  // A regular file given as the directory makes stat succeed without S_ISDIR, so
  // ensureCDRDirectory fails and store reports the full file path.
  CDRFileBackend backend(clock, dir.file("plain") + "/", 0, false);
  std::string error;
  EXPECT_FALSE(backend.store({record("a")}, 1, CDR_CORRELATE, error));
  EXPECT_NE(error.find("Failed to open CDR file: " + dir.file("plain") + "/cdrs-20231115.csv"),
            std::string::npos)
      << error;

  // A directory that went away is made again.
  CDRFileBackend again(clock, dir.file("gone") + "/", 0, false);
  // The directory "gone" never existed; store creates it with mkdir before opening the day's file.
  EXPECT_TRUE(again.store({record("a")}, 1, CDR_CORRELATE, error)) << error;
  EXPECT_TRUE(fileExists(dir.file("gone/cdrs-20231115.csv")));
}
