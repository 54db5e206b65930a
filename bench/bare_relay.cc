// tandrel-bench relay: the least a relay can do, as the yardstick for the
// daemon's relay figures. ESMEs bind to it (any system_id and password are
// accepted); it keeps --binds sessions to one SMSC and forwards every
// submit_sm / data_sm to them round robin, rewriting the sequence number and
// nothing else. Responses go back to the submitting ESME under its own
// sequence number; deliver_sm from the SMSC are answered at once and passed
// to the bound ESMEs round robin. No routing, no tracking, no logging: what
// remains is the cost of the sockets and the framing.
//
// One thread, one epoll loop, the same byte queues as the other modes.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_smpp.h"
#include "smpp/pdu_header.h"

namespace {

using benchsmpp::ByteQueue;
using benchsmpp::IoResult;

// Relays SMPP traffic between any number of ESME connections it accepts and a fixed set of
// upstream SMSC sessions, all on one epoll loop. start() opens the listener and the upstream
// connects, and run() hands each ready descriptor to serve(), which reads into the Conn's input
// queue and lets process() cut frames for fromEsme() or fromSmsc(). Those handlers only append to
// output queues and record the descriptor in touched_; run() flushes every touched descriptor once
// per batch of events. A relayed request is matched back to its ESME through a per-bind ring keyed
// by the relay's own sequence number, and losing any SMSC connection ends the run with failure.
constexpr size_t kReadChunk = 64 * 1024;
// The most handed to writeSome() in one flush of one descriptor, so one busy connection gives the
// loop back after at most 1 MiB.
constexpr size_t kWritePerWake = 1024 * 1024;
// Outstanding requests per upstream bind; sequence numbers index a ring of
// this size, so one bind must never have more than this in flight.
constexpr uint32_t kRingSize = 1u << 18;
// Sequence number of the bind_transceiver each upstream session sends; relayed requests start at
// kBindSequence + 1 and wrap back there, so they never reuse it.
constexpr uint32_t kBindSequence = 1;

struct RelayOptions {
  std::string address = "127.0.0.1";
  long long port = 0;
  std::string smscHost = "127.0.0.1";
  long long smscPort = 0;
  long long binds = 4;
  std::string systemId = "relay";
  std::string password = "relay";
  double durationS = 0;
};

enum class Side { Esme, Smsc };

// State of one socket, held in Relay::conns_ at the index of its descriptor. bound means an ESME's
// bind was accepted, or the SMSC sent a successful bind_transceiver_resp; only bound upstream
// sessions are given traffic and only bound ESMEs may submit.
struct Conn {
  Side side = Side::Esme;
  int fd = -1;
  bool bound = false;
  bool connecting = false;
  // Mirrors whether EPOLLOUT is in the epoll interest set, so flush() calls epoll_ctl only when
  // that changes.
  bool wantWrite = false;
  ByteQueue in{kReadChunk * 2};
  ByteQueue out{64 * 1024};
  // Upstream only: who asked, by our sequence number modulo the ring.
  struct Pending {
    uint32_t ourSequence = 0;
    uint32_t esmeSequence = 0;
    int esmeFd = -1;
  };
  // Resized to kRingSize entries by start() for upstream connections only; ESME connections leave
  // it empty.
  std::vector<Pending> ring;
  // Next relay sequence number for this bind; reset to kBindSequence + 1 before it reaches
  // 0x7FFFFFFF.
  uint32_t nextSequence = kBindSequence + 1;
};

// Printed by runRelay(); dropped counts submits refused with ESME_RSUBMITFAIL because no upstream
// was bound or the ESME had not bound.
struct Totals {
  uint64_t submits = 0;
  uint64_t responses = 0;
  uint64_t delivers = 0;
  uint64_t dropped = 0;
};

class Relay {
 public:
  explicit Relay(const RelayOptions& o) : o_(o) {}
  // Every Conn still present owns its descriptor; drop() has already closed and removed the ones
  // that went away.
  ~Relay() {
    for (auto& c : conns_)
      if (c && c->fd != -1) close(c->fd);
    if (listenFd_ != -1) close(listenFd_);
    if (epollFd_ != -1) close(epollFd_);
  }

