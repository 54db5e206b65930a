// The session class family. Every SMPP connection (an ESME bound to us, one
// of our binds to an SMSC, an admin console) is one session object driven by
// the single loop thread of its server. A session never blocks: reading drains
// what the kernel holds, writing goes through an output buffer that the loop
// flushes when the descriptor becomes writable.
//
// Threads: a session belongs to the loop that owns it, and only that loop
// touches it: run, timedCheck, deliverPending, flushOutput and sendPDU
// alike. Another thread that has a PDU for the session posts it to the
// owner (relay/owed_answer.h, relay/submit_order.h). Other threads may read
// the atomic statistics and states (status pages).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/event_loop.h"
#include "runtime/log.h"
#include "smpp/output_buffer.h"
#include "smpp/pdu_codec.h"
#include "smpp/pdu_header.h"
#include "smpp/sequence_table.h"
#include "smpp/smpp_socket.h"

class SMPPSession;

namespace SMPP {

// Bind states of a session.
constexpr uint32_t kUnbound = 0;
constexpr uint32_t kBindSent = 1;  // client side: bind request sent, no answer yet
constexpr uint32_t kBoundTransceiver = 2;
constexpr uint32_t kBoundTransmitter = 3;
constexpr uint32_t kBoundReceiver = 4;

constexpr uint32_t kEnquireLinkIntervalS = 120;
constexpr uint32_t kResponseTimeoutS = 60;
// An enquire_link left unanswered this long gets an unbind; the close follows.
constexpr uint64_t kEnquireLinkAnswerUs = 60000001;
constexpr uint64_t kUnbindGraceUs = 5000000;
// A downstream connection must bind within this time of being accepted.
constexpr uint64_t kBindDeadlineUs = 20000000;
// After a framing error a server session reads nothing more but stays until
// the answers it owes are sent, at most this long: past the upstream
// response timeout, by which every relayed submission has been answered.
constexpr uint64_t kFramingErrorLingerUs = (uint64_t(kResponseTimeoutS) + 5) * 1000000;

// The receive buffer starts small and grows with what the peer sends.
constexpr size_t kInitialReceiveBytes = 16 * 1024;
// Before a bind: room for one PDU of the largest size, no more.
constexpr size_t kUnboundReceiveBytes = kMaxPDULength;

// Unsent output beyond this marks the peer a slow consumer; the session closes.
constexpr size_t kSlowConsumerBytes = 4 * 1024 * 1024;
// Delivery hands a session a deliver_sm only while its unsent output is below this.
constexpr size_t kDeliverySoftLimitBytes = 64 * 1024;
// Octets written per flush, so that one fast reader cannot starve the others.
constexpr size_t kMaxWritePerFlush = 256 * 1024;

}  // namespace SMPP

// Root of all sessions: the operations a server loop drives. Each answers
// true when the session is to be closed and deleted by its server.
class Session {
 public:
  virtual ~Session() = default;

  // Supervision, called on every pass of the owning loop.
  virtual bool timedCheck() = 0;
  // Called when the descriptor is readable.
  virtual bool run() = 0;
  // Pending-work hook; no session of the system uses it.
  virtual bool hasPendingWork() { return false; }
  // False while the session cannot take more input (the loop then stops
  // watching it for input until it can).
  virtual bool wantsRead() const { return true; }
  // The earliest time (clock microseconds) at which timedCheck may have
  // something to do, so the loop can sleep until then; UINT64_MAX for never.
  // 0 means unknown: the loop keeps polling this session every millisecond.
  virtual uint64_t nextDeadlineUs() const { return 0; }
  // Delivery phase: sends at most one queued PDU and sets sent when it did.
  virtual bool deliverPending(uint64_t nowUs, bool& sent);
  virtual void printStats() {}
  // Subclass step at the end of timedCheck.
  virtual bool onTimedCheck() { return false; }
  // False once the session reads nothing more (a framing error) and only
  // waits to send what it owes: it is offered no new work.
  virtual bool takesInput() const { return true; }
};

