// tandrel-bench http-send: a load generator for the messaging listener's
// POST /v1/messages. It opens C keep-alive connections, keeps D requests
// outstanding on each (pipelined: HTTP/1.1 answers them in order), and
// reports throughput, answers by status, the latency from request to answer
// and its own CPU time per request, so that a run shows what the daemon's
// HTTP door costs.
//
// The generator must stay cheap next to what it measures: the request is
// built once (request line, headers with the Basic credentials, the JSON
// body) and only the destination digits are written over per request, so
// Content-Length never changes; answers are framed by their status line and
// Content-Length and the body is not parsed; latency goes into a fixed
// histogram; every connection writes what a loop pass produced with one
// send().
//
// Threads and phases are those of bench_run.h; each thread also keeps its
// own copy of the request.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench.h"
#include "bench_run.h"
#include "bench_smpp.h"

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// An answer's headers beyond this mean the peer is not what we think it is.
constexpr size_t kMaxAnswerHead = 16 * 1024;
constexpr size_t kMaxAnswerBody = 16 * 1024 * 1024;

struct SendOptions {
  std::string host = "127.0.0.1";
  long long port = 8081;  // the demo configuration's messaging port
  std::string user = "bench";
  std::string password = "bench";
  long long connections = 8;
  long long pipeline = 16;
  double durationS = 0;
  long long count = 0;
  std::string from = "TANDREL";
  // Request k goes to toBase + k mod toSpread, as wide as toBase.
  std::string toBase = "447700900000";
  long long toSpread = 100000;
  std::string text = "Tandrel benchmark message";
  long long threads = 1;
  double connectTimeoutS = 10;
  double drainTimeoutS = 10;
};

const benchrun::Words kWords = {
    "http-send",
    "connection",
    "interrupted while connecting",
    "connections did not open within the connect timeout",
    "no answer",
    "some requests got no answer within the drain timeout",
};

// Answers by HTTP status; anything outside 100..599 is "other".
class StatusCounts {
 public:
  void add(int status, uint64_t n = 1) {
    if (status >= kFirst && status <= kLast)
      counts_[size_t(status - kFirst)] += n;
    else
      other_ += n;
  }
  void merge(const StatusCounts& o) {
    for (size_t i = 0; i < kSlots; ++i) counts_[i] += o.counts_[i];
    other_ += o.other_;
  }
  uint64_t total() const {
    uint64_t t = other_;
    for (uint64_t c : counts_) t += c;
    return t;
  }
  uint64_t of(int status) const {
    return status >= kFirst && status <= kLast ? counts_[size_t(status - kFirst)] : 0;
  }
  void print() const {
    for (size_t i = 0; i < kSlots; ++i)
      if (counts_[i] > 0) std::printf("    status %-19d %llu\n", int(i) + kFirst, (unsigned long long)counts_[i]);
    if (other_ > 0) std::printf("    %-26s %llu\n", "other statuses", (unsigned long long)other_);
  }

 private:
  static constexpr int kFirst = 100;
  static constexpr int kLast = 599;
  static constexpr size_t kSlots = size_t(kLast - kFirst + 1);
  uint64_t counts_[kSlots] = {};
  uint64_t other_ = 0;
};

struct WorkerStats : benchrun::RunStats {
  StatusCounts answers;
  // The first answer that was not a 200, to tell the reader why.
  std::string firstRefusal;

  void merge(const WorkerStats& s) {
    RunStats::merge(s);
    answers.merge(s.answers);
    if (firstRefusal.empty()) firstRefusal = s.firstRefusal;
  }
};

enum class ConnState { Connecting, Open, Closed };

struct HttpConnection : benchrun::Connection {
  HttpConnection() : Connection(kReadChunk * 2) {}
  ConnState state = ConnState::Connecting;
  // The peer said "Connection: close": nothing more goes out on it.
  bool closing = false;
  // Send times of the requests under way, oldest first: answers come in
  // request order, so the oldest is the one an answer belongs to.
  std::vector<uint64_t> sentNs;
  size_t oldest = 0;
  size_t outstanding = 0;
};

// What every worker reads: the options and the one request.
struct SendShared {
  SendOptions options;
  std::string request;
  size_t toOffset = 0;  // where the destination digits start in request
  uint64_t toBase = 0;
  benchrun::Coordinator coordinator;
};