  // Creates the epoll instance, the listener (port_ receives the port actually bound, which
  // matters when --port is 0) and --binds non-blocking connects to the SMSC. Each upstream is
  // registered for EPOLLOUT so serve() sees its connect finish; the bind is sent only then.
  // Returns false on the first failure, leaving descriptors already opened to the destructor.
  bool start(std::string& error) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ == -1) {
      error = std::string("epoll_create1: ") + std::strerror(errno);
      return false;
    }
    listenFd_ = benchsmpp::openListener(o_.address, int(o_.port), port_, error);
    if (listenFd_ == -1 || !benchsmpp::epollSet(epollFd_, listenFd_, EPOLLIN, true)) return false;
    for (long long i = 0; i < o_.binds; ++i) {
      int fd = benchsmpp::startConnect(o_.smscHost, int(o_.smscPort), error);
      if (fd == -1) return false;
      Conn& c = adopt(fd, Side::Smsc);
      c.connecting = true;
      c.ring.resize(kRingSize);
      c.wantWrite = true;
      if (!benchsmpp::epollSet(epollFd_, fd, EPOLLIN | EPOLLOUT, true)) return false;
      upstream_.push_back(fd);
    }
    return true;
  }

  int port() const { return port_; }
  const Totals& totals() const { return totals_; }

  // Runs until the stop flag or the duration; false when the SMSC side failed.
  bool run(uint64_t endNs) {
    epoll_event events[256];
    // epoll_wait times out after 100 ms, so the stop flag and endNs (0 means no end) are checked
    // at least that often even when idle.
    while (!benchsmpp::stopRequested() && (endNs == 0 || benchsmpp::nowNs() < endNs)) {
      const int n = epoll_wait(epollFd_, events, 256, 100);
      if (n == -1 && errno != EINTR) {
        std::perror("relay: epoll_wait");
        return false;
      }
      for (int i = 0; i < n; ++i) serve(events[i]);
      // Writes happen after the whole batch, so PDUs queued for one descriptor during the batch go
      // out through one writeSome(); a descriptor listed twice just finds its queue empty the
      // second time.
      for (int fd : touched_) flush(fd);
      touched_.clear();
      // Set by drop() or by a refused bind; checked only after the batch has been flushed.
      if (smscFailed_) return false;
    }
    return true;
  }

 private:
  // Conns are indexed directly by descriptor; the vector grows to fd + 64 so a run of new
  // descriptors does not resize it each time. A reused descriptor replaces whatever Conn was
  // stored there.
  Conn& adopt(int fd, Side side) {
    if (size_t(fd) >= conns_.size()) conns_.resize(size_t(fd) + 64);
    conns_[size_t(fd)] = std::make_unique<Conn>();
    Conn& c = *conns_[size_t(fd)];
    c.fd = fd;
    c.side = side;
    return c;
  }

  Conn* at(int fd) { return size_t(fd) < conns_.size() ? conns_[size_t(fd)].get() : nullptr; }

  // Closes and forgets a connection. The reset at the end destroys c, so callers must not touch it
  // afterwards; process() notices by comparing at(fd) with &c.
  void drop(Conn& c) {
    if (c.side == Side::Smsc) {
      std::fprintf(stderr, "relay: SMSC connection lost\n");
      smscFailed_ = true;
    }
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    const int fd = c.fd;
    c.fd = -1;
    // Swap-and-pop keeps esmes_ compact; order does not matter because delivers pick round robin.
    for (size_t i = 0; i < esmes_.size(); ++i) {
      if (esmes_[i] == fd) {
        esmes_[i] = esmes_.back();
        esmes_.pop_back();
        break;
      }
    }
    conns_[size_t(fd)].reset();
  }

  // For a pending upstream connect, the first event of any kind is taken as the connect finishing:
  // a nonzero connectOutcome() drops it, otherwise the bind is queued and the same event is then
  // handled like any other.
  void serve(const epoll_event& ev) {
    const int fd = ev.data.fd;
    if (fd == listenFd_) {
      acceptAll();
      return;
    }
    Conn* c = at(fd);
    if (c == nullptr) return;
    if (c->connecting) {
      if (benchsmpp::connectOutcome(fd) != 0) {
        drop(*c);
        return;
      }
      c->connecting = false;
      sendBind(*c);
    }
    // Writability only schedules a flush at the end of the batch; the write itself happens in
    // flush().
    if (ev.events & EPOLLOUT) touched_.push_back(fd);
    // EPOLLHUP and EPOLLERR also go through readSome(), so a closed or failed socket shows up as a
    // result other than Ok and is dropped.
    if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      int err = 0;
      const IoResult r = benchsmpp::readSome(fd, c->in, kReadChunk, err);
      if (r != IoResult::Ok) {
        drop(*c);
        return;
      }
      process(*c);
    }
  }

  // Accepts until accept4() fails, which ends the loop once no connection is pending as well as on
  // a real error. New ESMEs are watched for input only; flush() adds EPOLLOUT when their output
  // backs up.
  void acceptAll() {
    while (true) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd == -1) return;
      adopt(fd, Side::Esme);
      if (!benchsmpp::epollSet(epollFd_, fd, EPOLLIN, true)) drop(*at(fd));
    }
  }

  // Builds a bind_transceiver body in SMPP field order: system_id, password and an empty
  // system_type as C strings, then the interface_version byte, addr_ton, addr_npi and an empty
  // address_range.
  void sendBind(Conn& c) {
    std::vector<uint8_t> body;
    auto put = [&body](const std::string& s) {
      body.insert(body.end(), s.begin(), s.end());
      body.push_back(0);
    };
    put(o_.systemId);
    put(o_.password);
    put("");
    body.push_back(0x34);
    body.push_back(0);
    body.push_back(0);
    body.push_back(0);
    benchsmpp::appendPDU(c.out, SMPP::BIND_TRANSCEIVER, 0, kBindSequence, body.data(), body.size());
    touched_.push_back(c.fd);
  }

  // Cuts as many complete frames as the input holds, hands each to the handler for its side, and
  // consumes them all at once at the end. A handler or an invalid frame may drop c and free it;
  // the loop condition and the final consume check at(fd) == &c so they stop once c is gone.
  void process(Conn& c) {
    size_t consumed = 0;
    const int fd = c.fd;
    while (at(fd) == &c) {
      SMPP::PDUHeader h;
      // frame points into c.in, which the handlers never change, so it stays valid until the
      // consume below.
      const uint8_t* frame = c.in.data() + consumed;
      const SMPP::FrameResult r = SMPP::extractFrame(frame, c.in.size() - consumed, h);
      if (r == SMPP::FrameResult::NeedMore) break;
      if (r == SMPP::FrameResult::Invalid) {
        drop(c);
        return;
      }
      if (c.side == Side::Esme)
        fromEsme(c, h, frame);
      else
        fromSmsc(c, h, frame);
      consumed += h.commandLength;
    }
    if (at(fd) == &c) c.in.consume(consumed);
  }

  // Sends the PDU framed at frame (header included) on to, with a new
  // sequence number: the one rewrite a relay must make.
  void forward(Conn& to, const uint8_t* frame, const SMPP::PDUHeader& h, uint32_t sequence) {
    uint8_t* p = to.out.prepare(h.commandLength);
    std::memcpy(p, frame, h.commandLength);
    // Bytes 12..15 of an SMPP header hold the sequence number, big-endian; e.g. sequence
    // 0x00010203 is written as 00 01 02 03.
    p[12] = uint8_t(sequence >> 24);
    p[13] = uint8_t(sequence >> 16);
    p[14] = uint8_t(sequence >> 8);
    p[15] = uint8_t(sequence);
    to.out.commit(h.commandLength);
    touched_.push_back(to.fd);
  }

  // Queues a freshly built PDU on c; callers pass nullptr with length 0 for an empty body.
  void answer(Conn& c, uint32_t command, uint32_t status, uint32_t sequence, const uint8_t* body,
              size_t length) {
    benchsmpp::appendPDU(c.out, command, status, sequence, body, length);
    touched_.push_back(c.fd);
  }

  // Binds of all three kinds are accepted whatever their credentials and answered with system_id
  // "relay", its terminating NUL included by sizeof. submit_sm and data_sm go to the next bound
  // upstream under a new sequence number, recorded in that bind's ring so the response can find
  // its way back.
  void fromEsme(Conn& c, const SMPP::PDUHeader& h, const uint8_t* frame) {
    static const uint8_t kSystemId[] = "relay";
    switch (h.commandId) {
      case SMPP::BIND_TRANSCEIVER:
      case SMPP::BIND_TRANSMITTER:
      case SMPP::BIND_RECEIVER:
        c.bound = true;
        esmes_.push_back(c.fd);
        answer(c, h.commandId | SMPP::kResponseBit, 0, h.sequenceNumber, kSystemId, sizeof kSystemId);
        return;
      case SMPP::SUBMIT_SM:
      case SMPP::DATA_SM: {
        Conn* up = nextUpstream();
        // The ESME gets its refusal at once, under its own sequence number.
        if (up == nullptr || !c.bound) {
          ++totals_.dropped;
          answer(c, h.commandId | SMPP::kResponseBit, SMPP::ESME_RSUBMITFAIL, h.sequenceNumber, nullptr, 0);
          return;
        }
        const uint32_t seq = up->nextSequence++;
        // e.g. after 0x7FFFFFFE is taken, nextSequence becomes 0x7FFFFFFF and is reset to 2.
        if (up->nextSequence >= 0x7FFFFFFF) up->nextSequence = kBindSequence + 1;
        // An older entry in the same slot is overwritten; a response for it then fails the
        // ourSequence check in fromSmsc() and is ignored.
        Conn::Pending& slot = up->ring[seq % kRingSize];
        slot = {seq, h.sequenceNumber, c.fd};
        forward(*up, frame, h, seq);
        ++totals_.submits;
        return;
      }
      case SMPP::ENQUIRE_LINK:
        answer(c, SMPP::ENQUIRE_LINK_RESP, 0, h.sequenceNumber, nullptr, 0);
        return;
      case SMPP::UNBIND:
        answer(c, SMPP::UNBIND_RESP, 0, h.sequenceNumber, nullptr, 0);
        return;
      default:
        break;  // deliver_sm_resp and other answers end here
    }
    // Any other request gets generic_nack with ESME_RINVCMDID; responses, recognised by
    // kResponseBit, get no answer.
    if ((h.commandId & SMPP::kResponseBit) == 0)
      answer(c, SMPP::GENERIC_NACK, SMPP::ESME_RINVCMDID, h.sequenceNumber, nullptr, 0);
  }

  // Responses are matched by sequence number against the ring and forwarded under the ESME's
  // original number. deliver_sm is acknowledged at once with an empty message_id and passed to a
  // bound ESME round robin under the relay's own counter. A refused bind marks the SMSC side
  // failed, ending run().
  void fromSmsc(Conn& c, const SMPP::PDUHeader& h, const uint8_t* frame) {
    switch (h.commandId) {
      case SMPP::BIND_TRANSCEIVER_RESP:
        if (h.commandStatus != 0) {
          std::fprintf(stderr, "relay: bind refused by the SMSC (status 0x%08x)\n", h.commandStatus);
          smscFailed_ = true;
          return;
        }
        c.bound = true;
        return;
      case SMPP::SUBMIT_SM_RESP:
      case SMPP::DATA_SM_RESP:
      case SMPP::GENERIC_NACK: {
        Conn::Pending& slot = c.ring[h.sequenceNumber % kRingSize];
        if (slot.ourSequence != h.sequenceNumber || slot.esmeFd == -1) return;
        Conn* esme = at(slot.esmeFd);
        // Clearing esmeFd makes a second response with the same sequence fail the check above
        // instead of being forwarded twice.
        slot.esmeFd = -1;
        // The ESME may have disconnected while its request was out; the response is then dropped
        // uncounted.
        if (esme == nullptr) return;
        forward(*esme, frame, h, slot.esmeSequence);
        ++totals_.responses;
        return;
      }
      case SMPP::DELIVER_SM: {
        static const uint8_t kEmptyId = 0;
        answer(c, SMPP::DELIVER_SM_RESP, 0, h.sequenceNumber, &kEmptyId, 1);
        // With no ESME bound, the deliver_sm is acknowledged but goes nowhere and is not counted.
        if (esmes_.empty()) return;
        Conn* esme = at(esmes_[nextEsme_++ % esmes_.size()]);
        if (esme == nullptr) return;
        // One counter shared by all ESMEs, reset to 1 before 0x7FFFFFFF; the ESMEs'
        // deliver_sm_resp reach fromEsme()'s default case and are not matched back.
        forward(*esme, frame, h, esmeSequence_++);
        if (esmeSequence_ >= 0x7FFFFFFF) esmeSequence_ = 1;
        ++totals_.delivers;
        return;
      }
      case SMPP::ENQUIRE_LINK:
        answer(c, SMPP::ENQUIRE_LINK_RESP, 0, h.sequenceNumber, nullptr, 0);
        return;
      default:
        return;
    }
  }

  // Tries each upstream at most once, starting after the last one used; e.g. with four binds of
  // which only the third is bound, every call skips the others and returns it. nullptr means none
  // is bound.
  Conn* nextUpstream() {
    for (size_t tries = 0; tries < upstream_.size(); ++tries) {
      Conn* c = at(upstream_[nextUpstream_++ % upstream_.size()]);
      if (c != nullptr && c->bound) return c;
    }
    return nullptr;
  }

  // Skips a connection still connecting, writes up to kWritePerWake of its queue, then adds or
  // removes EPOLLOUT depending on whether anything is left; a failed write drops the connection.
  void flush(int fd) {
    Conn* c = at(fd);
    if (c == nullptr || c->connecting) return;
    int err = 0;
    if (!c->out.empty() && benchsmpp::writeSome(fd, c->out, kWritePerWake, err) != IoResult::Ok) {
      drop(*c);
      return;
    }
    const bool want = !c->out.empty();
    if (want != c->wantWrite) {
      c->wantWrite = want;
      benchsmpp::epollSet(epollFd_, fd, EPOLLIN | (want ? uint32_t(EPOLLOUT) : 0u), false);
    }
  }

  // A reference: the RelayOptions given to the constructor must outlive the Relay.
  const RelayOptions& o_;
  int epollFd_ = -1;
  int listenFd_ = -1;
  int port_ = 0;
  bool smscFailed_ = false;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<int> upstream_;
  std::vector<int> esmes_;
  // Descriptors that got output or became writable during the current batch; cleared once run()
  // has flushed them.
  std::vector<int> touched_;
  size_t nextUpstream_ = 0;
  size_t nextEsme_ = 0;
  // Sequence numbers for deliver_sm sent to ESMEs, starting at 1.
  uint32_t esmeSequence_ = 1;
  Totals totals_;
};

