#include "arrivalwatch.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "fdutils_posix.h"
#include "logger.h"

// The process's watching thread and its epoll set. Started on first use and
// never destroyed: pipes may be disposed of during the process's exit.
class ArrivalWatcher {
 public:
  // Null when the process cannot watch.
  static ArrivalWatcher* Get() {
    static ArrivalWatcher* const watcher = Start();
    return watcher;
  }

  int Set() const { return epoll_.Get(); }
  bool Broken() const { return broken_.load(std::memory_order_acquire); }

  uint64_t Add(ArrivalWatch* watch) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = nextId_++;
    watches_.emplace(id, watch);
    return id;
  }
  // After this no report touches the watch.
  void Remove(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    watches_.erase(id);
  }

 private:
  explicit ArrivalWatcher(UniqueFd epoll) : epoll_(std::move(epoll)) {}

  static ArrivalWatcher* Start() {
    UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
    if (!epoll.IsValid()) {
      LOG_ERROR("ArrivalWatcher::Start: epoll_create1 failed: %s", strerror(errno));
      return nullptr;
    }
    auto* watcher = new ArrivalWatcher(std::move(epoll));
    // The thread takes no signal: the program's own signal thread waits for
    // them, and every thread must block them for that.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    bool started = true;
    try {
      std::thread(&ArrivalWatcher::Run, watcher).detach();
    } catch (const std::system_error& e) {
      LOG_ERROR("ArrivalWatcher::Start: no thread: %s", e.what());
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
      delete watcher;
      return nullptr;
    }
    // A child of fork has no watching thread: it asks the transport.
    pthread_atfork(nullptr, nullptr, [] { Get()->broken_.store(true); });
    return watcher;
  }

  void Run() {
    pthread_setname_np(pthread_self(), "zq-arrivals");
    epoll_event events[32];
    while (true) {
      const int count = epoll_wait(epoll_.Get(), events, 32, -1);
      if (count < 0) {
        if (errno == EINTR) continue;
        // Without the thread no flag would ever rise: every watch gives up
        // and its receives ask the transport again.
        LOG_ERROR("ArrivalWatcher::Run: epoll_wait failed: %s", strerror(errno));
        std::lock_guard<std::mutex> lock(mutex_);
        broken_.store(true, std::memory_order_release);
        for (auto& [id, watch] : watches_) watch->raised_.store(true, std::memory_order_release);
        return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      for (int i = 0; i < count; ++i) {
        // epoll_event is packed: its 64-bit member may be misaligned, so it
        // is copied before find() takes it by reference.
        const uint64_t id = events[i].data.u64;
        auto found = watches_.find(id);
        if (found != watches_.end()) found->second->raised_.store(true, std::memory_order_release);
      }
    }
  }

  UniqueFd epoll_;
  std::atomic<bool> broken_{false};
  std::mutex mutex_;
  std::unordered_map<uint64_t, ArrivalWatch*> watches_;  // mutex_
  uint64_t nextId_ = 1;                                  // mutex_
};

std::unique_ptr<ArrivalWatch> ArrivalWatch::Create(int fd) {
  ArrivalWatcher* watcher = ArrivalWatcher::Get();
  if (fd < 0 || watcher == nullptr || watcher->Broken()) return nullptr;
#ifdef ZQ_BENCH_FAULT_POLL_PIPES
  // A fault for the benchmark's own checks (cmake -DZQ_BENCH_FAULT=poll-pipes,
  // never in a normal build): no watch, so every receive asks the transport.
  return nullptr;
#endif
  std::unique_ptr<ArrivalWatch> watch(new ArrivalWatch(fd));
  watch->id_ = watcher->Add(watch.get());
  return watch;
}

ArrivalWatch::~ArrivalWatch() {
  ArrivalWatcher* watcher = ArrivalWatcher::Get();
  watcher->Remove(id_);
  if (added_) epoll_ctl(watcher->Set(), EPOLL_CTL_DEL, fd_, nullptr);
}

bool ArrivalWatch::Arm() {
  ArrivalWatcher* watcher = ArrivalWatcher::Get();
  if (failed_ || watcher->Broken()) return false;
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.u64 = id_;
  if (epoll_ctl(watcher->Set(), added_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd_, &event) != 0) {
    LOG_ERROR("ArrivalWatch::Arm: descriptor %d cannot be watched: %s", fd_, strerror(errno));
    failed_ = true;
    return false;
  }
  added_ = true;
  armed_ = true;
  return true;
}
