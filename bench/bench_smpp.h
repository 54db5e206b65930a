// Pieces shared by the SMPP modes of tandrel-bench (load generator and fake
// SMSC): option tables, the stop flag, byte queues that do not allocate once
// warmed up, PDU framing onto a queue, non-blocking socket I/O, a latency
// histogram and process CPU time.
//
// Everything here runs on the tools' own event-loop threads; nothing is
// shared between threads except the stop flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/tls_stream.h"

namespace benchsmpp {

// Steady clock in nanoseconds (vDSO clock_gettime, no system call).
uint64_t nowNs();
// User plus system CPU time of the whole process, in seconds.
double processCpuSeconds();

// ---------------------------------------------------------------------------
// Options: a table of "--name value" settings that also prints --help.

class OptionTable {
 public:
  OptionTable(std::string mode, std::string synopsis);
  void addInt(const char* name, long long* target, const char* help);
  void addDouble(const char* name, double* target, const char* help);
  void addString(const char* name, std::string* target, const char* help);
  // A switch without a value ("--tls").
  void addFlag(const char* name, bool* target, const char* help);

  // Fills the targets from args. Answers -1 when the run should go on,
  // otherwise the exit status: 0 after --help, 2 after a bad option (with a
  // message on standard error).
  int parse(const std::vector<std::string>& args) const;
  // True when the option was given on the command line by the last parse.
  bool given(const char* name) const;
  void printHelp() const;

 private:
  enum class Kind { Int, Double, String, Flag };
  struct Option {
    const char* name;
    Kind kind;
    void* target;
    const char* help;
    mutable bool given = false;
  };
  std::string mode_;
  std::string synopsis_;
  std::vector<Option> options_;
};

// ---------------------------------------------------------------------------
// Stop flag raised by SIGINT / SIGTERM once installStopSignals ran. SIGPIPE
// is ignored as well (sends use MSG_NOSIGNAL anyway).

void installStopSignals();
bool stopRequested();
void requestStop();

// ---------------------------------------------------------------------------
// Growable FIFO of bytes. Consuming moves a read offset; space is reclaimed by
// moving the unread rest to the front only when room is needed, so a queue
// that reached its working size never allocates again.

class ByteQueue {
 public:
  explicit ByteQueue(size_t initialCapacity = 65536);

  const uint8_t* data() const { return storage_.data() + head_; }
  size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  void consume(size_t n);
  void clear() { head_ = tail_ = 0; }

  // Room for at least n more bytes at writeSpace(); commit what was written.
  uint8_t* prepare(size_t n);
  size_t writableBytes() const { return storage_.size() - tail_; }
  uint8_t* writeSpace() { return storage_.data() + tail_; }
  void commit(size_t n) { tail_ += n; }

  void append(const uint8_t* bytes, size_t n);

 private:
  std::vector<uint8_t> storage_;
  size_t head_ = 0;
  size_t tail_ = 0;
};

// Appends one whole PDU (header and body) to out.
void appendPDU(ByteQueue& out, uint32_t commandId, uint32_t status, uint32_t sequence,
               const uint8_t* body, size_t bodyLength);

enum class IoResult {
  Ok,         // progress made or nothing to do (EAGAIN)
  Closed,     // peer closed the connection
  Error,      // the socket failed; errno in err
};

// One recv() into in, at most maxBytes (room is made first). With tls, what
// the connection decrypts instead (handshake steps included), and what the
// library holds beyond it too, since the descriptor will not signal that.
IoResult readSome(int fd, ByteQueue& in, size_t maxBytes, int& err, tls::TlsStream* tls = nullptr);
// send()s as much of out as the socket takes, at most maxBytes per call so one
// peer cannot hold the loop. Leaves the rest queued. With tls, through it.
IoResult writeSome(int fd, ByteQueue& out, size_t maxBytes, int& err, tls::TlsStream* tls = nullptr);
// Whether to watch fd for writability: output waits and can go (over TLS
// only once the handshake is done), or the TLS connection itself must send.
bool wantsWritable(const ByteQueue& out, const tls::TlsStream* tls);

// Sockets: every call checked; on failure they answer -1 and fill error.
int makeNonBlocking(int fd);
// Starts a non-blocking connect to host:port (IPv4 literal or resolvable
// name). Answers the descriptor, or -1 with the reason in error.
int startConnect(const std::string& host, int port, std::string& error);
// Outcome of a connect that reported EINPROGRESS: 0 connected, else errno.
int connectOutcome(int fd);
// Listening socket on address:port (port 0 picks one); the port in use is
// written to boundPort.
int openListener(const std::string& address, int port, int& boundPort, std::string& error);

// Adds or changes the epoll interest of fd (data.fd = fd).
bool epollSet(int epollFd, int fd, uint32_t events, bool add);

// ---------------------------------------------------------------------------
// Small body helpers.

// Moves position past a C-octet string of at most maxSize octets (NUL
// included); false when no NUL lies inside the field or the body.
bool skipCString(const uint8_t* body, size_t length, size_t& position, size_t maxSize);
// Same, and reports where the text starts and how long it is (NUL excluded).
bool readCStringView(const uint8_t* body, size_t length, size_t& position, size_t maxSize,
                     const char*& text, size_t& textLength);
// Writes value as lower-case hexadecimal without leading zeros; answers the
// number of characters (at least 1). out needs 16 octets.
size_t formatHex(uint64_t value, char* out);
// "0x00000058 ESME_RTHROTTLED" for a status (name empty when unknown),
// written into out; answers out.
const char* describeStatus(uint32_t status, char* out, size_t size);

// ---------------------------------------------------------------------------
// Latency histogram in microseconds: exact below 128 us, then 64 buckets per
// power of two (under 1.6% error). Recording is a few instructions and never
// allocates; histograms of several threads are merged at the end.

class LatencyHistogram {
 public:
  LatencyHistogram();
  void record(uint64_t us);
  void merge(const LatencyHistogram& other);
  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  // Smallest recorded value v such that at least fraction of the samples are
  // <= v (upper edge of its bucket, never above max). 0 when empty.
  uint64_t percentile(double fraction) const;

 private:
  static size_t bucketOf(uint64_t us);
  static uint64_t upperEdgeOf(size_t bucket);
  std::vector<uint64_t> buckets_;
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

}  // namespace benchsmpp
