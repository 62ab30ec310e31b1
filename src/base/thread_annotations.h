// Clang's thread-safety analysis (-Wthread-safety): the attributes that say which mutex guards
// which member and which lock a function needs, and a mutex, a scoped lock and a condition
// variable that carry them (libstdc++'s own are not annotated). Under other compilers the
// attributes are empty and the types are thin wrappers over the standard ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define HARBRIX_TSA(x) __attribute__((x))
#else
#define HARBRIX_TSA(x)
#endif

#define CAPABILITY(x) HARBRIX_TSA(capability(x))
#define SCOPED_CAPABILITY HARBRIX_TSA(scoped_lockable)
#define GUARDED_BY(x) HARBRIX_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) HARBRIX_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) HARBRIX_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) HARBRIX_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) HARBRIX_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) HARBRIX_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) HARBRIX_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) HARBRIX_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) HARBRIX_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) HARBRIX_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) HARBRIX_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) HARBRIX_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) HARBRIX_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) HARBRIX_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) HARBRIX_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS HARBRIX_TSA(no_thread_safety_analysis)

namespace harbrix {

// std::mutex, annotated.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // For the analysis only: a function whose callers hold the lock.
  void assert_held() const ASSERT_CAPABILITY(this) {}
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// std::shared_mutex, annotated: lock() for writers, lock_shared() for readers.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a Mutex for its scope (std::lock_guard).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a SharedMutex for writing for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex for reading for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// std::condition_variable for a Mutex the caller holds. The wait releases and retakes it, as
// the standard one does; to the analysis the lock stays held throughout, so a caller writes its
// condition as a loop around wait() in the same function.
class CondVar {
 public:
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock lk(mu.native(), std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // Returns std::cv_status::timeout once `deadline` passed.
  template <class Clock, class Duration>
  std::cv_status wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) {
    std::unique_lock lk(mu.native(), std::adopt_lock);
    std::cv_status s = cv_.wait_until(lk, deadline);
    lk.release();
    return s;
  }
  template <class Rep, class Period>
  std::cv_status wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& d) REQUIRES(mu) {
    std::unique_lock lk(mu.native(), std::adopt_lock);
    std::cv_status s = cv_.wait_for(lk, d);
    lk.release();
    return s;
  }
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace harbrix
