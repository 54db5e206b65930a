// The downstream SMPP server: owns the listening socket and every ESME
// session, and runs the main loop of the process after start-up.
//
// The server runs on an EventLoop (runtime/event_loop.h). One pass: wait
// for readiness until the nearest timer (a session's next deadline, the
// delivery map's refresh) or a wake-up from another thread; run the work
// other threads finished (bind checks); hand out queued deliver_sm one per
// ESME over its receiver-capable sessions in least-recently-used order
// (passing over a session whose peer is not reading its output); then serve
// what became ready: new connections (screened, see screening.h), readable
// and writable sessions, sessions another thread asked a look for (their
// mailbox), and the session deadlines that fell due. A pass touches only
// the sessions that woke or are due, never every session.
//
// Each session has one timer, armed at its nextDeadlineUs whenever the loop
// has touched it (served it, delivered to it, or looked at it on request)
// and the deadline came nearer; a timer that fires early just finds nothing
// due and is armed again. Other threads that leave output on a session or
// change what it waits for tell the loop through the session's
// onLoopAttention, which puts it in the server's mailbox.
//
// Sessions are built by a factory given to the server, so the server does
// not depend on what a session does with its traffic. The server owns them
// and closes each one when run, timedCheck or deliverPending answers true,
// or when its output can no longer be written. It is the only writer of
// their sockets: answers learned on other threads (the SMSCs' answers the
// upstream loop relays, answers held until a change is durable) arrive as
// batches in its answer inbox (answerPost) and are sent on the loop thread,
// to the session of the id they name if it is still there.
//
// Threads: everything here runs on the loop thread, except answerPost's
// post and notifyEvent_ESMEBindAttemptNotReceived, which take their
// own locks.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/ip_whitelist.h"
#include "downstream/screening.h"
#include "lookup/completion_queue.h"
#include "metrics/metrics_registry.h"
#include "relay/owed_answer.h"
#include "runtime/clock.h"
#include "runtime/event_loop.h"
#include "runtime/tls_context.h"
#include "smpp/session.h"

// The time of the current loop pass. Sessions read the clock on every
// supervision visit; with a thousand sessions and a pass per millisecond,
// reading the system clock each time would cost more than everything else
// the idle loop does. The loop refreshes this clock at the start of each
// delivery and supervision round and before serving ready descriptors, so
// what a session reads is at most one round old. Readable from any thread.
class LoopClock final : public Clock {
 public:
  explicit LoopClock(Clock& source) : source_(source) { refresh(); }
  uint64_t nowUs() const override { return nowUs_.load(std::memory_order_relaxed); }
  uint64_t steadyNs() const override { return steadyNs_.load(std::memory_order_relaxed); }
  void refresh() {
    nowUs_.store(source_.nowUs(), std::memory_order_relaxed);
    steadyNs_.store(source_.steadyNs(), std::memory_order_relaxed);
  }

 private:
  Clock& source_;
  std::atomic<uint64_t> nowUs_{0};
  std::atomic<uint64_t> steadyNs_{0};
};

class ZorbelServer {
 public:
  // Builds the session of an admitted connection. The session must own fd
  // (it closes it); a null result refuses the connection.
  using SessionFactory =
      std::function<std::shared_ptr<SMPPSessionServer>(int fd, const std::string& ip, int port)>;

  // As deep as the kernel allows (it caps at net.core.somaxconn). A
  // connection the accept queue cannot hold is not refused but left in the
  // kernel, its SYN answered again after 1, 3, 7 s: it is accepted seconds
  // after the peer connected, and every deadline of the session (TLS
  // handshake, bind) then falls as late again. Hundreds of peers connect at
  // once after an outage or in a flood.
  static constexpr int kListenBacklog = SOMAXCONN;
  // How often a session that cannot tell its next deadline is supervised.
  static constexpr int kWaitMs = 1;
  // The longest wait: a stop flag raised by a signal handled on another
  // thread is seen within it.
  static constexpr int kMaxWaitMs = 250;
  static constexpr uint64_t kDeliveryMapRebuildUs = 250000;
  // A port number of 0 opens no listener; this one listens on a port the
  // kernel picks (tests), read back with boundPort.
  static constexpr int kAnyPort = -1;

  ZorbelServer(Clock& clock, IPWhitelist& whitelist, SessionFactory factory);
  ~ZorbelServer();
  ZorbelServer(const ZorbelServer&) = delete;
  ZorbelServer& operator=(const ZorbelServer&) = delete;

