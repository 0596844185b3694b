// Locks that clang's thread-safety analysis understands. A field names the
// lock that guards it (ZOLAV_GUARDED_BY), a function the locks it needs or
// must not hold, and clang (-Wthread-safety) checks every access against
// them. The standard library's own mutexes carry no such marks, so the state
// whose guard is checked uses these small wrappers. Other compilers see
// plain mutexes.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define ZOLAV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZOLAV_THREAD_ATTRIBUTE(x)
#endif

#define ZOLAV_CAPABILITY(name) ZOLAV_THREAD_ATTRIBUTE(capability(name))
#define ZOLAV_SCOPED_CAPABILITY ZOLAV_THREAD_ATTRIBUTE(scoped_lockable)
#define ZOLAV_GUARDED_BY(lock) ZOLAV_THREAD_ATTRIBUTE(guarded_by(lock))
#define ZOLAV_REQUIRES(...) ZOLAV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ZOLAV_REQUIRES_SHARED(...) ZOLAV_THREAD_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define ZOLAV_ACQUIRE(...) ZOLAV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ZOLAV_ACQUIRE_SHARED(...) ZOLAV_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define ZOLAV_RELEASE(...) ZOLAV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define ZOLAV_RELEASE_SHARED(...) ZOLAV_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define ZOLAV_RELEASE_GENERIC(...) ZOLAV_THREAD_ATTRIBUTE(release_generic_capability(__VA_ARGS__))
#define ZOLAV_EXCLUDES(...) ZOLAV_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

namespace zolav::support {

class ZOLAV_CAPABILITY("mutex") Mutex {
public:
    void lock() ZOLAV_ACQUIRE() { mutex_.lock(); }
    void unlock() ZOLAV_RELEASE() { mutex_.unlock(); }

private:
    std::mutex mutex_;
};

// Many holders share it, or one holds it alone.
class ZOLAV_CAPABILITY("shared mutex") SharedMutex {
public:
    void lock() ZOLAV_ACQUIRE() { mutex_.lock(); }
    void unlock() ZOLAV_RELEASE() { mutex_.unlock(); }
    void lock_shared() ZOLAV_ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() ZOLAV_RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

// Holds a Mutex, or a SharedMutex alone, for its scope.
template <class Lockable>
class ZOLAV_SCOPED_CAPABILITY ExclusiveLock {
public:
    explicit ExclusiveLock(Lockable& mutex) ZOLAV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~ExclusiveLock() ZOLAV_RELEASE() { mutex_.unlock(); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    Lockable& mutex_;
};
using MutexLock = ExclusiveLock<Mutex>;
using WriterLock = ExclusiveLock<SharedMutex>;

// Holds a SharedMutex with the other readers.
class ZOLAV_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) ZOLAV_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
    ~ReaderLock() ZOLAV_RELEASE_GENERIC() { mutex_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex_;
};

}  // namespace zolav::support