namespace SMPP {

// Batches a thread's writes: while a SendBatch is open on a thread, every PDU
// that thread sends to a session owned by a shared_ptr is only queued, and
// each session touched is flushed once when the batch closes. A loop opens
// one around a pass, so the answers and forwarded PDUs of a whole pass leave
// in one write per peer instead of one per PDU. Nested batches join the
// outer one. The batch keeps the sessions it touched alive until it closes.
class SendBatch {
 public:
  SendBatch();
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // The batch open on this thread, or null.
  static SendBatch* current();

 private:
  friend class ::SMPPSession;
  bool outer_;
  std::vector<std::shared_ptr<SMPPSession>> touched_;
};

}  // namespace SMPP

class SMPPSession : public Session,
                    public TraceSource,
                    public std::enable_shared_from_this<SMPPSession> {
 public:
  // The session takes the descriptor (closing it when ownsFd) and reads every
  // time from clock. fd may be -1 for a session whose socket comes later
  // (attach). trace is the initial PDU trace switch ("smpp.trace").
  SMPPSession(Clock& clock, int fd, bool ownsFd, bool trace);
  ~SMPPSession() override;
  SMPPSession(const SMPPSession&) = delete;
  SMPPSession& operator=(const SMPPSession&) = delete;

  // Replaces the transport (an encrypted one, or the descriptor of an
  // outbound connect). The previous owned descriptor is closed, unless the
  // new transport runs over that same descriptor (TLS laid over the
  // accepted socket). A transport that starts with a handshake must finish
  // it within SMPPSocketTLS::kHandshakeDeadlineUs (supervision closes the
  // session otherwise).
  void attach(std::unique_ptr<SMPPSocket> socket, bool ownsFd);
  // The transport is TLS (handshake done or not).
  bool encrypted() const { return transportState_; }
  // True while the transport's handshake has not finished.
  bool handshaking() const { return transportState_ && socket_ && socket_->handshaking(); }
  // Input the transport holds that the descriptor will not signal: the
  // loop must run the session again without waiting for readiness.
  bool hasBufferedInput() const { return transportState_ && socket_ && socket_->hasBufferedInput(); }
  // The transport's failure reason and security description (TLS).
  std::string transportFailure() const { return socket_ ? socket_->failureText() : ""; }
  std::string transportSecurity() const { return socket_ ? socket_->securityText() : ""; }

  // Session operations
  bool timedCheck() override;
  uint64_t nextDeadlineUs() const override;
  bool run() override { return false; }
  void printStats() override;
  void logBufferState();

  // Drains the socket into the receive buffer (one read at most) and extracts
  // at most one PDU; true when header() and body() describe a new PDU. The
  // body is read in place: valid until the next receivePDU.
  bool receivePDU();
  const SMPP::PDUHeader& header() const { return header_; }
  const uint8_t* body() const { return body_; }
  uint32_t bodyLength() const { return header_.bodyLength(); }
  // Bookkeeping every read path does for a received PDU: trace, enquire_link
  // and submit_sm_resp accounting, client bind states, outstanding request
  // retirement, last activity.
  void notePDUReceived(uint64_t nowUs);

  // Accepts one whole PDU for the peer: counts it (deliver_sm, submit_sm),
  // traces it "<<", writes what the socket takes now and keeps the rest for
  // flushOutput. False when the PDU was not accepted (dead or closed session,
  // slow consumer, write failure); nothing of it then reaches the peer.
  bool sendPDU(uint32_t sequence, uint32_t commandId, uint32_t status, const uint8_t* body,
               uint32_t bodyLength);
  // A submission this session forwarded was refused by the side that owns
  // the binds (no bind took it); its answer follows.
  // Answers the status the refusal goes out with (status, or another one a
  // session of the HTTP door uses).
  virtual uint32_t onSubmissionRefused(uint32_t status) { return status; }
  // Called by the owning loop when the descriptor is writable; writes at most
  // kMaxWritePerFlush octets. False when the session is dead.
  bool flushOutput();
  // True while output waits: the loop should watch for writability.
  bool wantsWrite() const {
    bool waiting = unsent_.load(std::memory_order_relaxed) != 0;
    return transportState_ && socket_ ? socket_->wantsWritable(waiting) : waiting;
  }
  size_t unsentBytes() const { return unsent_.load(std::memory_order_relaxed); }
  // Raw octets for the peer (admin console text); same rules as sendPDU.
  bool sendRaw(const uint8_t* data, size_t length);


  // Closes an owned descriptor and forgets it.
  void closeSocket();
  void markDead() { dead_.store(true, std::memory_order_relaxed); }

  // Outstanding requests (sequence -> send time).
  void addOutstanding(uint32_t sequence, uint64_t sentUs);
  bool retireOutstanding(uint32_t sequence);
  size_t outstandingCount() const;

  // Takes the next request sequence number (1 .. 0x7FFFFFFF, wrapping).
  uint32_t nextSequence();

  uint64_t id() const { return id_; }
  // Where the session asks its owning loop for a look (see onLoopAttention):
  // the loop's mailbox gets {descriptor, id}. Set by the loop when it takes
  // the session in; shared, as a sender may outlive the loop.
  void setLoopAttention(std::shared_ptr<LoopMailbox> box) { attention_ = std::move(box); }
  bool hasLoopAttention() const { return attention_ != nullptr; }
  const char* component() const { return component_; }
  int fd() const { return fd_; }
  bool isDead() const { return dead_.load(std::memory_order_relaxed); }
  bool peerClosed() const { return peerClosed_; }
  void setPeer(const std::string& ip, int port) {
    peerIP_ = ip;
    peerPort_ = port;
  }
  const std::string& peerIP() const { return peerIP_; }
  int peerPort() const { return peerPort_; }
  const char* systemId() const { return systemId_; }
  void setSystemId(const std::string& systemId);
  uint32_t bindState() const { return bindState_.load(std::memory_order_relaxed); }
  uint8_t interfaceVersion() const { return interfaceVersion_; }
  uint64_t closingTimeUs() const { return closingTimeUs_; }
  // A closing time set from outside the loop's own calls (a test, the
  // upstream manager) asks the loop for a look, so it cannot sleep past it.
  void setClosingTimeUs(uint64_t t) {
    const bool nearer = t != 0 && (closingTimeUs_ == 0 || t < closingTimeUs_);
    closingTimeUs_ = t;
    if (nearer) onLoopAttention();
  }
  uint64_t lastActivityUs() const { return lastActivityUs_; }
  uint64_t bindTimeUs() const { return bindTimeUs_; }
  uint64_t enquireLinkSentUs() const { return enquireLinkSentUs_; }
  void setEnquireLinkIntervalS(uint32_t s) { enquireLinkIntervalS_ = s; }
  void setResponseTimeoutS(uint32_t s) { responseTimeoutS_ = s; }
  void setTrace(bool on) { trace_.store(on, std::memory_order_relaxed); }
  bool traceEnabled() const { return trace_.load(std::memory_order_relaxed); }

  // Statistics, readable from any thread.
  uint64_t submitTimeUs() const { return submitTimeUs_.load(); }
  uint64_t submitCount() const { return submitCount_.load(); }
  uint64_t submitRespTimeUs() const { return submitRespTimeUs_.load(); }
  uint64_t submitRespCount() const { return submitRespCount_.load(); }
  uint64_t deliverTimeUs() const { return deliverTimeUs_.load(); }
  uint64_t deliverCount() const { return deliverCount_.load(); }
  uint64_t receivedCount() const { return receivedCount_.load(); }

  // TraceSource
  bool traceOn() const override;
  const void* traceObject() const override { return this; }
  const char* traceComponent() const override { return component_; }
  unsigned long long traceSessionId() const override { return id_; }
  const char* tracePeerHost() const override { return peerIP_.c_str(); }
  const char* traceSystemId() const override { return systemId_; }
  const char* traceBindType() const override;

 protected:
  // Called when the owning loop has to look at the session before its next
  // deadline: output is left for it to flush, or the session died while
  // sending. By default the loop's mailbox is told.
  virtual void onLoopAttention() {
    if (attention_) attention_->put(static_cast<uint64_t>(attachedFd_), id_);
  }
  // The transport's handshake just finished; data holds what was decrypted
  // with it, before anything of ours was sent on the secure channel (the
  // early data of an encrypted connection). Answers false to close the
  // connection.
  virtual bool onTransportEstablished(const uint8_t* /*data*/, size_t /*length*/) { return true; }
  void setBindState(uint32_t state) { bindState_.store(state, std::memory_order_relaxed); }
  void setInterfaceVersion(uint8_t v) { interfaceVersion_ = v; }
  void setBindTimeUs(uint64_t t) { bindTimeUs_ = t; }
  void noteSubmitReceived(uint64_t nowUs);
  // Extracts one PDU from what is buffered, without reading.
  bool extractPDU();
  // A frame that cannot be framed: the stream cannot be followed any more.
  // The default marks the session dead.
  virtual void onFramingError() { markDead(); }
  // One non-blocking read into the free part of the receive buffer.
  void fillReceiveBuffer();
  bool growReceiveBuffer();
  void tracePDU(const SMPP::PDUHeader& h, uint32_t lengthValue, const char* direction);

  // Fields: component name first, as every log line passes it.
  const char* component_ = "SMPPSession";
  Clock& clock_;
  const uint64_t id_;
  uint32_t enquireLinkIntervalS_ = SMPP::kEnquireLinkIntervalS;
  uint32_t responseTimeoutS_ = SMPP::kResponseTimeoutS;

  SequenceTable<uint64_t> outstanding_;  // sequence -> time sent
  // outstanding_.size(), for readers on other threads.
  std::atomic<size_t> outstandingSize_{0};

  std::atomic<bool> trace_;
  // Fixed storage: other threads read it for trace lines while the loop may
  // rebind; a torn read garbles a trace line at worst.
  char systemId_[66] = {};
  std::atomic<uint32_t> nextSequence_{0};
  uint64_t enquireLinkSentUs_ = 0;
  uint64_t closingTimeUs_ = 0;
  uint64_t lastActivityUs_ = 0;
  uint64_t bindTimeUs_ = 0;
  std::atomic<uint64_t> submitTimeUs_{0}, submitCount_{0};
  std::atomic<uint64_t> submitRespTimeUs_{0}, submitRespCount_{0};
  std::atomic<uint64_t> deliverTimeUs_{0}, deliverCount_{0};
  std::atomic<uint64_t> receivedCount_{0};
  std::atomic<uint32_t> bindState_{SMPP::kUnbound};
  // Submissions received and not yet answered (submit_sm_resp, data_sm_resp).
  // Raised on the loop thread, lowered by whichever thread answers, after the
  // answer is in the output: seeing 0 means every answer is queued or sent.
  std::atomic<int64_t> answersOwed_{0};
  uint8_t interfaceVersion_ = 0x34;

  // Socket part.
  std::unique_ptr<SMPPSocket> socket_;
  int fd_ = -1;
  // The descriptor the session was given, kept after the close: the abort
  // trace names the connection even when the server closed it first.
  int attachedFd_ = -1;
  std::shared_ptr<LoopMailbox> attention_;
  bool ownsFd_ = false;
  std::atomic<bool> dead_{false};  // terminal
  bool peerClosed_ = false;
  std::string peerIP_;
  int peerPort_ = 0;
  std::unique_ptr<uint8_t[]> receive_;  // receiveCapacity_ octets, grows
  size_t receiveCapacity_ = 0;
  size_t start_ = 0;                    // first unconsumed octet
  size_t end_ = 0;                      // one past the last buffered octet
  const uint8_t* body_ = nullptr;
  SMPP::PDUHeader header_;
  // A transport with state of its own (TLS); plain sockets skip every
  // transport hook on the hot path.
  bool transportState_ = false;
  bool transportAnnounced_ = false;  // onTransportEstablished was called
  uint64_t handshakeDeadlineUs_ = 0;  // 0: no handshake to supervise

  // Output side, in order.
  SMPP::OutputBuffer output_;
  std::atomic<size_t> unsent_{0};
  // The send batch of the owner's pass that queued output here and will
  // flush it; null when none.
  SMPP::SendBatch* batch_ = nullptr;
  friend class SMPP::SendBatch;

 private:
  bool queuePDU(uint32_t sequence, uint32_t commandId, uint32_t status, const uint8_t* body,
                uint32_t bodyLength);
  bool enqueue(const uint8_t* header, size_t headerLength, const uint8_t* body,
                     size_t bodyLength);
  void sendFailed(int err);
  void closeSocketNow();
};