  // Collaborators, all optional; set before run.
  // Where other threads post the answers owed to this server's sessions.
  std::shared_ptr<AnswerPost> answerPost() const { return answers_; }
  // Counts the relayed answers that could not be sent; without it they are
  // not counted.
  void setAnswerCounters(MetricsRegistry& metrics) {
    answerCounters_ = std::make_unique<AnswerSendCounters>(metrics);
  }
  // Kept equal to the number of ESME sessions the server holds.
  void setSessionsGauge(GaugeHandle gauge) { sessionsGauge_ = gauge; }
  // Answers false when nothing is queued for any ESME; the delivery pass is
  // then skipped, which keeps an idle server from asking every receiver
  // session on every pass.
  void setDeliveryGate(std::function<bool()> anyQueued) { deliveryGate_ = std::move(anyQueued); }
  // The wake-up other threads use when they queue work for this loop's
  // sessions (lookup and ELI answers). Set before start.
  void setWaker(std::shared_ptr<LoopWaker> waker) { waker_ = std::move(waker); }
  // Work finished on other threads that wakes this loop through its waker
  // (bind checks): drain runs on the loop thread every pass, after the wait,
  // and its answers leave with the pass's batch. Set before start.
  void addPassWork(std::function<void()> drain) { passWork_.push_back(std::move(drain)); }
  // Runs at the very end of every pass, after its writes: what the pass
  // collected for other loops (the submissions for the binds) leaves in one
  // post. Set before start.
  void addPassEnd(std::function<void()> fn) { passEnd_.push_back(std::move(fn)); }
  // Any thread: a connection of Tandrel's own (the HTTP door's end of a
  // socket pair) joins the sessions as if accepted from ip:port, the
  // client it speaks for, with prepare run on its session first. It is not
  // screened and not counted per address: the listener that made it
  // answered for its client.
  void adoptInternal(int fd, std::string ip, int port,
                     std::function<void(SMPPSessionServer&)> prepare);
  // The flag that ends the loop; the process-wide stopRequested by default.
  void setStopFlag(std::atomic<bool>& flag) { stop_ = &flag; }
  // Caps the wait of a pass (kMaxWaitMs by default); tests that drive
  // passes by hand and change state behind the loop's back lower it.
  void setMaxWaitMs(int ms) { maxWaitMs_ = ms; }
  // How long the next pass will wait when nothing is ready, in ms: until the
  // nearest session deadline (nextDeadlineUs), the next delivery map rebuild
  // while deliver_sm are queued, or the cap; 0 while work is left over.
  int nextWaitMs() const { return waitMs_; }

  // Admission settings ("smpp.max_connections_per_ip", "ipwhitelistonly",
  // "smpp.trusted_networks").
  void setMaxConnectionsPerIP(int n) { screener_.setMaxConnectionsPerIP(n); }
  void setWhitelistOnly(bool on) { screener_.setWhitelistOnly(on); }
  void setTrustedNetworks(const std::vector<std::string>& blocks) {
    screener_.setTrustedNetworks(blocks);
  }
  ConnectionScreener& screener() { return screener_; }
  // The clock to build sessions with (see LoopClock); follows the server's
  // clock, pass by pass.
  Clock& loopClock() { return loopClock_; }

  // The main loop: listens, serves until the stop flag is set or accepting
  // fails for good, then closes everything. Installs the
  // termination-signal handlers first. False
  // when the SMPP port could not be listened on or the listener broke (both
  // logged), true when the stop flag ended the loop.
  bool run(int smppPort, bool deliverEnabled);

  // run in steps, for tests and benchmarks that drive passes themselves.
  // start: false when the SMPP port cannot be listened on (reported).
  bool start(int smppPort);
  // One pass; false when the loop is to end (stop flag, fatal error).
  bool runPass(bool deliverEnabled);
  void finish();

  // The address the listeners bind ("smpp.address"): "::" (the default)
  // serves IPv6 and IPv4 clients on every local address, "0.0.0.0" IPv4
  // only, anything else that one local address. Set before start.
  void setListenAddress(std::string address) { listenAddress_ = std::move(address); }
  const std::string& listenAddress() const { return listenAddress_; }

  // A second SMPP listener whose connections speak TLS ("smpp.tls_port";
  // 0, the default, opens none; kAnyPort picks a free one). Connections are
  // admitted, screened and bound exactly as on the plain port. The context
  // is re-read from its files on SIGHUP. Set before start.
  void setTlsListener(int port, std::shared_ptr<tls::ReloadableServerContext> context) {
    tlsPort_ = port;
    tlsContext_ = std::move(context);
  }
  // The port of the TLS listener; 0 when there is none.
  int tlsBoundPort() const { return tlsBoundPort_; }

  // Opens a non-blocking listener on the listen address; -1 when the socket
  // cannot be made or bound. kAnyPort or 0 takes a free port.
  int dolisten(int port);
  // The port the SMPP listener is bound to; 0 when not listening.
  int boundPort() const { return boundPort_; }

  // Releases the session on fd: hooks, accounting, registry, descriptor.
  void closeSession(int fd);
  // The loop the server runs on (tests post to it and read its timers).
  EventLoop& loop() { return loop_; }
  // A connection from ip ended without a bind request.
  void notifyEvent_ESMEBindAttemptNotReceived(const std::string& ip);

  size_t openConnections() const { return openConnections_; }
  size_t sessionCount() const { return active_.size(); }
  uint64_t passCount() const { return passes_.load(std::memory_order_relaxed); }
  // The session on fd, or null.
  SMPPSession* sessionAt(int fd) const;
  // The session with this id, or null once it has closed.
  SMPPSession* sessionById(uint64_t id) const;