class SendWorker final : public benchrun::ClientWorker<HttpConnection, WorkerStats> {
 public:
  SendWorker(SendShared& shared, benchrun::Published& published, uint64_t firstDestination,
             uint64_t destinationStride)
      : ClientWorker(kWords, shared.coordinator, published, shared.options.host, shared.options.port, kReadChunk,
                     SIZE_MAX),
        shared_(shared),
        request_(shared.request),
        nextDestination_(firstDestination),
        destinationStride_(destinationStride) {}

  void addConnection(int index, uint64_t quota) {
    newConnection(index, quota).sentNs.assign(size_t(options().pipeline), 0);
  }

 private:
  const SendOptions& options() const { return shared_.options; }

  void abandon(HttpConnection& c) override {
    // Requests in flight will never be answered; they count as unanswered.
    c.outstanding = 0;
  }

  void publish(int phase) override {
    uint64_t outstanding = 0;
    bool sending = false;
    for (const auto& c : connections_) {
      if (c->state != ConnState::Open) continue;
      outstanding += c->outstanding;
      if (c->quota > 0 && !c->closing) sending = true;
    }
    publishProgress(phase, outstanding, sending, stats_.answers.total());
  }

  void onPeerClosed(HttpConnection& c) override {
    // Expected after "Connection: close" once its answer is in.
    if (c.closing && c.outstanding == 0) {
      closeConnection(c);
      return;
    }
    fail(c, "connection closed by " + peerText() + " with " + std::to_string(c.outstanding) +
                " request(s) unanswered");
  }

  void onConnected(HttpConnection& c) override {
    c.state = ConnState::Open;
    coord().opened.fetch_add(1);
  }

  // Frames every whole answer in the input: the status line, headers up to
  // the blank line, then Content-Length octets of body.
  void processInput(HttpConnection& c, uint64_t now) override {
    size_t consumed = 0;
    while (c.state == ConnState::Open) {
      const char* data = reinterpret_cast<const char*>(c.in.data()) + consumed;
      const size_t available = c.in.size() - consumed;
      const std::string_view view(data, available);
      const size_t headEnd = view.find("\r\n\r\n");
      if (headEnd == std::string_view::npos) {
        if (available > kMaxAnswerHead) fail(c, "answer headers from " + peerText() + " too long");
        break;
      }
      int status = 0;
      size_t bodyLength = 0;
      bool closeAfter = false;
      if (!parseHead(view.substr(0, headEnd), status, bodyLength, closeAfter)) {
        fail(c, "malformed answer from " + peerText() + ": " +
                    std::string(view.substr(0, std::min<size_t>(headEnd, 80))));
        return;
      }
      const size_t total = headEnd + 4 + bodyLength;
      if (available < total) break;
      // An interim answer (100 Continue) precedes the real one.
      if (status >= 200) onAnswer(c, status, view.substr(0, total), now);
      if (closeAfter) c.closing = true;
      consumed += total;
    }
    if (c.state == ConnState::Open) c.in.consume(consumed);
  }

  // Reads "HTTP/1.x NNN ..." and the headers that frame the body. An answer
  // that is neither bodiless by its status nor framed by Content-Length is
  // refused: reading to the close would stall a pipeline anyway.
  static bool parseHead(std::string_view head, int& status, size_t& bodyLength, bool& closeAfter) {
    if (head.size() < 12 || head.compare(0, 7, "HTTP/1.") != 0 || head[8] != ' ') return false;
    status = 0;
    for (size_t i = 9; i < 12; ++i) {
      if (head[i] < '0' || head[i] > '9') return false;
      status = status * 10 + (head[i] - '0');
    }
    bool haveLength = false;
    size_t line = head.find("\r\n");
    while (line != std::string_view::npos) {
      const size_t start = line + 2;
      size_t end = head.find("\r\n", start);
      const std::string_view h = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
      line = end;
      const size_t colon = h.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = h.substr(0, colon);
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      if (name.size() == 14 && strncasecmp(name.data(), "content-length", 14) == 0) {
        size_t n = 0;
        if (value.empty()) return false;
        for (char ch : value) {
          if (ch == ' ' || ch == '\t') break;
          if (ch < '0' || ch > '9') return false;
          n = n * 10 + size_t(ch - '0');
          if (n > kMaxAnswerBody) return false;
        }
        bodyLength = n;
        haveLength = true;
      } else if (name.size() == 10 && strncasecmp(name.data(), "connection", 10) == 0) {
        closeAfter = value.size() >= 5 && strncasecmp(value.data(), "close", 5) == 0;
      }
    }
    if (!haveLength) {
      if (status >= 200 && status != 204 && status != 304) return false;
      bodyLength = 0;
    }
    return true;
  }

