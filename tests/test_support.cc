/*
 * Support for tests that drive the real binary: temporary directories, a scoped working directory,
 * whole-file I/O, a reader for charging-record CSV files, a forked child with redirected output
 * and bounded waits, and a TCP port allocator. Process::wait, waitForOutput and eventually all
 * poll with 10 ms sleeps until a deadline. freePort hands out ports from a range below the
 * kernel's ephemeral range and coordinates with other test processes through symbolic-link claims
 * in one shared directory. The next candidate port is per-process state guarded by a mutex, and
 * bindReservedPort retries freePort until a bind succeeds.
 */
#include "test_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <utility>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {

TempDir::TempDir() {
  // mkdtemp rewrites the trailing six X characters in place, so the template must be a writable
  // array.
  char tmpl[] = "/tmp/tandrel-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added first so a test that made something unwritable cannot stop
  // remove_all; errors land in ec so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedCwd::ScopedCwd(const std::string& dir) {
  char buf[4096];
  if (getcwd(buf, sizeof buf) == nullptr) throw std::runtime_error("getcwd failed");
  previous_ = buf;
  if (chdir(dir.c_str()) == -1) throw std::runtime_error("chdir failed: " + dir);
}

ScopedCwd::~ScopedCwd() {
  // A destructor cannot report failure by throwing, so a failed return to the old directory is
  // only printed.
  if (chdir(previous_.c_str()) == -1) std::perror("chdir back");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened yields an empty string.
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool fileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  // directory_iterator order is unspecified; sorting makes the rows of several CDR files come back
  // in file-name order.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::vector<std::string>> readCDRFiles(const std::string& dir) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& name : listDir(dir)) {
    // The name must start with "cdrs-" and contain ".csv" anywhere after that.
    if (name.rfind("cdrs-", 0) != 0 || name.find(".csv") == std::string::npos) continue;
    std::string text = readFile(dir + "/" + name);
    size_t header = text.find('\n');
    if (header == std::string::npos) continue;
    // A line without its newline is still being written: it is read on a later poll.
    for (size_t pos = header + 1, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
      // Each row starts with one empty field, so "a,,b" gives three fields with an empty middle
      // one, and an empty line gives one empty field.
      std::vector<std::string> row(1);
      for (size_t i = pos; i < end; ++i) {
        if (text[i] == ',') row.emplace_back(); else row.back() += text[i];
      }
      rows.push_back(row);
    }
  }
  return rows;
}

Process::Process(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd) {
  static int counter = 0;
  // The pid plus a per-process counter keeps output files of concurrent test processes and of
  // successive children in one directory apart.
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(++counter);
  outPath_ = cwd + "/.stdout-" + tag;
  errPath_ = cwd + "/.stderr-" + tag;
  pid_ = fork();
  if (pid_ == -1) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // _exit with 127 reports failure without running the parent's exit handlers or flushing its
    // copied stdio buffers.
    if (chdir(cwd.c_str()) == -1) _exit(127);
    int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = open("/dev/null", O_RDONLY);
    // Standard output and error go to the files that out() and err() read; input comes from
    // /dev/null.
    dup2(out, 1);
    dup2(err, 2);
    dup2(in, 0);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(exe.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, so exe must be a path; it returns only on failure.
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
}

Process::~Process() {
  // A child already reaped by wait is left alone, since its pid may belong to another process by
  // now.
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string Process::out() const { return readFile(outPath_); }
std::string Process::err() const { return readFile(errPath_); }

void Process::signal(int sig) {
  if (!exited_) kill(pid_, sig);
}

int Process::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A death by signal returns the negated signal number, so SIGTERM gives -15, distinct from
      // exit codes and from -1000.
      return -WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On timeout the child is killed and reaped, and exited_ keeps the destructor from acting again.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  exited_ = true;
  return -1000;
}

bool Process::waitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  return eventually([&] { return out().find(text) != std::string::npos; }, limit);
}

int runToExit(const std::string& exe, const std::vector<std::string>& args, const std::string& cwd,
              std::string* out, std::chrono::milliseconds limit) {
  Process p(exe, args, cwd);
  int status = p.wait(limit);
  // Output is read after the wait, so it holds everything written before exit or before the kill
  // on timeout.
  if (out != nullptr) *out = p.out();
  return status;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // cond is evaluated at least once, even with a zero limit.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string makeTestCertificates(const std::string& dir) {
  std::string out;
  // Any non-zero status, including -1000 on timeout, turns into a message carrying the script's
  // output.
  int status = runToExit("/bin/sh", {TANDREL_TEST_CERTS_SCRIPT, dir}, dir, &out);
  if (status == 0) return "";
  return "make_test_certs.sh failed (" + std::to_string(status) + "; is openssl installed?): " + out;
}

