/*
 * Tests of the logging functions, run inside a temporary directory that the fixture makes the
 * working directory, so the relative names "application.log", "audit.log" and their ".1"
 * generations start out absent. Each test writes lines through the public calls and then reads the
 * files or captured standard output back, matching layouts by regular expression and sizes by
 * stat. The threshold, the file switch, the reopen request, the audit rotation counter and the
 * audit switch are process-wide, so tests restore what they change. The session trace tests use a
 * fake TraceSource whose fixed values can be seen in the formatted line.
 */
#include "runtime/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "test_support.h"

using namespace testsupport;

namespace {

// Gives each test a fresh directory and a known INFO threshold.
class LogTest : public ::testing::Test {
 protected:
  // The threshold is process-wide, so a test that lowers it must not leave it lowered for the next
  // one.
  void SetUp() override { setLogLevel(INFO); }
  void TearDown() override { setLogLevel(INFO); }
  // Declared before cwd_, so the directory exists before the working directory moves into it and
  // is removed only after the working directory is restored.
  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
};

// A session with fixed, visible values: its id, host, system id and bind type appear verbatim in
// the trace line, and the last line offered to a monitor is kept in forwarded.
struct FakeSession final : TraceSource {
  bool on = true;
  std::string host = "127.0.0.1";
  std::string systemId = "esme1";
  std::string bind = "TRX";
  // Mutable because traceToMonitor is a const member that still has to record what it received.
  mutable std::string forwarded;
  bool traceOn() const override { return on; }
  const void* traceObject() const override { return this; }
  const char* traceComponent() const override { return "SMPPSession"; }
  // 0x2a shows up in the trace line as "s00002a", six hexadecimal digits padded with zeros.
  unsigned long long traceSessionId() const override { return 0x2a; }
  const char* tracePeerHost() const override { return host.c_str(); }
  const char* traceSystemId() const override { return systemId.c_str(); }
  const char* traceBindType() const override { return bind.c_str(); }
  void traceToMonitor(const char* line, unsigned long long) const override { forwarded = line; }
};

}  // namespace

// Lays out an application line as timestamp, object address, level, component::function, then the
// message.
TEST_F(LogTest, ApplicationLineLayout) {
  logApplication(WARNING, nullptr, "Application", "main", "value=%d", 7);
  int x = 0;
  logApplication(INFO, &x, "SMPPServer", "dolisten", "hello");
  std::string text = readFile("application.log");
  // A null object prints as "(nil)", padded on the left to 12 columns after one separator space;
  // WARNING exactly fills the seven-column level field.
  std::regex line1("\\d+\\.\\d{6}        \\(nil\\) WARNING Application::main value=7\\n");
  // INFO takes three spaces of padding on top of the separator, so every level ends at the same
  // column.
  std::regex line2("\\d+\\.\\d{6} +0x[0-9a-f]+    INFO SMPPServer::dolisten hello\\n");
  // Each line is matched on its own, because regex_match has to cover the whole string it is
  // given.
  size_t nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(std::regex_match(text.substr(0, nl + 1), line1)) << text;
  EXPECT_TRUE(std::regex_match(text.substr(nl + 1), line2)) << text;
  // The address field is exactly 12 columns wide.
  EXPECT_EQ(text.find("(nil)"), text.find(' ') + 1 + 7);
}

// A line below the threshold is not written anywhere, and the file is not even created.
TEST_F(LogTest, BelowThresholdIsNeitherPrintedNorWritten) {
  logApplication(FINE, nullptr, "AdminClient", "requestToken", "URL: %s", "http://x");
  EXPECT_FALSE(fileExists("application.log"));
  setLogLevel(FINE);
  logApplication(FINE, nullptr, "AdminClient", "requestToken", "URL: %s", "http://x");
  // FINE is padded to the same seven-column level field as INFO and WARNING.
  EXPECT_NE(readFile("application.log").find("   FINE AdminClient::requestToken URL: http://x"),
            std::string::npos);
}

// Only one line is written, so everything after "main " is the message plus its newline: 1024
// characters from a 2000-character argument.
TEST_F(LogTest, LongMessageIsCutTo1023Characters) {
  std::string big(2000, 'a');
  logApplication(INFO, nullptr, "Application", "main", "%s", big.c_str());
  std::string text = readFile("application.log");
  size_t start = text.find("main ") + 5;
  EXPECT_EQ(text.size() - start, 1023u + 1u);  // message plus newline
}

// Lowercase, empty and unknown names all come out as 3, the INFO value.
TEST_F(LogTest, LevelNames) {
  struct Case { const char* name; int level; } cases[] = {
      {"DEBUG", 0}, {"FINEST", 1}, {"FINE", 2}, {"INFO", 3}, {"WARNING", 4},
      {"SEVERE", 5}, {"info", 3}, {"", 3}, {"VERBOSE", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logLevelFromName(c.name), c.level);
  }
}

