#include "runtime/event_loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>

namespace {

constexpr size_t kMaxEventsPerPass = 256;

uint64_t eventData(int fd, uint64_t generation) {
  return (generation << 32) | static_cast<uint32_t>(fd);
}

}  // namespace

WakeFd::WakeFd() { fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

WakeFd::~WakeFd() {
  if (fd_ != -1) close(fd_);
}

void WakeFd::signal() {
  if (fd_ == -1) return;
  uint64_t one = 1;
  // EAGAIN means the counter is already non-zero: the loop wakes anyway.
  while (write(fd_, &one, sizeof one) == -1 && errno == EINTR) {
  }
}

void WakeFd::drain() {
  if (fd_ == -1) return;
  uint64_t count = 0;
  while (read(fd_, &count, sizeof count) == -1 && errno == EINTR) {
  }
}

EventLoop::EventLoop(Clock& clock) : clock_(clock), events_(kMaxEventsPerPass) {
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ == -1 || wake_.fd() == -1) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = eventData(wake_.fd(), 0);
  wakeOk_ = epoll_ctl(epollFd_, EPOLL_CTL_ADD, wake_.fd(), &ev) == 0;
}

EventLoop::~EventLoop() {
  if (epollFd_ != -1) close(epollFd_);
}

// ---------------------------------------------------------------------------
// Files

bool EventLoop::addFile(int fd, uint32_t events, FileCallback callback) {
  if (fd < 0 || epollFd_ == -1) {
    errno = EBADF;
    return false;
  }
  if (static_cast<size_t>(fd) < files_.size() && files_[fd]) {
    errno = EEXIST;
    return false;
  }
  const uint64_t generation = (++fileGeneration_) & 0xFFFFFFFFu;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = eventData(fd, generation);
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) == -1) return false;
  if (static_cast<size_t>(fd) >= files_.size()) files_.resize(static_cast<size_t>(fd) + 1);
  files_[fd] = std::make_unique<File>(File{std::move(callback), generation});
  ++fileCount_;
  return true;
}

bool EventLoop::modifyFile(int fd, uint32_t events) {
  if (fd < 0 || static_cast<size_t>(fd) >= files_.size() || !files_[fd]) {
    errno = ENOENT;
    return false;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = eventData(fd, files_[fd]->generation);
  return epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::removeFile(int fd) {
  if (fd < 0 || static_cast<size_t>(fd) >= files_.size() || !files_[fd]) return;
  // A descriptor closed before its removal has left the epoll set already.
  (void)epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  retired_.push_back(std::move(files_[fd]));
  --fileCount_;
}

// ---------------------------------------------------------------------------
// Timers

EventLoop::TimerId EventLoop::addTimer(uint64_t whenUs, Callback callback) {
  const TimerId id = ++nextTimerId_;
  timers_.emplace(id, std::move(callback));
  heap_.push_back(Timer{whenUs, id});
  std::push_heap(heap_.begin(), heap_.end(), std::greater<Timer>());
  return id;
}

void EventLoop::addPeriodic(uint64_t periodUs, std::function<bool()> callback) {
  addTimerAfterUs(periodUs, [this, periodUs, callback = std::move(callback)]() mutable {
    if (callback()) addPeriodic(periodUs, std::move(callback));
  });
}

bool EventLoop::cancelTimer(TimerId id) {
  // The heap entry stays until it reaches the top: cancelling costs no
  // search, and the heap never holds more than the timers made since the
  // last time it was emptied of cancelled ones.
  if (timers_.erase(id) == 0) return false;
  if (timers_.empty()) heap_.clear();
  return true;
}

void EventLoop::dropCancelledTop() {
  while (!heap_.empty() && timers_.count(heap_.front().id) == 0) {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<Timer>());
    heap_.pop_back();
  }
}

uint64_t EventLoop::nextTimerUs() {
  dropCancelledTop();
  return heap_.empty() ? UINT64_MAX : heap_.front().whenUs;
}

int EventLoop::runDueTimers() {
  // Timers added by the callbacks run in a later pass, even when already
  // due, so that a timer that re-arms itself for "now" cannot hold the loop.
  const TimerId newest = nextTimerId_;
  const uint64_t now = clock_.nowUs();
  int ran = 0;
  for (;;) {
    dropCancelledTop();
    if (heap_.empty() || heap_.front().whenUs > now || heap_.front().id > newest) break;
    const TimerId id = heap_.front().id;
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<Timer>());
    heap_.pop_back();
    auto it = timers_.find(id);
    Callback callback = std::move(it->second);
    timers_.erase(it);
    callback();
    ++ran;
  }
  return ran;
}

// ---------------------------------------------------------------------------
// Posting

void EventLoop::post(Callback fn) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    posted_.push_back(std::move(fn));
    if (!wakePending_) {
      wakePending_ = true;
      wake = true;
    }
  }
  if (wake) wake_.signal();
}

void EventLoop::stop() {
  stop_.store(true, std::memory_order_release);
  post([] {});
}

int EventLoop::runPosted() {
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    if (posted_.empty()) return 0;
    // The eventfd is read before the queue is taken, under the lock: a post
    // that comes after finds wakePending_ false and writes again, and none
    // can slip in between the read and the swap.
    wake_.drain();
    running_.swap(posted_);
    wakePending_ = false;
  }
  int ran = 0;
  for (Callback& fn : running_) {
    fn();
    ++ran;
  }
  running_.clear();
  return ran;
}

// ---------------------------------------------------------------------------
// Passes

int EventLoop::waitMs(int maxWaitMs) {
  {
    std::lock_guard<std::mutex> lock(postMutex_);
    if (!posted_.empty()) return 0;
  }
  const uint64_t next = nextTimerUs();
  if (next == UINT64_MAX) return maxWaitMs;
  const uint64_t now = clock_.nowUs();
  if (next <= now) return 0;
  // Rounded up: a timer is never run before its time.
  const uint64_t ms = (next - now + 999) / 1000;
  if (maxWaitMs >= 0 && ms > static_cast<uint64_t>(maxWaitMs)) return maxWaitMs;
  return ms > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

void EventLoop::wait(int maxWaitMs) {
  ready_ = 0;
  if (!ok()) return;
  int n = epoll_wait(epollFd_, events_.data(), static_cast<int>(events_.size()), waitMs(maxWaitMs));
  ready_ = n == -1 ? 0 : n;  // EINTR: the pass goes on with what is due
}

int EventLoop::dispatch() {
  const PassTimeScope pass(clock_);
  int ran = runPosted();
  for (int i = 0; i < ready_; ++i) {
    const uint64_t data = events_[i].data.u64;
    const int fd = static_cast<int>(data & 0xFFFFFFFFu);
    if (fd == wake_.fd() || static_cast<size_t>(fd) >= files_.size()) continue;
    File* file = files_[fd].get();
    if (file == nullptr || file->generation != (data >> 32)) continue;
    file->callback(events_[i].events);
    ++ran;
  }
  ready_ = 0;
  ran += runDueTimers();
  retired_.clear();
  return ran;
}

void EventLoop::run() {
  while (!stopping()) runOnce(-1);
  // What was posted before the stop still runs.
  runPosted();
}

// ---------------------------------------------------------------------------
// LoopMailbox

void LoopMailbox::put(uint64_t a, uint64_t b) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake = mail_.empty();
    mail_.emplace_back(a, b);
  }
  if (wake) wake_.signal();
}

void LoopMailbox::take(std::vector<std::pair<uint64_t, uint64_t>>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  // The eventfd is read while the box is locked and before it is emptied:
  // mail put after finds the box empty and writes again.
  wake_.drain();
  out.swap(mail_);
}