  void onAnswer(HttpConnection& c, int status, std::string_view whole, uint64_t now) {
    if (c.outstanding == 0) {
      fail(c, "answer from " + peerText() + " without a request");
      return;
    }
    const uint64_t sent = c.sentNs[c.oldest];
    c.oldest = c.oldest + 1 == c.sentNs.size() ? 0 : c.oldest + 1;
    --c.outstanding;
    stats_.latency.record((now - sent) / 1000);
    stats_.answers.add(status);
    stats_.lastAnswerNs = now;
    if (status != 200 && stats_.firstRefusal.empty()) {
      std::string text(whole.substr(0, std::min<size_t>(whole.size(), 400)));
      for (char& ch : text)
        if (ch == '\r' || ch == '\n') ch = ' ';
      stats_.firstRefusal = text;
    }
  }

  void fill(uint64_t now, uint64_t /*endNs*/) override {
    for (auto& c : connections_)
      if (c->state == ConnState::Open && !c->closing) topUp(*c, now);
  }

  // Fills the pipeline: each request is the shared one with the next
  // destination written over its digits.
  void topUp(HttpConnection& c, uint64_t now) {
    const size_t depth = c.sentNs.size();
    while (c.outstanding < depth && c.quota > 0) {
      writeDestination();
      c.out.append(reinterpret_cast<const uint8_t*>(request_.data()), request_.size());
      size_t slot = c.oldest + c.outstanding;
      if (slot >= depth) slot -= depth;
      c.sentNs[slot] = now;
      ++c.outstanding;
      --c.quota;
      ++stats_.sent;
    }
  }

  // Worker t of T writes destinations t, t+T, t+2T, ... of the spread, so
  // the threads never share a counter.
  void writeDestination() {
    const SendOptions& o = options();
    if (o.toSpread <= 1) return;
    const uint64_t value = shared_.toBase + nextDestination_ % uint64_t(o.toSpread);
    nextDestination_ += destinationStride_;
    benchrun::writeDigits(request_.data() + shared_.toOffset, o.toBase.size(), value);
  }

  SendShared& shared_;
  std::string request_;  // this thread's copy, destination written over
  uint64_t nextDestination_;
  uint64_t destinationStride_;
};

std::string base64(std::string_view in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < in.size()) {
    const bool two = i + 1 < in.size();
    const uint32_t v = uint32_t(uint8_t(in[i])) << 16 | (two ? uint32_t(uint8_t(in[i + 1])) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += two ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A JSON string literal of text (UTF-8 passes as it is).
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += char(ch);
    } else if (ch < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", ch);
      out += escape;
    } else {
      out += char(ch);
    }
  }
  return out + "\"";
}

bool buildRequest(SendShared& shared, std::string& error) {
  const SendOptions& o = shared.options;
  if (o.toBase.empty() || o.toBase.size() > 19 || o.toBase.find_first_not_of("0123456789") != std::string::npos) {
    error = "--to-base must have 1 to 19 digits";
    return false;
  }
  shared.toBase = std::stoull(o.toBase);
  uint64_t limit = 1;
  for (size_t i = 0; i < o.toBase.size() && limit <= UINT64_MAX / 10; ++i) limit *= 10;
  if (o.toSpread < 1 || uint64_t(o.toSpread) > limit - shared.toBase) {
    error = "--to-spread must be at least 1 and keep --to-base + spread - 1 within the width of --to-base";
    return false;
  }
  const std::string prefix = "{\"from\":" + jsonString(o.from) + ",\"to\":\"";
  const std::string body = prefix + o.toBase + "\",\"text\":" + jsonString(o.text) + "}";
  std::string head = "POST /v1/messages HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
                     "\r\nAuthorization: Basic " + base64(o.user + ":" + o.password) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n";
  shared.toOffset = head.size() + prefix.size();
  shared.request = head + body;
  return true;
}

void printReport(const SendShared& shared, const std::vector<std::unique_ptr<SendWorker>>& workers,
                 double cpuSeconds, int connected) {
  const SendOptions& o = shared.options;
  const WorkerStats all = benchrun::mergedStats(workers);
  const uint64_t answered = all.answers.total();
  std::printf("http-send: %s:%lld POST /v1/messages as %s, %d of %lld connections, pipeline %lld, %lld thread(s)\n",
              o.host.c_str(), o.port, o.user.c_str(), connected, o.connections, o.pipeline, o.threads);
  std::printf("  requests sent             %llu\n", (unsigned long long)all.sent);
  std::printf("  answers                   %llu\n", (unsigned long long)answered);
  all.answers.print();
  std::printf("  unanswered                %llu\n", (unsigned long long)(all.sent - answered));
  benchrun::printThroughput(all, answered, "request", "answer");
  benchrun::printCpu(cpuSeconds, all.sent, "request");
  std::printf("\n");
  if (!all.firstRefusal.empty()) std::printf("  first answer not 200       %s\n", all.firstRefusal.c_str());
}