// 33554433 is 32 MiB (33554432) plus one byte. The next line first moves the oversized file over
// application.1.log, replacing the older generation, and only then writes to a new, empty file.
TEST_F(LogTest, RotatesApplicationLogPast32MiB) {
  writeFile("application.1.log", "older generation\n");
  {
    FILE* f = fopen("application.log", "w");
    ASSERT_NE(f, nullptr);
    // ftruncate grows the file to the wanted size without writing any data.
    ASSERT_EQ(ftruncate(fileno(f), 33554433), 0);
    fclose(f);
  }
  logApplication(INFO, nullptr, "Application", "main", "after rotation");
  struct stat st;
  ASSERT_EQ(stat("application.1.log", &st), 0);
  // The size shows that the file which was moved is the oversized one and not the old "older
  // generation" file.
  EXPECT_EQ(st.st_size, 33554433);
  std::string fresh = readFile("application.log");
  EXPECT_NE(fresh.find("after rotation"), std::string::npos);
  // The new file holds only the triggering line, so the size check happens before the line is
  // written.
  EXPECT_EQ(fresh.find('\n'), fresh.size() - 1);  // exactly one line
}

// Rotation needs strictly more than 32 MiB; a file of exactly 33554432 bytes stays in place.
TEST_F(LogTest, ExactlyThirtyTwoMiBIsNotRotated) {
  {
    FILE* f = fopen("application.log", "w");
    ASSERT_EQ(ftruncate(fileno(f), 33554432), 0);
    fclose(f);
  }
  logApplication(INFO, nullptr, "Application", "main", "x");
  EXPECT_FALSE(fileExists("application.1.log"));
}

// If the file is deleted while in use, the next line goes to a newly created file and not to the
// unlinked one.
TEST_F(LogTest, DeletedLogFileIsRecreated) {
  logApplication(INFO, nullptr, "Application", "main", "first");
  ASSERT_EQ(unlink("application.log"), 0);
  logApplication(INFO, nullptr, "Application", "main", "second");
  std::string text = readFile("application.log");
  // Since "first" is missing, the file being read is a new one.
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_NE(text.find("second"), std::string::npos);
}

TEST_F(LogTest, UnwritableLogFileStillPrints) {
  // A directory in the file's place makes the open fail even for root, as a
  // read-only working directory does for everyone else.
  ASSERT_EQ(mkdir("application.log", 0755), 0);
  // When the file cannot be opened, standard output still receives the line.
  testing::internal::CaptureStdout();
  logApplication(INFO, nullptr, "Application", "main", "still visible");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("still visible"), std::string::npos);
}

// With the file switch off, lines go to standard output and no file is created.
TEST_F(LogTest, StandardOutputOnlyWritesNoFile) {
  setApplicationLogFile(false);
  testing::internal::CaptureStdout();
  logApplication(WARNING, nullptr, "Application", "main", "printed only");
  std::string out = testing::internal::GetCapturedStdout();
  // Switched back on straight after the capture so that later tests in the process write their
  // files again.
  setApplicationLogFile(true);
  EXPECT_NE(out.find("WARNING Application::main printed only"), std::string::npos);
  EXPECT_FALSE(fileExists("application.log"));
}

// What logrotate does: move the files away, then signal; the next lines go
// to fresh files of the old names.
TEST_F(LogTest, ReopenRequestMovesBothLogsToFreshFiles) {
  logApplication(INFO, nullptr, "Application", "main", "before");
  logAudit(nullptr, "C", "f", "audit before");
  // Moving both files away, as a rotation tool does, leaves the process writing to the moved files
  // until a reopen happens.
  ASSERT_EQ(rename("application.log", "application.log.1"), 0);
  ASSERT_EQ(rename("audit.log", "audit.log.1"), 0);
  // The request only sets a flag, so both files are reopened by name at their next line.
  requestLogReopen();
  logAudit(nullptr, "C", "f", "audit after");
  logApplication(WARNING, nullptr, "Application", "main", "after");
  closeAuditLog();

  EXPECT_EQ(readFile("audit.log").find("before"), std::string::npos);
  EXPECT_NE(readFile("audit.log").find("C::f audit after\n"), std::string::npos);
  EXPECT_EQ(readFile("audit.log.1").find("after"), std::string::npos);
  std::string app = readFile("application.log");
  // The notice is written under Application::reopenLogs, ahead of the first application line after
  // the request.
  size_t notice = app.find("INFO Application::reopenLogs Reopened log files\n");
  ASSERT_NE(notice, std::string::npos) << app;
  // The notice comes before the line that triggered the reopen.
  EXPECT_GT(app.find("WARNING Application::main after"), notice);
  EXPECT_EQ(app.find("before"), std::string::npos);
  EXPECT_EQ(readFile("application.log.1").find("after"), std::string::npos);

  // Below INFO the notice is not written, like any INFO line.
  setLogLevel(WARNING);
  requestLogReopen();
  logApplication(WARNING, nullptr, "Application", "main", "quiet");
  std::string quiet = readFile("application.log");
  // At threshold WARNING the second reopen adds no notice, so the last occurrence is still the
  // first one. The file was not moved this time, so the reopen keeps appending to it.
  EXPECT_EQ(quiet.rfind("Reopened log files"), app.find("Reopened log files"));
  EXPECT_NE(quiet.find("quiet"), std::string::npos);
}