// Checks the options, starts the relay, prints the listening port on its own line and flushes it
// so a waiting script sees it, runs until a signal or the duration, and prints the totals. Returns
// 2 for bad options, 1 when start fails or the SMSC side failed, otherwise 0.
int runRelay(const std::vector<std::string>& args) {
  RelayOptions o;
  benchsmpp::OptionTable table(
      "relay",
      "Bare relay: accepts ESME binds, keeps --binds sessions to the SMSC and forwards\n"
      "submit_sm / data_sm and their responses (and deliver_sm) rewriting only sequence numbers.\n"
      "The reference for the daemon's relay throughput on the same machine.");
  table.addString("--address", &o.address, "IPv4 address to listen on (default 127.0.0.1)");
  table.addInt("--port", &o.port, "port to listen on; 0 picks a free one (default 0)");
  table.addString("--smsc-host", &o.smscHost, "SMSC host (default 127.0.0.1)");
  table.addInt("--smsc-port", &o.smscPort, "SMSC port (required)");
  table.addInt("--binds", &o.binds, "sessions to the SMSC (default 4)");
  table.addString("--system-id", &o.systemId, "system_id of the SMSC binds (default relay)");
  table.addString("--password", &o.password, "password of the SMSC binds (default relay)");
  table.addDouble("--duration", &o.durationS, "stop after this many seconds; 0 runs until a signal (default 0)");
  const int parsed = table.parse(args);
  // A non-negative result from parse() is the exit status to return at once.
  if (parsed >= 0) return parsed;
  if (o.smscPort < 1 || o.smscPort > 65535 || o.port < 0 || o.port > 65535 || o.binds < 1 ||
      o.binds > 1024 || o.durationS < 0) {
    std::fprintf(stderr, "relay: --smsc-port 1..65535, --port 0..65535, --binds 1..1024, --duration >= 0\n");
    return 2;
  }
  benchsmpp::installStopSignals();
  Relay relay(o);
  std::string error;
  if (!relay.start(error)) {
    std::fprintf(stderr, "relay: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening on %d\n", relay.port());
  std::fflush(stdout);
  const uint64_t startNs = benchsmpp::nowNs();
  const double cpuStart = benchsmpp::processCpuSeconds();
  // --duration 2.5 gives an end 2.5e9 ns after startNs; 0 means no end.
  const bool ok = relay.run(o.durationS > 0 ? startNs + uint64_t(o.durationS * 1e9) : 0);
  const double seconds = double(benchsmpp::nowNs() - startNs) / 1e9;
  const double cpu = benchsmpp::processCpuSeconds() - cpuStart;
  const Totals& t = relay.totals();
  std::printf("relay totals after %.3f s\n", seconds);
  std::printf("  submits relayed    %llu\n", (unsigned long long)t.submits);
  std::printf("  responses relayed  %llu\n", (unsigned long long)t.responses);
  std::printf("  deliver_sm relayed %llu\n", (unsigned long long)t.delivers);
  std::printf("  submits refused    %llu\n", (unsigned long long)t.dropped);
  std::printf("  cpu                %.3f s", cpu);
  // e.g. 0.4 s of CPU over 100000 submits prints 4.00 us per submit.
  if (t.submits > 0) std::printf(" (%.2f us per submit)", cpu * 1e6 / double(t.submits));
  std::printf("\n");
  return ok ? 0 : 1;
}

// Its constructor adds the mode to the table main() searches, before main() runs.
BenchRegistration reg({"relay", "bare relay ESMEs <-> SMSC rewriting sequence numbers only (the reference)", runRelay});

}  // namespace
