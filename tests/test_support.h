// Helpers for tests that run the real binary or touch the working directory.
// Every wait is bounded by a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// A fresh directory under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Changes the working directory for the lifetime of the object.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();

 private:
  std::string previous_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
bool fileExists(const std::string& path);
std::vector<std::string> listDir(const std::string& dir);
// The rows of every CSV charging-record file ("cdrs-*.csv") in dir, header
// left out, each split at its commas.
std::vector<std::vector<std::string>> readCDRFiles(const std::string& dir);

// A child process whose standard output and error go to files in its directory.
class Process {
 public:
  Process(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd);
  ~Process();  // kills the child if it still runs
  pid_t pid() const { return pid_; }
  std::string out() const;  // standard output so far
  std::string err() const;
  void signal(int sig);
  // Waits for exit; returns the exit status, or -1000 on timeout (child killed).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits until standard output contains text.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
  bool exited_ = false;
};

// Runs a command to completion; returns its exit status and fills out.
int runToExit(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
              std::string* out, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Polls cond every 10 ms until it holds or limit passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Makes fresh test certificates in dir (see tests/make_test_certs.sh for
// the files); empty on success, else what went wrong.
std::string makeTestCertificates(const std::string& dir);

// A TCP port for a listener a test configures (a daemon's, a fake
// server's): below the kernel's ephemeral range, claimed for this process
// among the test processes running at once, bindable when handed out and
// never handed out twice by one process. -1 when none is left.
int freePort();
// Binds fd (an IPv4 TCP socket) to 127.0.0.1 on a port of freePort; the
// port, or -1.
int bindReservedPort(int fd);

// True when a TCP connection to 127.0.0.1:port succeeds (it is closed again).
bool canConnect(int port);

}  // namespace testsupport
