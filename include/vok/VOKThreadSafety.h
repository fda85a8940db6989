// Locked state that the compiler checks. Clang's thread-safety analysis
// (-Wthread-safety) proves that every field marked VOK_GUARDED_BY(m) is
// touched only with m held; other compilers see empty macros.
//
// libstdc++'s std::mutex carries no capability attribute, so the library's
// locked state uses vok::Mutex and vok::MutexLock, which do. vok::CondVar
// waits on a vok::MutexLock. vok::Locked<T> keeps a handle's fields in one
// value reached only through its lock, and vok::LockedBy<T> keeps further
// fields under that same lock. vok::ThreadRole marks state that one thread
// owns without a lock.
#pragma once

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__clang__)
#define VOK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VOK_THREAD_ANNOTATION(x)
#endif

#define VOK_CAPABILITY(x) VOK_THREAD_ANNOTATION(capability(x))
#define VOK_SCOPED_CAPABILITY VOK_THREAD_ANNOTATION(scoped_lockable)
#define VOK_GUARDED_BY(x) VOK_THREAD_ANNOTATION(guarded_by(x))
#define VOK_PT_GUARDED_BY(x) VOK_THREAD_ANNOTATION(pt_guarded_by(x))
#define VOK_REQUIRES(...) VOK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VOK_EXCLUDES(...) VOK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VOK_ACQUIRE(...) VOK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VOK_RELEASE(...) VOK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VOK_TRY_ACQUIRE(...) VOK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VOK_ASSERT_CAPABILITY(x) VOK_THREAD_ANNOTATION(assert_capability(x))
#define VOK_RETURN_CAPABILITY(x) VOK_THREAD_ANNOTATION(lock_returned(x))
#define VOK_NO_THREAD_SAFETY_ANALYSIS VOK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vok {

class MutexLock;

class VOK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VOK_ACQUIRE() { m_.lock(); }
  void unlock() VOK_RELEASE() { m_.unlock(); }
  bool try_lock() VOK_TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex m_;
};

// Holds a Mutex for its scope.
class VOK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) VOK_ACQUIRE(m) : lock_(m.m_) {}
  ~MutexLock() VOK_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets go of the mutex for a stretch of the scope (a call that must run
  // without it) and takes it back; the destructor releases it only if held.
  void unlock() VOK_RELEASE() { lock_.unlock(); }
  void lock() VOK_ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable for a MutexLock. The analysis treats the mutex as
// held across a wait, which it is whenever the wait returns.
class CondVar {
 public:
  void wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <class Predicate>
  void wait(MutexLock& lock, Predicate pred) {
    cv_.wait(lock.lock_, std::move(pred));
  }
  template <class Clock, class Duration, class Predicate>
  bool waitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate pred) {
    return cv_.wait_until(lock.lock_, deadline, std::move(pred));
  }
  template <class Rep, class Period, class Predicate>
  bool waitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout, Predicate pred) {
    return cv_.wait_for(lock.lock_, timeout, std::move(pred));
  }
  void notifyOne() noexcept { cv_.notify_one(); }
  void notifyAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

template <class T>
class Locked;

// Fields kept under the lock of a Locked that lives elsewhere (a subclass's
// fields under its base class's lock): reached only through that Locked's
// with(beside, change), so only with its lock held.
template <class T>
class LockedBy {
 public:
  LockedBy() = default;
  LockedBy(const LockedBy&) = delete;
  LockedBy& operator=(const LockedBy&) = delete;

 private:
  template <class>
  friend class Locked;
  T& get(const Mutex& held) VOK_REQUIRES(held) {
    (void)held;
    return value_;
  }

  T value_;
};

// A value that lives behind its own lock and is reached only through it:
// with(change) runs change(value) under the lock and returns its result. A
// snapshot is a step that returns a copy; fields read and written together
// change in one step. `change` must not reach this Locked again (the lock is
// not recursive) nor call application code.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  template <class Change>
  decltype(auto) with(Change&& change) const VOK_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return std::forward<Change>(change)(value_);
  }
  // The same step with fields kept beside under this lock: change(value,
  // beside's fields).
  template <class U, class Change>
  decltype(auto) with(LockedBy<U>& beside, Change&& change) const VOK_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return std::forward<Change>(change)(value_, beside.get(mutex_));
  }

 private:
  mutable Mutex mutex_;
  mutable T value_ VOK_GUARDED_BY(mutex_);
};

// The thread that made it, as a capability: fields marked
// VOK_GUARDED_BY(role) and helpers marked VOK_REQUIRES(role) belong to that
// thread, so code that may run on any thread cannot touch them unnoticed.
// Entry points of the owning thread call assertHeld() (checked in debug
// builds).
class VOK_CAPABILITY("thread role") ThreadRole {
 public:
  ThreadRole() = default;
  ThreadRole(const ThreadRole&) = delete;
  ThreadRole& operator=(const ThreadRole&) = delete;

  void assertHeld() const VOK_ASSERT_CAPABILITY(this) {
    assert(owner_ == std::this_thread::get_id());
  }

 private:
  std::thread::id owner_ = std::this_thread::get_id();
};

}  // namespace vok
