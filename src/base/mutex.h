// A mutex the compiler can check. Shared state says at its declaration which lock guards it
// (`GUARDED_BY(mu)`), and functions say what they need (`REQUIRES(mu)`) or must not hold
// (`EXCLUDES(mu)`); locks that nest say their order (`ACQUIRED_BEFORE(other)`). The macros check
// under clang's -Wthread-safety and vanish elsewhere.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KELMOT_TSA(x) __attribute__((x))
#else
#define KELMOT_TSA(x)
#endif

#define CAPABILITY(x) KELMOT_TSA(capability(x))
#define SCOPED_CAPABILITY KELMOT_TSA(scoped_lockable)
#define GUARDED_BY(x) KELMOT_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) KELMOT_TSA(pt_guarded_by(x))
// The order of two locks that may be held together: this one before (or after) those named.
#define ACQUIRED_BEFORE(...) KELMOT_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KELMOT_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KELMOT_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KELMOT_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KELMOT_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KELMOT_TSA(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KELMOT_TSA(no_thread_safety_analysis)

namespace kelmot {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  // For condition variables only.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// A condition variable that waits on a Mutex the caller holds.
class CondVar {
 public:
  // Waits until `pred()` holds; `mu` is held on entry and on return.
  template <class Pred>
  void wait(Mutex& mu, Pred pred) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    cv_.wait(lock, pred);
    lock.release();
  }
  // Waits until `pred()` holds or `deadline` passes; returns pred().
  template <class Clock, class Duration, class Pred>
  bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline, Pred pred)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
    bool r = cv_.wait_until(lock, deadline, pred);
    lock.release();
    return r;
  }
  void notifyAll() { cv_.notify_all(); }
  void notifyOne() { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kelmot
