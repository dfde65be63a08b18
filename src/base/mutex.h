// Mutexes the thread-safety analysis understands. libstdc++'s mutexes carry
// no capability attributes, so the analysis cannot see what std::lock_guard
// holds; these thin wrappers say it. Same semantics as the std types they
// wrap; not copyable, not movable.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "base/thread_annotations.h"

namespace meshkeep::base {

class MK_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() MK_ACQUIRE() { mu_.lock(); }
  void Unlock() MK_RELEASE() { mu_.unlock(); }
  void LockShared() MK_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() MK_RELEASE_SHARED() { mu_.unlock_shared(); }

  // Tells the analysis that the caller holds the lock (checked by nothing
  // at run time): for code reached only from inside a locked section.
  void AssertHeld() const MK_ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const MK_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds mu exclusively for its lifetime.
class MK_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) MK_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() MK_RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds mu shared for its lifetime.
class MK_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) MK_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() MK_RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

class MK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() MK_ACQUIRE() { mu_.lock(); }
  void Unlock() MK_RELEASE() { mu_.unlock(); }
  bool TryLock() MK_THREAD_ANNOTATION(try_acquire_capability(true)) { return mu_.try_lock(); }
  // For condition variables, which need the std type.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class MK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) MK_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() MK_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace meshkeep::base