int runHttpSend(const std::vector<std::string>& args) {
  SendShared shared;
  SendOptions& o = shared.options;
  benchsmpp::OptionTable table(
      "http-send",
      "HTTP/1.1 load generator for the messaging listener: keeps --pipeline POST /v1/messages\n"
      "outstanding on each of --connections keep-alive connections (HTTP Basic as --user) and\n"
      "reports throughput, answers by status, request -> answer latency and its own CPU time.\n"
      "Runs for --duration seconds (default 10) or until --count requests were answered.");
  table.addString("--host", &o.host, "daemon host, IPv4 (default 127.0.0.1)");
  table.addInt("--port", &o.port, "messaging port (default 8081)");
  table.addString("--user", &o.user, "ESME system_id for HTTP Basic (default bench)");
  table.addString("--password", &o.password, "its password (default bench)");
  table.addInt("--connections", &o.connections, "keep-alive connections (default 8)");
  table.addInt("--pipeline", &o.pipeline, "requests outstanding per connection (default 16)");
  table.addDouble("--duration", &o.durationS, "seconds of sending (default 10 unless --count)");
  table.addInt("--count", &o.count, "total requests to send, spread over the connections");
  table.addString("--from", &o.from, "\"from\" of every message (default TANDREL)");
  table.addString("--to-base", &o.toBase,
                  "first destination; request k goes to it + k mod --to-spread, same width (default 447700900000)");
  table.addInt("--to-spread", &o.toSpread, "destinations to go round (default 100000; 1: always --to-base)");
  table.addString("--text", &o.text, "\"text\" of every message (default: 25 GSM characters, one part)");
  table.addInt("--threads", &o.threads, "event-loop threads; connections spread over them (default 1)");
  table.addDouble("--connect-timeout", &o.connectTimeoutS, "seconds to connect every connection (default 10)");
  table.addDouble("--drain-timeout", &o.drainTimeoutS, "seconds to wait for the last answers (default 10)");
  const int parsed = table.parse(args);
  if (parsed >= 0) return parsed;

  bool countMode = false;
  const std::string lengthProblem = benchrun::runLengthProblem(table, o.count, o.durationS, countMode);
  std::string problem;
  if (o.connections < 1 || o.connections > 5000) problem = "--connections must be 1..5000";
  else if (o.pipeline < 1 || o.pipeline > 4096) problem = "--pipeline must be 1..4096";
  else if (o.threads < 1 || o.threads > 64) problem = "--threads must be 1..64";
  else if (o.port < 1 || o.port > 65535) problem = "--port must be 1..65535";
  else if (!lengthProblem.empty()) problem = lengthProblem;
  else if (o.connectTimeoutS <= 0 || o.drainTimeoutS <= 0) problem = "timeouts must be positive";
  if (problem.empty()) buildRequest(shared, problem);
  if (!problem.empty()) {
    std::fprintf(stderr, "http-send: %s\n", problem.c_str());
    return 2;
  }
  if (o.threads > o.connections) o.threads = o.connections;
  benchsmpp::installStopSignals();

  const benchrun::Plan plan{.connections = int(o.connections), .countMode = countMode, .count = o.count,
                            .durationS = o.durationS, .connectTimeoutS = o.connectTimeoutS,
                            .drainTimeoutS = o.drainTimeoutS};
  benchrun::Coordinator& c = shared.coordinator;
  const int threadCount = int(o.threads);
  const auto workers = benchrun::makeWorkers<SendWorker>(c, plan, threadCount, [&](int t, benchrun::Published& p) {
    return std::make_unique<SendWorker>(shared, p, uint64_t(t), uint64_t(threadCount));
  });
  benchrun::RunFigures f;
  const int failed = benchrun::runPhases(kWords, plan, c, workers, f);
  if (failed >= 0) return failed;

  printReport(shared, workers, f.cpuSeconds, plan.connections);
  return benchrun::verdict(kWords, c, f);
}

BenchRegistration reg({"http-send", "HTTP/1.1 load generator for POST /v1/messages: pipelined, keep-alive",
                       runHttpSend});

}  // namespace