// One of our binds to an SMSC. The upstream loop reads it and keeps its
// connection state; submissions are recorded as outstanding requests so that
// timedCheck notices an SMSC that stops answering.
class SMPPSessionClient : public SMPPSession {
 public:
  enum ConnectState : int { kNotConnected = 0, kConnecting = 1, kConnected = 2 };
  // Bind types of an upstream entry.
  enum BindType : uint32_t { kReceiver = 0, kTransmitter = 1, kTransceiver = 2 };

  SMPPSessionClient(Clock& clock, int fd, bool ownsFd, bool trace);

  void setClientBindState(uint32_t state) { setBindState(state); }

  int connectState = kNotConnected;
  uint32_t bindType = kTransceiver;
  uint64_t smscid = 0;
  std::string host;
  int port = 0;
  std::string password;
  std::string systemType;
};

// Answer of a query hook, sent as the query_sm_resp body.
struct QueryAnswer {
  std::string finalDate;
  uint8_t messageState = 0;
  uint8_t errorCode = 0;
};

// Server side of a connection: reads requests and answers them. The
// subclass decides on binds and submissions through the hooks.
class SMPPSessionServer : public SMPPSession {
 public:
  SMPPSessionServer(Clock& clock, int fd, bool ownsFd, bool trace);

  // Reads what the socket holds and answers every complete PDU. True when
  // the session is to be closed (bind deadline or unbind grace passed, dead
  // socket, peer closed, slow consumer, or a framing error once every
  // submission read before it has its answer).
  bool run() override;
  // Also closes a session that stopped reading after a framing error as soon
  // as it owes no answer and its output is written.
  bool timedCheck() override;
  bool takesInput() const override { return !inputClosed_.load(std::memory_order_acquire); }
  // Also due at once when, after a framing error, nothing is owed any more.
  uint64_t nextDeadlineUs() const override;
  int64_t answersOwed() const { return answersOwed_.load(std::memory_order_acquire); }

