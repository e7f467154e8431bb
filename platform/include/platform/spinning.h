// Short waits that spin before they sleep: for locks held a few hundred nanoseconds by
// threads on other processors, where sleeping and being woken costs a hundred times the
// hold, and for polls of a word another processor is about to change.
#pragma once
#include <pthread.h>

namespace platform {

// A lock that a thread finding it taken tries again for a moment before it sleeps on
// (an adaptive mutex). Lockable, for std::unique_lock and std::condition_variable_any.
class SpinningMutex {
public:
    SpinningMutex() = default;
    SpinningMutex(const SpinningMutex&) = delete;
    SpinningMutex& operator=(const SpinningMutex&) = delete;
    ~SpinningMutex() { pthread_mutex_destroy(&mutex_); }
    void lock() { pthread_mutex_lock(&mutex_); }
    bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// One step of a polling loop: tells the processor that the thread spins, so that it
// spends less power and leaves more of the core to a sibling.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace platform
