// tandrel-bench cdr: what charging records cost the message path. One thread
// opens records as the downstream loop does after each send, another
// completes them as the upstream thread does (submit_sm_resp, then the
// receipt), and the writer stores them as CSV lines in a temporary
// directory. Reports CPU per message of each side and of the writer.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench.h"
#include "bench_smpp.h"
#include "cdr/cdr_manager.h"

namespace {

// Reads the CPU time used by the calling thread alone, in nanoseconds; each worker thread
// subtracts its reading at start from its reading at end, so the open and complete sides are
// measured apart from the writer and any other thread.
double threadCpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// parse answers a non-negative status when the run should end at once with that code, and a
// negative one to go on with the benchmark.
int runCDR(const std::vector<std::string>& args) {
  long long count = 1000000;
  std::string modeName = "correlate";
  benchsmpp::OptionTable options("cdr", "CPU cost of charging records per message (open, answer, receipt, CSV)");
  options.addInt("--count", &count, "messages (default 1000000)");
  options.addString("--mode", &modeName, "correlate or operation (default correlate)");
  int status = options.parse(args);
  if (status >= 0) return status;

  // mkdtemp rewrites the trailing XXXXXX in place, so the name must be a writable array;
  // afterwards it names the created directory that holds the CSV output and is removed at the end.
  char dir[] = "/tmp/tandrel-cdr-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  MetricsRegistry metrics(systemClock());
  SMPPCDRManager cdr(metrics, systemClock());
  LoopThread loop(systemClock());  // the periodic flush and cleanup; stops first
  CDRSettings settings;
  settings.directory = std::string(dir) + "/cdrs";
  cdr.initialize(settings);
  cdr.setMode(SMPPCDRManager::modeFromName(modeName));
  cdr.start(loop.loop());

  // The submission is encoded once with registered_delivery 1 and decoded once into view, so every
  // open reuses the same parsed message and the loop measures only the record work.
  SMPP::T_SubmitSM submit;
  submit.source_addr = "447700900001";
  submit.destination_addr = "447700900123";
  submit.short_message.assign(40, 'x');
  submit.registered_delivery = 1;
  std::vector<uint8_t> body(SMPP::kBodyBufferSize);
  body.resize(SMPP::encodeSubmitSM(submit, false, body.data(), 0));
  SMPP::SMView view;
  SMPP::readSMView(body.data(), body.size(), false, view);
  const uint64_t smscid = 0x5A5A5A00;
  const uint64_t n = static_cast<uint64_t>(count);
  // Highest sequence the downstream thread has opened; the release store and acquire load make
  // record i visible to upstream before it answers i.
  std::atomic<uint64_t> opened{0};
  double openNs = 0, completeNs = 0;
  const double cpuStart = benchsmpp::processCpuSeconds();
  const auto start = std::chrono::steady_clock::now();

  std::thread downstream([&] {
    const double t0 = threadCpuNs();
    // Sequence numbers run 1..n under one smscid, and upstream derives each message id from the
    // same i.
    for (uint64_t i = 1; i <= n; ++i) {
      cdr.createInitialCDR(view, "esme1", "10.0.0.1", "smscA", smscid, i);
      opened.store(i, std::memory_order_release);
    }
    openNs = threadCpuNs() - t0;
  });
  std::thread upstream([&] {
    const double t0 = threadCpuNs();
    char id[32];
    for (uint64_t i = 1; i <= n; ++i) {
      // The empty spin keeps upstream from answering a record before it is opened; time spent
      // spinning is counted in completeNs.
      while (opened.load(std::memory_order_acquire) < i) {
      }
      // The id is i as 16 zero-padded hex digits; for example i = 255 gives "00000000000000ff" and
      // len 16.
      int len = std::snprintf(id, sizeof id, "%016llx", static_cast<unsigned long long>(i));
      std::string_view messageId(id, static_cast<size_t>(len));
      cdr.updateCDRWithMessageID(smscid, i, messageId);
      // The receipt is matched by the same smscid and message id that the answer just attached to
      // the record.
      cdr.updateCDRWithDeliveryReceipt(smscid, "smscA", messageId, 2, 0, "2312130101");
    }
    completeNs = threadCpuNs() - t0;
  });
  downstream.join();
  upstream.join();
  // Taken before shutdown, so the gap between this and the final reading is what shutdown costs.
  const double cpuHot = benchsmpp::processCpuSeconds();
  cdr.shutdown();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpuAll = benchsmpp::processCpuSeconds() - cpuStart;
  // The writer figure is a remainder: process CPU minus the two timed threads, so it also holds
  // the loop thread and the main thread. With 3 s of process CPU, 1 s open and 1.2 s complete, it
  // is 0.8 s, or 800 ns per message over 1000000 messages.
  const double writerNs = cpuAll * 1e9 - openNs - completeNs;

  std::printf("cdr: %llu messages, mode %s, %.2f s\n", static_cast<unsigned long long>(n),
              modeName.c_str(), wall);
  std::printf("  open (downstream thread)      %7.0f ns per message\n", openNs / static_cast<double>(n));
  std::printf("  answer + receipt (upstream)   %7.0f ns per message\n", completeNs / static_cast<double>(n));
  std::printf("  writer and the rest           %7.0f ns per message\n", writerNs / static_cast<double>(n));
  std::printf("  process CPU                   %7.0f ns per message (%.0f before the last batch)\n",
              cpuAll * 1e9 / static_cast<double>(n), (cpuHot - cpuStart) * 1e9 / static_cast<double>(n));
  std::string cleanup = std::string("rm -rf ") + dir;
  // A failed removal is only reported; the run still returns 0.
  if (std::system(cleanup.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir);
  return 0;
}

BenchRegistration registration({"cdr", "CPU cost of charging records per message", runCDR});

}  // namespace