  // A connection is closed after answering this many refused binds.
  static constexpr int kMaxFailedBinds = 3;

  // Bind decision: 0 reject, 1 accept, 2 decided later: the hook started a
  // check that ends in completeBind on this session's loop thread. Until
  // then nothing else buffered is answered, so a pipelined bind and its
  // first submissions keep their order. The bind_resp of an accepted bind
  // carries our system_id.
  virtual int onBindAuthorisation(uint64_t nowUs, const std::string& peerIP,
                                  uint8_t interfaceVersion, const std::string& systemId,
                                  const std::string& password, const std::string& systemType,
                                  uint32_t commandId, uint32_t sequence);
  virtual void onUnbind() {}
  // The server is closing the session (it may live on a little while other
  // threads hold it): work still to come for it is to be dropped.
  virtual void onClosing() {}
  virtual bool onQuerySM(const std::string& /*messageId*/, QueryAnswer& /*answer*/) {
    return false;
  }
  virtual bool onCancelSM(const std::string& /*serviceType*/, const std::string& /*messageId*/) {
    return false;
  }
  virtual void onSubmitRejected(const std::string& /*systemId*/) {}
  // A submit_sm or data_sm on a session bound to send, read in place: the
  // view lasts until the call returns. status comes preset to
  // ESME_RSUBMITFAIL. Answers 0: refuse now with status; 1: accept now with
  // messageId (and entityResponses); 2: the answer is sent later by whoever
  // completes the submission (handleESMESubmitSMResponse).
  virtual int onSubmitSM(const std::string& systemId, const SMPP::SubmitView& submit, uint32_t commandId,
                         uint32_t sequence, std::string& messageId, uint32_t& status,
                         std::vector<std::string>& entityResponses);
  virtual void onDeliverSMResp(uint32_t /*status*/, const std::string& /*messageId*/,
                               uint32_t /*sequence*/) {}
  virtual void onDataSMResp(uint32_t /*status*/, uint32_t /*sequence*/) {}