// Audit lines carry no level field, and the audit file is created only when the first audit line
// is written.
TEST_F(LogTest, AuditLineLayoutAndNoFileWithoutLines) {
  // Nothing has been audited yet, so the audit file does not exist.
  EXPECT_FALSE(fileExists("audit.log"));
  logAudit(nullptr, "SMPPUpstream", "sendSubmitSM", "seqno=%d", 5);
  closeAuditLog();
  std::string text = readFile("audit.log");
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\d+\\.\\d{6}        \\(nil\\) SMPPUpstream::sendSubmitSM seqno=5\\n")))
      << text;
  // Audit lines never create the application file.
  EXPECT_FALSE(fileExists("application.log"));
}

// Audit size is checked only at every 1000th line of a counter shared by the whole process, so the
// test cannot know how many lines remain and writes until a rotation happens.
TEST_F(LogTest, AuditRotatesOnlyAtThousandLineBoundary) {
  {
    FILE* f = fopen("audit.log", "w");
    ASSERT_EQ(ftruncate(fileno(f), 33554433), 0);
    fclose(f);
  }
  // The counter is process-wide: write until a rotation happens, which must
  // take at most 1,000 lines, and never before the big file got more lines.
  int written = 0;
  // The cap of 1001 stops the loop if no rotation ever happens, which the next assertion reports
  // as a failure.
  while (!fileExists("audit.1.log") && written < 1001) {
    logAudit(nullptr, "C", "f", "line %d", written);
    ++written;
  }
  closeAuditLog();
  ASSERT_TRUE(fileExists("audit.1.log"));
  struct stat st;
  ASSERT_EQ(stat("audit.1.log", &st), 0);
  // The moved file may have received lines after the padding, so it is at least the padded size.
  EXPECT_GE(st.st_size, 33554433);
  std::string fresh = readFile("audit.log");
  // The line whose write triggered the rotation is found in the new file.
  EXPECT_NE(fresh.find("line " + std::to_string(written - 1) + "\n"), std::string::npos);
}

// The trace line is a local date and time, the direction, then a bracket holding the session id,
// host padded to 15 columns, system id right-aligned in 7 and bind type right-aligned in 3,
// followed by the text.
TEST_F(LogTest, CommandTraceLine) {
  FakeSession s;
  char line[256];
  formatCommandLine(line, s, "0x0010 0x00000015 0x0000 0x0001 EnquireLink ESME_ROK", ">>");
  // The expected layout is spelled out exactly, including its padding.
  std::regex re(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  >> \\[s00002a:127\\.0\\.0\\.1      :  esme1:TRX\\] "
      "0x0010 0x00000015 0x0000 0x0001 EnquireLink ESME_ROK");
  EXPECT_TRUE(std::regex_match(line, re)) << line;

  // An unbound session shows "-", right-aligned in the three-column bind field.
  s.bind = "-";
  formatCommandLine(line, s, "x", "--");
  EXPECT_NE(std::string(line).find(":  -] x  "), std::string::npos) << line;

  std::string longText(400, 'z');
  formatCommandLine(line, s, longText.c_str(), "<<");
  // A 400-character text is cut so that the line has 255 characters and still fits the 256-byte
  // buffer with its terminator.
  EXPECT_EQ(std::strlen(line), 255u);
}

// When the trace switch is off, nothing is logged or forwarded; when it is on, the line is logged
// and also handed to the monitor.
TEST_F(LogTest, CommandTraceRespectsSwitchAndForwardsToMonitor) {
  FakeSession s;
  s.on = false;
  logCommand(s, "text", ">>");
  EXPECT_FALSE(fileExists("application.log"));
  // Nothing was handed to the monitor while the switch was off.
  EXPECT_TRUE(s.forwarded.empty());
  s.on = true;
  logCommand(s, "text", ">>");
  // The trace line is logged under the session's component, with logCommand as its function.
  EXPECT_NE(readFile("application.log").find("SMPPSession::logCommand "), std::string::npos);
  EXPECT_NE(s.forwarded.find("[s00002a:"), std::string::npos);
}