 private:
  // One live session.
  struct Active {
    SMPPSession* session;
    int fd;
    bool writeArmed;
    bool readArmed = true;
    EventLoop::TimerId timer = EventLoop::kNoTimer;  // its deadline, when armed
    uint64_t timerUs = 0;
    uint64_t touchedPass = 0;  // the pass that last listed it in touched_
  };
  // Per descriptor number.
  struct Slot {
    std::shared_ptr<SMPPSession> session;  // owning; null when free
    size_t activeIndex = 0;
    std::string ip;
  };
  // One receiver-capable session in the delivery map. key: time of its last
  // deliver_sm, or a small rank for one that never sent any.
  struct DeliveryEntry {
    SMPPSession* session;
    int fd;
    uint64_t key;
  };
  // The sessions of one system_id: delivery_[begin, end), smallest key first.
  struct DeliveryGroup {
    size_t begin;
    size_t end;
  };

  void acceptConnections(int listenFd, bool encrypted);
  bool startTlsListener();
  void closeOldestUnbound();
  void admit(int fd, const std::string& ip, int port, size_t bytesWaiting, bool bindFirst,
             bool encrypted);
  bool addSession(int fd, std::shared_ptr<SMPPSession> session, const std::string& ip);
  // A session's descriptor is ready.
  void serveSession(int fd, uint32_t events);
  void forceClose(int fd, const char* function);
  // Watches the session for input unless it cannot take any (a bind in
  // flight with a full buffer), and for writability while output waits.
  void syncWriteInterest(Active& a);
  // After the loop touched a session: interest, and its timer when its next
  // deadline came nearer (an earlier timer stays: it finds nothing due and
  // is armed again).
  void settle(Active& a);
  void armDeadline(Active& a);
  // The session's timer fired, or another thread asked for a look: runs its
  // supervision and settles it. id guards against a reused descriptor.
  void supervise(int fd, uint64_t id);
  void serveMailbox();
  void deliverAnswers(std::vector<OwedAnswer>& batch);
  bool serveBufferedInput();
  Active* activeAt(int fd, uint64_t id);
  size_t countUnbound() const;
  int computeWaitMs(bool deliverEnabled, bool workLeft);
  void rebuildDeliveryMap(uint64_t nowUs);
  bool deliveryPass();
  void lowerMaxFd(int closedFd);
  bool watch(int fd, uint32_t events, std::function<void(uint32_t)> callback);

  void onSessionClosing(SMPPSessionServer* session) { session->onClosing(); }

  // Fields: component name first, as every log line passes it.
  const char* const component_ = "SMPPServer";
  Clock& clock_;
  LoopClock loopClock_;
  IPWhitelist& whitelist_;
  SessionFactory factory_;
  ConnectionScreener screener_;
  GaugeHandle sessionsGauge_;
  std::function<bool()> deliveryGate_;
  std::atomic<bool>* stop_;
  std::shared_ptr<LoopWaker> waker_;

  std::string listenAddress_ = "::";
  int tlsPort_ = 0;
  std::shared_ptr<tls::ReloadableServerContext> tlsContext_;
  int tlsListenFd_ = -1;
  int tlsBoundPort_ = 0;
  unsigned seenHangups_ = 0;
  int listenFd_ = -1;
  int boundPort_ = 0;
  int smppPort_ = 0;
  bool fatal_ = false;
  int maxFd_ = -1;
  int waitMs_ = 0;
  int maxWaitMs_ = kMaxWaitMs;
  bool servedWritable_ = false;  // a writable session was flushed this pass
  bool started_ = false;

  // Timers and files run on loopClock_, refreshed before they are looked at.
  EventLoop loop_;
  std::shared_ptr<LoopMailbox> attention_ = std::make_shared<LoopMailbox>();
  std::vector<std::pair<uint64_t, uint64_t>> mail_;  // taken from attention_
  // TLS sessions that still hold decrypted input after they were served:
  // the descriptor will not signal it, so they are served again next pass.
  std::vector<std::pair<int, uint64_t>> buffered_;
  std::vector<std::pair<int, uint64_t>> buffering_;
  // Sessions the pass touched: their write interest is set once the pass's
  // send batch has written what it holds.
  std::vector<std::pair<int, uint64_t>> touched_;

  std::vector<Slot> table_;     // indexed by descriptor; grows
  std::unordered_map<uint64_t, int> byId_;  // session id -> descriptor
  std::vector<Active> active_;  // dense
  size_t openConnections_ = 0;  // ESME sessions

  std::vector<std::function<void()>> passWork_;
  std::vector<std::function<void()>> passEnd_;

  std::vector<DeliveryEntry> delivery_;
  std::vector<DeliveryGroup> groups_;
  uint64_t lastRebuildUs_ = 0;
  bool deliveryDirty_ = true;  // a session left: the map holds a stale pointer

  std::atomic<uint64_t> passes_{0};

  std::unique_ptr<AnswerSendCounters> answerCounters_;
  // After loop_: detached and gone before the loop (see LoopInbox).
  std::shared_ptr<LoopInbox<OwedAnswer>> answers_ = std::make_shared<LoopInbox<OwedAnswer>>(
      loop_, [this](std::vector<OwedAnswer>& batch) { deliverAnswers(batch); });
};
