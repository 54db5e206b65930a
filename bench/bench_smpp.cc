#include "bench_smpp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "smpp/pdu_header.h"

namespace benchsmpp {

uint64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ULL + uint64_t(ts.tv_nsec);
}

double processCpuSeconds() {
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) == -1) return 0.0;
  auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---------------------------------------------------------------------------

OptionTable::OptionTable(std::string mode, std::string synopsis)
    : mode_(std::move(mode)), synopsis_(std::move(synopsis)) {}

void OptionTable::addInt(const char* name, long long* target, const char* help) {
  options_.push_back({name, Kind::Int, target, help});
}
void OptionTable::addDouble(const char* name, double* target, const char* help) {
  options_.push_back({name, Kind::Double, target, help});
}
void OptionTable::addString(const char* name, std::string* target, const char* help) {
  options_.push_back({name, Kind::String, target, help});
}

void OptionTable::addFlag(const char* name, bool* target, const char* help) {
  options_.push_back({name, Kind::Flag, target, help});
}

bool OptionTable::given(const char* name) const {
  for (const auto& o : options_)
    if (std::strcmp(o.name, name) == 0) return o.given;
  return false;
}

void OptionTable::printHelp() const {
  std::printf("usage: tandrel-bench %s [options]\n%s\noptions:\n", mode_.c_str(), synopsis_.c_str());
  for (const auto& o : options_) {
    const char* arg = o.kind == Kind::Flag ? "" : o.kind == Kind::String ? "TEXT" : (o.kind == Kind::Int ? "N" : "X");
    char left[64];
    std::snprintf(left, sizeof left, "%s %s", o.name, arg);
    std::printf("  %-24s %s\n", left, o.help);
  }
  std::printf("  %-24s %s\n", "--help", "this text");
}

// Number conversion is the one place where text from the command line meets
// strtoll/strtod; a value that is not entirely a number is refused.
int OptionTable::parse(const std::vector<std::string>& args) const {
  for (auto& o : options_) o.given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      printHelp();
      return 0;
    }
    auto it = std::find_if(options_.begin(), options_.end(), [&](const Option& o) { return a == o.name; });
    if (it == options_.end()) {
      std::fprintf(stderr, "%s: unknown option %s (see --help)\n", mode_.c_str(), a.c_str());
      return 2;
    }
    if (it->kind == Kind::Flag) {
      *static_cast<bool*>(it->target) = true;
      it->given = true;
      continue;
    }
    if (i + 1 >= args.size()) {
      std::fprintf(stderr, "%s: option %s needs a value\n", mode_.c_str(), a.c_str());
      return 2;
    }
    const std::string& value = args[++i];
    char* end = nullptr;
    errno = 0;
    switch (it->kind) {
      case Kind::Int: {
        const long long v = std::strtoll(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0) {
          std::fprintf(stderr, "%s: %s wants an integer, got '%s'\n", mode_.c_str(), a.c_str(), value.c_str());
          return 2;
        }
        *static_cast<long long*>(it->target) = v;
        break;
      }
      case Kind::Double: {
        const double v = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || errno != 0) {
          std::fprintf(stderr, "%s: %s wants a number, got '%s'\n", mode_.c_str(), a.c_str(), value.c_str());
          return 2;
        }
        *static_cast<double*>(it->target) = v;
        break;
      }
      case Kind::String:
        *static_cast<std::string*>(it->target) = value;
        break;
      case Kind::Flag:
        break;
    }
    it->given = true;
  }
  return -1;
}

// ---------------------------------------------------------------------------

namespace {
volatile sig_atomic_t gStopSignal = 0;
std::atomic<bool> gStopRequested{false};

void onStopSignal(int) { gStopSignal = 1; }
}  // namespace

void installStopSignals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, nullptr) == -1 || sigaction(SIGTERM, &sa, nullptr) == -1)
    std::perror("sigaction");
  signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return gStopSignal != 0 || gStopRequested.load(std::memory_order_relaxed); }
void requestStop() { gStopRequested.store(true); }

// ---------------------------------------------------------------------------

ByteQueue::ByteQueue(size_t initialCapacity) : storage_(initialCapacity) {}

void ByteQueue::consume(size_t n) {
  head_ += n;
  if (head_ == tail_) head_ = tail_ = 0;
}

uint8_t* ByteQueue::prepare(size_t n) {
  if (storage_.size() - tail_ >= n) return writeSpace();
  const size_t used = tail_ - head_;
  if (head_ > 0) {
    std::memmove(storage_.data(), storage_.data() + head_, used);
    head_ = 0;
    tail_ = used;
  }
  if (storage_.size() - tail_ < n) storage_.resize(std::max(storage_.size() * 2, used + n));
  return writeSpace();
}