// Ports are reserved below the kernel's ephemeral range, which listen on
// port 0 and outgoing connections draw from: a port handed out here is never
// given to another test's listener by the kernel. Between the test processes
// that run at once, a port is claimed by a symbolic link in
// kPortClaimDir named after it whose target is the claiming process id
// (created atomically, content included); a claim whose process is gone is
// taken over. A process never hands out the same port twice, so a daemon
// still reconnecting to a port it was given reaches nobody else's server.
namespace {

constexpr const char* kPortClaimDir = "/tmp/tandrel-test-ports";
constexpr int kReservedSpan = 12000;

std::pair<int, int> reservedRange() {
  int low = 32768;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int ephemeralLow = 0, ephemeralHigh = 0;
  // An unreadable file or a low bound of 1024 or below keeps 32768. For example, 32768 gives
  // [20768, 32768), and 10000 gives [1024, 10000) after clamping.
  if (in >> ephemeralLow >> ephemeralHigh && ephemeralLow > 1024) low = ephemeralLow;
  int first = low - kReservedSpan < 1024 ? 1024 : low - kReservedSpan;
  return {first, low};  // [first, low)
}

// Signal 0 only tests existence; EPERM means the process exists under another user. errno is read
// only when kill failed.
bool processAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Claims port for this process; false when another live process holds it.
bool claimPort(int port) {
  const std::string path = std::string(kPortClaimDir) + "/" + std::to_string(port);
  const std::string self = std::to_string(getpid());
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Creating a symbolic link is atomic and fails with EEXIST when one exists, and its target
    // carries the pid without a separate write.
    if (symlink(self.c_str(), path.c_str()) == 0) return true;
    if (errno != EEXIST) return false;
    char owner[32] = {};
    ssize_t n = readlink(path.c_str(), owner, sizeof owner - 1);
    // A link that cannot be read is treated as held.
    if (n <= 0) return false;
    if (processAlive(static_cast<pid_t>(std::atoi(owner)))) return false;
    // The owner is gone: replace its claim atomically, then check that no
    // other process replaced it at the same moment.
    const std::string mine = path + "." + self;
    // This removes a temporary link left by an earlier attempt of this process.
    unlink(mine.c_str());
    if (symlink(self.c_str(), mine.c_str()) != 0) return false;
    // rename swaps the new link over the dead claim atomically.
    if (rename(mine.c_str(), path.c_str()) != 0) {
      unlink(mine.c_str());
      return false;
    }
    n = readlink(path.c_str(), owner, sizeof owner - 1);
    // readlink does not terminate the string, so only n bytes are compared; another process
    // replacing the same claim makes this false.
    return n > 0 && std::string(owner, static_cast<size_t>(n)) == self;
  }
  return false;
}

bool bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd == -1) return false;
  int one = 1;
  // SO_REUSEADDR lets a port with connections in TIME_WAIT from an earlier test still count as
  // bindable. The probe binds every address.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::mutex portMutex;
// Claims are never removed, so a port this process claimed fails claimPort later (its owner is
// alive) and is never handed out again.
int nextCandidate = 0;  // 0: not chosen yet

}  // namespace

int freePort() {
  std::lock_guard<std::mutex> lock(portMutex);
  const auto [first, end] = reservedRange();
  const int span = end - first;
  if (span <= 0) return -1;
  if (nextCandidate == 0) {
    // chmod follows mkdir because the umask can strip bits from mkdir's mode, and every test
    // process needs to create links here.
    mkdir(kPortClaimDir, 01777);
    chmod(kPortClaimDir, 01777);
    // Processes start at different places so they rarely meet.
    nextCandidate = first + static_cast<int>((static_cast<unsigned>(getpid()) * 2654435761u) %
                                             static_cast<unsigned>(span));
  }
  // One call tries each port of the range at most once, wrapping from end back to first.
  for (int tried = 0; tried < span; ++tried) {
    int port = nextCandidate;
    nextCandidate = nextCandidate + 1 >= end ? first : nextCandidate + 1;
    if (claimPort(port) && bindable(port)) return port;
  }
  return -1;
}

int bindReservedPort(int fd) {
  // bind can still fail after the probe, for example when a socket takes the port in between; each
  // retry takes a new port.
  for (int attempt = 0; attempt < 64; ++attempt) {
    int port = freePort();
    if (port <= 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return port;
  }
  return -1;
}

bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd == -1) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace testsupport
