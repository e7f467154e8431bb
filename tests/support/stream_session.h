// A scripted stream session through the driver, with its client's ledger of buffers, for
// the fault sweep, the soak and the fuzz targets. The ledger checks, as the callbacks
// come: a buffer comes back only after it was added (never twice for one add), nothing
// comes after MM_DRVM_CLOSE; at the end, every add that was answered 0 came back once.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win/windows.h"
#include "zelcap/zelcap_control.h"

namespace vctest {

// Ends the process with a message when one step outlasts its patience: a hang fails the
// run at once, with the step that hung named, rather than waiting out a test timeout.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds patience);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    // Starts the clock for a step (the text is kept, so pass a literal or a lasting string).
    void Step(const std::string& what);
    void Idle();
    // Told along with a step that hangs (the sweep's place and fault, the soak's cycle).
    void SetContext(const std::string& context);

private:
    std::string context_;
    std::chrono::milliseconds patience_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string step_;
    uint64_t generation_ = 0;
    bool busy_ = false;
    bool quit_ = false;
    std::thread thread_;
};

// The client of one stream: its buffers and what came back.
class StreamLedger {
public:
    // Buffers of `bytes` each, in heap memory.
    StreamLedger(size_t buffers, DWORD bytes);

    static void CALLBACK Callback(HDRVR, UINT msg, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2);

    size_t Count() const { return headers_.size(); }
    VIDEOHDR* Header(size_t i) { return &headers_[i]->header; }
    // Sends DVM_STREAM_ADDBUFFER for header i (flags cleared) and answers the driver's
    // answer. The add counts from before it is sent, since the buffer may legally come
    // back before the message returns; a refused add is then taken off again.
    LRESULT Add(size_t i, LPARAM headerSize = sizeof(VIDEOHDR)) { return AddThrough(channel, i, headerSize); }
    // The same through another channel than the stream's.
    LRESULT AddThrough(HDRVR through, size_t i, LPARAM headerSize = sizeof(VIDEOHDR));
    // Headers that are back and may be added again.
    std::vector<size_t> Returned();

    // Set by the client's script: what the callback does with a returned buffer.
    HDRVR channel = nullptr;
    bool addAgainInCallback = false;
    int resetsInCallback = 0;  // this many returns send DVM_STREAM_RESET from the callback

    // Problems seen so far, and the final checks (every taken add came back; opens and
    // closes match).
    std::vector<std::string> Problems();
    std::vector<std::string> FinalProblems();
    size_t Opens();
    size_t Closes();
    size_t DataCount();

private:
    struct Buffer {
        std::vector<BYTE> data;
        VIDEOHDR header{};
        size_t adds = 0;     // adds answered 0
        size_t returns = 0;  // MM_DRVM_DATA for it
    };
    void OnCallback(HDRVR stream, UINT msg, DWORD_PTR param1);

    std::mutex mutex_;
    std::vector<std::unique_ptr<Buffer>> headers_;
    std::map<const VIDEOHDR*, size_t> index_;
    std::vector<std::string> problems_;
    size_t opens_ = 0, closes_ = 0, data_ = 0;
    bool closed_ = true;  // no stream open
};

// Sends DVM_STREAM_INIT for the ledger's function callback.
LRESULT StreamInit(HDRVR channel, StreamLedger& ledger, DWORD microSecPerFrame);

// One scripted session: init, adds, start, frames through the manual clock (each with a
// round trip through the worker and, if asked, the returned buffers added again), position,
// stop, reset, fini. Faults set by the caller apply. Afterwards the faults are cleared and
// a refused finalisation is sent again (a few times), since the stream can be ended once
// the kernel answers. Answers the problems found (empty when all is well).
struct SessionPlan {
    size_t buffers = 3;
    DWORD bufferBytes = 0;  // 0: the kernel's current frame size
    uint32_t frames = 3;
    bool addAgain = false;            // from the application thread, after each frame
    bool addAgainInCallback = false;  // from the callback
    int resetsInCallback = 0;
    bool stopBeforeReset = true;
    bool start = true;
};
std::vector<std::string> RunStreamSession(HDRVR channel, const ZELCAP_TEST_CONTROL* control, const SessionPlan& plan,
                                          Watchdog& watchdog);

// Whether the driver sends a request with an overlapped block that may stay pending (the
// capture, the system-buffer capture and the skip report); every other request is sent
// and waited for, boundedly.
bool IsOverlappedRequest(uint32_t code);

// The fault kinds: refuse (invalid parameter), fail at once (unsuccessful), pend for ever
// (only a cancellation ends it), complete at once; and pend until the stream's reset or
// finalisation ends it. A sweep walks the first four.
struct FaultKind {
    const char* name;
    uint32_t action;
    int32_t status;
};
extern const FaultKind kFaultKinds[5];
std::string KernelRequestNameAt(const ZELCAP_TEST_CONTROL* control, uint32_t index);

// Random stream sessions with random faults and buffer counts, `cycles` of them, from a
// seed; each cycle's problems (with the cycle's plan and fault) go into the report, up to
// a handful. The kernel's request log is checked and cleared every cycle. The channel may
// be closed and opened again (after a faked finalisation).
struct SoakReport {
    uint64_t cycles = 0;
    uint64_t requests = 0;
    uint64_t faults = 0;
    std::vector<std::string> problems;
};
// `progress`, when given, hears the report every thousand cycles.
SoakReport RunStreamSoak(HDRVR& channel, const ZELCAP_TEST_CONTROL* control, uint64_t cycles, uint32_t seed,
                         Watchdog& watchdog, const std::function<void(const SoakReport&)>& progress = {});

// Checks the kernel's request log: every request carried the input and output lengths of
// its record. Answers the problems found.
std::vector<std::string> CheckRequestLengths(const ZELCAP_TEST_CONTROL* control);

// The kernel's stream has ended with nothing of the client's held (no stream, no pending
// capture, no held request). Answers the problems found. A kernel whose finalisation was
// faked by a fault ("complete at once": success, nothing done) keeps its stream while the
// driver rightly believes it ended: `allowStream` then lets the stream pass.
std::vector<std::string> CheckKernelIdle(const ZELCAP_TEST_CONTROL* control, bool allowStream = false);

// The request code a fault at place `at` of the log hit, or 0.
uint32_t KernelRequestCodeAt(const ZELCAP_TEST_CONTROL* control, uint32_t at);

// When the kernel kept a stream (after a faked finalisation), closes the channel, which
// ends it, and opens it again. Answers false when the channel does not open again.
bool ReopenIfKernelKeptStream(HDRVR& channel, const ZELCAP_TEST_CONTROL* control);

}  // namespace vctest