void ByteQueue::append(const uint8_t* bytes, size_t n) {
  std::memcpy(prepare(n), bytes, n);
  tail_ += n;
}

void appendPDU(ByteQueue& out, uint32_t commandId, uint32_t status, uint32_t sequence,
               const uint8_t* body, size_t bodyLength) {
  uint8_t* p = out.prepare(SMPP::kHeaderLength + bodyLength);
  SMPP::encodeHeader(p, uint32_t(bodyLength), commandId, status, sequence);
  if (bodyLength > 0) std::memcpy(p + SMPP::kHeaderLength, body, bodyLength);
  out.commit(SMPP::kHeaderLength + bodyLength);
}

namespace {

IoResult readTls(tls::TlsStream& tls, ByteQueue& in, size_t maxBytes, int& err) {
  do {
    uint8_t* space = in.prepare(maxBytes);
    const ssize_t n = tls.read(space, maxBytes);
    if (n == -EAGAIN) return IoResult::Ok;
    if (n == 0) return IoResult::Closed;
    if (n < 0) {
      err = int(-n);
      return IoResult::Error;
    }
    in.commit(size_t(n));
  } while (tls.hasBufferedInput());
  return IoResult::Ok;
}

IoResult writeTls(tls::TlsStream& tls, ByteQueue& out, size_t maxBytes, int& err) {
  while (!out.empty() && maxBytes > 0) {
    const size_t chunk = std::min(out.size(), maxBytes);
    const ssize_t n = tls.write(out.data(), chunk);
    if (n == -EAGAIN) return IoResult::Ok;
    if (n <= 0) {
      err = n == 0 ? EPIPE : int(-n);
      return IoResult::Error;
    }
    out.consume(size_t(n));
    maxBytes -= size_t(n);
  }
  return IoResult::Ok;
}

}  // namespace

bool wantsWritable(const ByteQueue& out, const tls::TlsStream* tls) {
  if (tls == nullptr) return !out.empty();
  return tls->wantsWritable() || (!out.empty() && tls->established());
}

IoResult readSome(int fd, ByteQueue& in, size_t maxBytes, int& err, tls::TlsStream* tls) {
  if (tls != nullptr) return readTls(*tls, in, maxBytes, err);
  uint8_t* space = in.prepare(maxBytes);
  const ssize_t n = recv(fd, space, maxBytes, 0);
  if (n == -1) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return IoResult::Ok;
    err = errno;
    return IoResult::Error;
  }
  if (n == 0) return IoResult::Closed;
  in.commit(size_t(n));
  return IoResult::Ok;
}

IoResult writeSome(int fd, ByteQueue& out, size_t maxBytes, int& err, tls::TlsStream* tls) {
  if (tls != nullptr) return writeTls(*tls, out, maxBytes, err);
  while (!out.empty() && maxBytes > 0) {
    const size_t chunk = std::min(out.size(), maxBytes);
    const ssize_t n = send(fd, out.data(), chunk, MSG_NOSIGNAL);
    if (n == -1) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::Ok;
      if (errno == EINTR) continue;
      err = errno;
      return IoResult::Error;
    }
    out.consume(size_t(n));
    maxBytes -= size_t(n);
    if (size_t(n) < chunk) break;  // socket buffer full
  }
  return IoResult::Ok;
}

int makeNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags == -1) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

namespace {
bool resolveIPv4(const std::string& host, in_addr& out, std::string& error) {
  if (inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc != 0 || result == nullptr) {
    error = "cannot resolve " + host + ": " + gai_strerror(rc);
    return false;
  }
  out = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr;
  freeaddrinfo(result);
  return true;
}

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }
}  // namespace

int startConnect(const std::string& host, int port, std::string& error) {
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (!resolveIPv4(host, addr.sin_addr, error)) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    error = errnoText("socket", errno);
    return -1;
  }
  // Small PDUs are batched by the tools themselves; Nagle would only add delay.
  const int one = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == -1) {
    error = errnoText("setsockopt(TCP_NODELAY)", errno);
    close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1 && errno != EINPROGRESS) {
    error = errnoText("connect", errno);
    close(fd);
    return -1;
  }
  return fd;
}

int connectOutcome(int fd) {
  int soError = 0;
  socklen_t len = sizeof soError;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) == -1) return errno;
  return soError;
}