  // Sends the submit_sm_resp (data_sm_resp when commandId is DATA_SM) of a
  // submission. accepted: messageId and the entity responses; refused: status
  // (an extended status carries its text). The owning loop only. True when
  // the response was accepted for sending.
  bool handleESMESubmitSMResponse(bool accepted, uint32_t commandId, uint32_t sequence,
                                  const std::vector<std::string>& entityResponses,
                                  const std::string& messageId, uint32_t status);

  // True while a bind answered 2 waits for completeBind.
  bool bindInFlight() const { return pendingBind_.active; }
  // Answers the bind in flight (accepted or refused), then everything that
  // was buffered behind it. Loop thread only. False when the session is to
  // be closed.
  bool completeBind(bool accepted);
  // Reads no more while a bind is in flight and the buffer is full.
  bool wantsRead() const override;

 protected:
  // Answers nothing more after what is queued now; the session closes once
  // that has been written (next supervision).
  void closeAfterAnswer();

  const char* serverComponent_ = "SMPPSessionServer";

 private:
  // Answers one received PDU; false stops reading for this call.
  struct PendingBind {
    bool active = false;
    uint32_t commandId = 0;
    uint32_t sequence = 0;
    uint8_t version = 0;
    std::string systemId;
  };

  // Answers every complete PDU buffered; false when the session is to be closed.
  bool dispatchBuffered(uint64_t nowUs, bool readFirst);
  bool dispatch(uint64_t nowUs, bool& bindRejected);
  void onFramingError() override;
  // Nothing is owed and nothing waits in the output: a session that stopped
  // reading may go.
  bool drained() const;
  // Reads and drops what a peer sends after a framing error, so that its
  // readiness does not wake the loop over and over.
  void discardInput();
  // Set on the loop thread; read by the thread that sends the last answer.
  std::atomic<bool> inputClosed_{false};
  void handleBind(uint64_t nowUs, bool& bindRejected);
  void answerBind(bool accepted, uint64_t nowUs, const PendingBind& bind);
  void handleQuery();
  void handleCancel();
  bool handleSubmit(uint64_t nowUs);
  void decodeAndSubmit(uint64_t nowUs);
  void answer(uint32_t status, const uint8_t* body = nullptr, uint32_t bodyLength = 0);

  PendingBind pendingBind_;
  int failedBinds_ = 0;
  bool closeScheduled_ = false;
  // Set by a refused bind; further binds of the same read burst are refused
  // unasked, so a client cannot try passwords in bulk within one wake-up.
  bool bindRejectedInBurst_ = false;

 protected:
  // The status of the next refused bind_resp (a session of the HTTP door
  // tells bad credentials from a refused ESME).
  uint32_t bindRefusalStatus_ = SMPP::ESME_RBINDFAIL;
};
