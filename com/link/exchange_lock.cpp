// What every platform's exchange lock shares: the names of the tokens'
// locks, the one lock object per token in this process, and the settings.

#include "link/exchange_lock.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace zolav::link {
namespace {

std::atomic<std::int32_t> waitMs{LongestHoldMs};
std::atomic<std::uint64_t> takeovers{0};
std::atomic<std::uint64_t> generation{1};

std::string& TestName() {
    static std::string name;
    return name;
}

// "" for the empty key, else "-" and the key's 64-bit FNV-1a hash in hex:
// a fixed-length name that any path, however long, fits into.
std::string KeySuffix(const std::string& key) {
    if (key.empty()) return {};
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    char text[18];
    std::snprintf(text, sizeof text, "-%016llx", static_cast<unsigned long long>(hash));
    return text;
}

}  // namespace

// The tokens' locks of this process. Never destroyed: a thread that ends
// within a hold frees its lock from its own exit, which may come after
// static destruction began.
struct ExchangeLockRegistry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<ExchangeLock>> locks;

    static ExchangeLockRegistry& Get() {
        static ExchangeLockRegistry* const registry = [] {
            auto* made = new ExchangeLockRegistry;
#ifndef _WIN32
            // The registry's mutex is held across fork, so the child finds
            // the table whole; the child's locks then start anew.
            pthread_atfork([] { Get().mutex.lock(); }, [] { Get().mutex.unlock(); },
                           [] {
                               ExchangeLockRegistry& self = Get();
                               for (auto& entry : self.locks) entry.second->ForkedChild();
                               self.mutex.unlock();
                           });
#endif
            return made;
        }();
        return *registry;
    }
};

std::string ExchangeLockName(const std::string& tokenKey) { return ZOLAV_EXCHANGE_LOCK_NAME + KeySuffix(tokenKey); }

std::string ExchangeLockNameInUse(const std::string& tokenKey) {
    return TestName().empty() ? ExchangeLockName(tokenKey) : TestName() + KeySuffix(tokenKey);
}

ExchangeLock& ExchangeLock::ForToken(const std::string& tokenKey) {
    ExchangeLockRegistry& registry = ExchangeLockRegistry::Get();
    const std::lock_guard<std::mutex> guard(registry.mutex);
    std::unique_ptr<ExchangeLock>& lock = registry.locks[tokenKey];
    if (!lock) lock = MakePlatformExchangeLock(tokenKey);
    return *lock;
}

std::uint64_t ExchangeLockTakeovers() { return takeovers.load(); }
void RecheckExchangeLocks() { generation.fetch_add(1, std::memory_order_release); }
std::uint64_t ExchangeLockGeneration() { return generation.load(std::memory_order_acquire); }
void CountExchangeLockTakeover() { takeovers.fetch_add(1, std::memory_order_relaxed); }

std::int32_t ExchangeLockWaitMs() { return waitMs.load(); }
void SetExchangeLockWaitForTesting(std::int32_t ms) { waitMs.store(ms); }

const std::string& ExchangeLockTestName() { return TestName(); }
void SetExchangeLockNameForTesting(const char* name) {
    TestName() = name;
    RecheckExchangeLocks();
}

}  // namespace zolav::link