int openListener(const std::string& address, int port, int& boundPort, std::string& error) {
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    error = "not an IPv4 address: " + address;
    return -1;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd == -1) {
    error = errnoText("socket", errno);
    return -1;
  }
  const int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1) {
    error = errnoText("setsockopt(SO_REUSEADDR)", errno);
    close(fd);
    return -1;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == -1) {
    error = errnoText("bind", errno);
    close(fd);
    return -1;
  }
  if (listen(fd, 512) == -1) {
    error = errnoText("listen", errno);
    close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == -1) {
    error = errnoText("getsockname", errno);
    close(fd);
    return -1;
  }
  boundPort = ntohs(addr.sin_port);
  return fd;
}

bool epollSet(int epollFd, int fd, uint32_t events, bool add) {
  epoll_event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.events = events;
  ev.data.fd = fd;
  return epoll_ctl(epollFd, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) != -1;
}

// ---------------------------------------------------------------------------

bool readCStringView(const uint8_t* body, size_t length, size_t& position, size_t maxSize,
                     const char*& text, size_t& textLength) {
  if (position > length) return false;
  const size_t limit = std::min(length - position, maxSize);
  const void* nul = std::memchr(body + position, 0, limit);
  if (nul == nullptr) return false;
  text = reinterpret_cast<const char*>(body + position);
  textLength = size_t(static_cast<const uint8_t*>(nul) - (body + position));
  position += textLength + 1;
  return true;
}

bool skipCString(const uint8_t* body, size_t length, size_t& position, size_t maxSize) {
  const char* text;
  size_t textLength;
  return readCStringView(body, length, position, maxSize, text, textLength);
}

size_t formatHex(uint64_t value, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  char tmp[16];
  size_t n = 0;
  do {
    tmp[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

const char* describeStatus(uint32_t status, char* out, size_t size) {
  static const struct {
    uint32_t status;
    const char* name;
  } kNames[] = {
      {0x00, "ESME_ROK"},          {0x01, "ESME_RINVMSGLEN"},   {0x02, "ESME_RINVCMDLEN"},
      {0x03, "ESME_RINVCMDID"},    {0x04, "ESME_RINVBNDSTS"},   {0x05, "ESME_RALYBND"},
      {0x08, "ESME_RSYSERR"},      {0x0A, "ESME_RINVSRCADR"},   {0x0B, "ESME_RINVDSTADR"},
      {0x0D, "ESME_RBINDFAIL"},    {0x0E, "ESME_RINVPASWD"},    {0x0F, "ESME_RINVSYSID"},
      {0x14, "ESME_RMSGQFUL"},     {0x45, "ESME_RSUBMITFAIL"},  {0x58, "ESME_RTHROTTLED"},
      {0x61, "ESME_RINVSCHED"},    {0x62, "ESME_RINVEXPIRY"},   {0xFF, "ESME_RUNKNOWNERR"},
  };
  const char* name = "";
  for (const auto& n : kNames)
    if (n.status == status) name = n.name;
  std::snprintf(out, size, "0x%08x %s", status, name);
  return out;
}

// ---------------------------------------------------------------------------

namespace {
constexpr size_t kExactBuckets = 128;
constexpr size_t kSubBuckets = 64;
constexpr size_t kBucketCount = kExactBuckets + (63 - 7 + 1) * kSubBuckets;
}  // namespace

LatencyHistogram::LatencyHistogram() : buckets_(kBucketCount, 0) {}

size_t LatencyHistogram::bucketOf(uint64_t us) {
  if (us < kExactBuckets) return size_t(us);
  const int e = 63 - __builtin_clzll(us);  // >= 7
  const int shift = e - 6;
  const uint64_t sub = us >> shift;  // 64..127
  return kExactBuckets + size_t(e - 7) * kSubBuckets + size_t(sub - kSubBuckets);
}

uint64_t LatencyHistogram::upperEdgeOf(size_t bucket) {
  if (bucket < kExactBuckets) return bucket;
  const size_t k = bucket - kExactBuckets;
  const int e = 7 + int(k / kSubBuckets);
  const int shift = e - 6;
  const uint64_t sub = kSubBuckets + k % kSubBuckets;
  return (sub << shift) + ((uint64_t(1) << shift) - 1);
}

void LatencyHistogram::record(uint64_t us) {
  ++buckets_[bucketOf(us)];
  ++count_;
  if (us > max_) max_ = us;
}

void LatencyHistogram::merge(const LatencyHistogram& other) {
  for (size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

uint64_t LatencyHistogram::percentile(double fraction) const {
  if (count_ == 0) return 0;
  uint64_t rank = uint64_t(std::ceil(fraction * double(count_)));
  if (rank < 1) rank = 1;
  if (rank > count_) rank = count_;
  uint64_t seen = 0;
  for (size_t i = 0; i < buckets_.size(); ++i) {
    seen += buckets_[i];
    if (seen >= rank) return std::min(upperEdgeOf(i), max_);
  }
  return max_;
}

}  // namespace benchsmpp
