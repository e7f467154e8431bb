/*
 * Drives a capture driver's video stream from tests and checks both its callbacks and the kernel
 * requests it sends. Watchdog runs a thread that ends the process if a step begun with Step is
 * neither followed by Idle nor replaced by a new Step within its patience. StreamLedger owns the
 * buffers and their VIDEOHDRs and counts adds and returns per buffer, plus opens and closes from
 * the driver's callbacks; it records each breach of the protocol as a text. RunStreamSession sends
 * INIT, ADDBUFFER, START, per-frame GETERROR, GETPOSITION, STOP, RESET and FINI in that order,
 * each bracketed by the watchdog. RunStreamSoak repeats random sessions with injected kernel
 * faults and then checks the kernel's log and state after each one.
 */
#include "support/stream_session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>

#include "support/machine_support.h"

namespace vctest {

// ---- watchdog ----

Watchdog::Watchdog(std::chrono::milliseconds patience) : patience_(patience) {
    // The thread sleeps with no deadline while nothing is busy; once a step is busy it waits at
    // most patience_ for that step to change, and only a timeout on the same step counts as a
    // hang.
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!quit_) {
            if (!busy_) {
                changed_.wait(lock);
                continue;
            }
            // Every Step and Idle increments generation_, so a new step that starts in time
            // restarts the timer instead of inheriting the elapsed time of the old one.
            const uint64_t generation = generation_;
            // wait_for with a predicate answers true as soon as the predicate holds (quit, a newer
            // generation, or idle); the loop then looks at the state again. It answers false only
            // after the full patience with none of these.
            if (changed_.wait_for(lock, patience_, [&] { return quit_ || generation_ != generation || !busy_; }))
                continue;
            std::fprintf(stderr, "watchdog: \"%s\" did not end within %lld ms: the driver hangs (%s)\n",
                         step_.c_str(), static_cast<long long>(patience_.count()), context_.c_str());
            std::fflush(stderr);
            // _Exit ends the process at once without running destructors or atexit handlers,
            // because a thread stuck inside the driver could never be joined; the exit code 97
            // marks a hang.
            std::_Exit(97);
        }
    });
}

// quit_ is set under the mutex before the notify, so the thread cannot miss it between checking
// and waiting; join then waits until the thread has left its loop.
Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// Setting busy_ and bumping generation_ in one locked step lets the thread see the new step as a
// fresh deadline.
void Watchdog::Step(const std::string& what) {
    {
        std::lock_guard lock(mutex_);
        step_ = what;
        busy_ = true;
        ++generation_;
    }
    changed_.notify_all();
}

// The context only goes into the hang message; it leaves generation_ alone and so does not restart
// the timer.
void Watchdog::SetContext(const std::string& context) {
    std::lock_guard lock(mutex_);
    context_ = context;
}

// Idle also bumps generation_, so a thread waiting with a deadline wakes, sees !busy_ and returns
// to its unbounded wait.
void Watchdog::Idle() {
    {
        std::lock_guard lock(mutex_);
        busy_ = false;
        ++generation_;
    }
    changed_.notify_all();
}

// ---- ledger ----

StreamLedger::StreamLedger(size_t buffers, DWORD bytes) {
    // Each Buffer sits on the heap behind a unique_ptr, so its header's address stays fixed while
    // headers_ grows; index_ maps that address back to the buffer's index when the driver returns
    // the header.
    for (size_t i = 0; i < buffers; ++i) {
        auto b = std::make_unique<Buffer>();
        b->data.resize(bytes);
        b->header.lpData = b->data.data();
        b->header.dwBufferLength = bytes;
        index_[&b->header] = i;
        headers_.push_back(std::move(b));
    }
}

// user is the ledger that StreamInit put in dwCallbackInst.
void CALLBACK StreamLedger::Callback(HDRVR stream, UINT msg, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR) {
    reinterpret_cast<StreamLedger*>(user)->OnCallback(stream, msg, param1);
}

void StreamLedger::OnCallback(HDRVR stream, UINT msg, DWORD_PTR param1) {
    // What to send is decided under the lock and sent after it is released: AddThrough locks
    // mutex_ itself, and std::mutex is not recursive.
    bool addAgain = false, reset = false;
    size_t which = 0;
    {
        std::lock_guard lock(mutex_);
        // Between a stream's MM_DRVM_CLOSE and the next stream's MM_DRVM_OPEN nothing comes.
        if (closed_ && msg != MM_DRVM_OPEN)
            problems_.push_back("callback " + std::to_string(msg) + " with no stream open (after MM_DRVM_CLOSE)");
        switch (msg) {
        case MM_DRVM_OPEN:
            // A second open is still counted, so FinalProblems and RunStreamSession also see the
            // mismatch in the totals.
            if (!closed_) problems_.push_back("MM_DRVM_OPEN while a stream is open");
            ++opens_;
            closed_ = false;
            break;
        case MM_DRVM_CLOSE:
            ++closes_;
            closed_ = true;
            break;
        case MM_DRVM_ERROR:  // skipped frames
            break;
        case MM_DRVM_DATA: {
            ++data_;
            // param1 carries the returned VIDEOHDR, which is identified by its address alone.
            const auto it = index_.find(reinterpret_cast<const VIDEOHDR*>(param1));
            if (it == index_.end()) {
                problems_.push_back("MM_DRVM_DATA with a header that was never added");
                break;
            }
            Buffer& b = *headers_[it->second];
            ++b.returns;
            // More returns than adds means the driver gave back a buffer it did not hold.
            if (b.returns > b.adds)
                problems_.push_back("buffer " + std::to_string(it->second) + " came back " + std::to_string(b.returns) +
                                    " times for " + std::to_string(b.adds) + " adds");
            if (!(b.header.dwFlags & VHDR_DONE))
                problems_.push_back("buffer " + std::to_string(it->second) + " came back without VHDR_DONE");
            if (b.header.dwBytesUsed > b.header.dwBufferLength)
                problems_.push_back("buffer " + std::to_string(it->second) + " reports more bytes than it holds");
            // The buffer index and the decisions are copied into locals so they can be used after
            // the lock is released.
            which = it->second;
            addAgain = addAgainInCallback;
            // resetsInCallback counts down: a value of 2 sends a reset from each of the first two
            // MM_DRVM_DATA callbacks.
            if (resetsInCallback > 0) {
                --resetsInCallback;
                reset = true;
            }
            break;
        }
        default:
            problems_.push_back("unexpected callback message " + std::to_string(msg));
        }
    }
    // Hostile but legal: the client sends stream messages from inside its callback, through
    // the handle the callback names (the stream's own, which a client that streamed on
    // several channels one after another may no longer hold in `channel`).
    const HDRVR through = stream ? stream : channel;
    if (addAgain && channel) AddThrough(through, which);
    if (reset && channel) SendDriverMessage(through, DVM_STREAM_RESET, 0, 0);
}

// A buffer belongs to the client exactly when returns == adds. adds is raised before the send, so
// a return the driver delivers while the send is still running never counts as more returns than
// adds.
LRESULT StreamLedger::AddThrough(HDRVR through, size_t i, LPARAM headerSize) {
    VIDEOHDR* header = Header(i);
    bool owned;
    {
        std::lock_guard lock(mutex_);
        owned = headers_[i]->returns == headers_[i]->adds;
        ++headers_[i]->adds;
    }
    // Only a header that is back is the client's to write: a second add of one the driver
    // holds leaves it alone (clearing its flags there raced with the driver's VHDR_DONE, and
    // the return then looked as if it came without it).
    if (owned) header->dwFlags = 0;
    // The last error is cleared first, so a stale ERROR_INVALID_HANDLE left by an earlier call
    // cannot turn a real success into a failure.
    SetLastError(ERROR_SUCCESS);
    LRESULT answer = SendDriverMessage(through, DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(header), headerSize);
    // A handle that is closed (or being closed) answers 0 as well, from the multimedia layer,
    // with ERROR_INVALID_HANDLE: nothing was taken.
    if (answer == DV_ERR_OK && GetLastError() == ERROR_INVALID_HANDLE) answer = DV_ERR_NONSPECIFIC;
    // A refused add is taken back, so the buffer counts as returned again and Returned offers it
    // for another add.
    if (answer != DV_ERR_OK) {
        std::lock_guard lock(mutex_);
        --headers_[i]->adds;
    }
    return answer;
}

// Lists every buffer the driver does not hold, including any that were never added (0 adds, 0
// returns).
std::vector<size_t> StreamLedger::Returned() {
    std::lock_guard lock(mutex_);
    std::vector<size_t> back;
    for (size_t i = 0; i < headers_.size(); ++i)
        if (headers_[i]->returns == headers_[i]->adds) back.push_back(i);
    return back;
}

std::vector<std::string> StreamLedger::Problems() {
    std::lock_guard lock(mutex_);
    return problems_;
}

// Adds the end-of-session checks to the running problems: every buffer has come back, and each
// MM_DRVM_OPEN has a matching MM_DRVM_CLOSE.
std::vector<std::string> StreamLedger::FinalProblems() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> problems = problems_;
    for (size_t i = 0; i < headers_.size(); ++i)
        if (headers_[i]->returns != headers_[i]->adds)
            problems.push_back("buffer " + std::to_string(i) + " added " + std::to_string(headers_[i]->adds) +
                               " times, came back " + std::to_string(headers_[i]->returns) + " times");
    if (closes_ != opens_)
        problems.push_back(std::to_string(opens_) + " MM_DRVM_OPEN but " + std::to_string(closes_) + " MM_DRVM_CLOSE");
    return problems;
}

size_t StreamLedger::Opens() {
    std::lock_guard lock(mutex_);
    return opens_;
}
size_t StreamLedger::Closes() {
    std::lock_guard lock(mutex_);
    return closes_;
}
size_t StreamLedger::DataCount() {
    std::lock_guard lock(mutex_);
    return data_;
}

// Registers the static Callback as a function callback, with the ledger as its instance value, so
// every stream message reaches this ledger's OnCallback.
LRESULT StreamInit(HDRVR channel, StreamLedger& ledger, DWORD microSecPerFrame) {
    VIDEO_STREAM_INIT_PARMS parms{};
    parms.dwMicroSecPerFrame = microSecPerFrame;
    parms.dwCallback = reinterpret_cast<DWORD_PTR>(&StreamLedger::Callback);
    parms.dwCallbackInst = reinterpret_cast<DWORD_PTR>(&ledger);
    parms.dwFlags = CALLBACK_FUNCTION;
    parms.hVideo = reinterpret_cast<DWORD_PTR>(channel);
    return SendDriverMessage(channel, DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&parms), sizeof parms);
}

// ---- session ----

std::vector<std::string> RunStreamSession(HDRVR channel, const ZELCAP_TEST_CONTROL* control, const SessionPlan& plan,
                                          Watchdog& watchdog) {
    // A bufferBytes of 0 means one whole frame at 4 bytes per pixel in the kernel's current
    // format: 320 x 240 gives 307200 bytes.
    DWORD bytes = plan.bufferBytes;
    if (bytes == 0) {
        ZELCAP_STATE state{};
        control->GetState(&state);
        bytes = state.format.width * state.format.height * 4;
    }
    StreamLedger ledger(plan.buffers, bytes);
    ledger.channel = channel;
    ledger.addAgainInCallback = plan.addAgainInCallback;
    ledger.resetsInCallback = plan.resetsInCallback;
    auto send = [&](const char* step, UINT msg, LPARAM p1 = 0, LPARAM p2 = 0) {
        watchdog.Step(step);
        const LRESULT r = SendDriverMessage(channel, msg, p1, p2);
        watchdog.Idle();
        return r;
    };
    auto add = [&](size_t i) {
        watchdog.Step("DVM_STREAM_ADDBUFFER");
        ledger.Add(i);
        watchdog.Idle();
    };

    watchdog.Step("DVM_STREAM_INIT");
    // The session goes on whatever INIT answers; init only decides which of the later checks
    // apply.
    const LRESULT init = StreamInit(channel, ledger, 1000);
    watchdog.Idle();
    // Every buffer is queued before START, so the driver has somewhere to put the first frame.
    for (size_t i = 0; i < ledger.Count(); ++i) add(i);
    if (plan.start) send("DVM_STREAM_START", DVM_STREAM_START);
    // Each planned frame is one Tick followed by GETERROR, which reads the error and skipped-frame
    // counts into two DWORDs.
    for (uint32_t f = 0; f < plan.frames; ++f) {
        watchdog.Step("Tick");
        control->Tick(1);
        watchdog.Idle();
        DWORD error = 0, skipped = 0;
        send("DVM_STREAM_GETERROR", DVM_STREAM_GETERROR, reinterpret_cast<LPARAM>(&error),
             reinterpret_cast<LPARAM>(&skipped));
        // Only buffers that are back are added again, which keeps each buffer's adds at most one
        // ahead of its returns.
        if (plan.addAgain)
            for (size_t i : ledger.Returned()) add(i);
    }
    MMTIME position{};
    send("DVM_STREAM_GETPOSITION", DVM_STREAM_GETPOSITION, reinterpret_cast<LPARAM>(&position), sizeof position);
    if (plan.stopBeforeReset) send("DVM_STREAM_STOP", DVM_STREAM_STOP);
    // RESET is always sent, with or without a STOP before it, so that FINI finds no buffers still
    // queued.
    send("DVM_STREAM_RESET", DVM_STREAM_RESET);
    LRESULT fini = send("DVM_STREAM_FINI", DVM_STREAM_FINI);

    // The kernel answers again: a refused finalisation can now be sent again and succeed.
    control->ClearFaults();
    // After ClearFaults, FINI is tried up to three more times, but only when INIT had succeeded,
    // since otherwise there is no stream to finalise.
    for (int again = 0; again < 3 && fini != DV_ERR_OK && init == DV_ERR_OK; ++again)
        fini = send("DVM_STREAM_FINI again", DVM_STREAM_FINI);

    std::vector<std::string> problems = ledger.FinalProblems();
    if (init == DV_ERR_OK && fini != DV_ERR_OK)
        problems.push_back("the stream could not be finalised once the kernel answered (" + std::to_string(fini) + ")");
    // A successful INIT must produce exactly one MM_DRVM_OPEN.
    if (init == DV_ERR_OK && ledger.Opens() != 1)
        problems.push_back("one initialisation, " + std::to_string(ledger.Opens()) + " MM_DRVM_OPEN");
    // A second finalisation finds no stream.
    if (send("DVM_STREAM_FINI without a stream", DVM_STREAM_FINI) == DV_ERR_OK)
        problems.push_back("a finalisation without a stream answered 0");
    return problems;
}

// ---- kernel checks ----

namespace {

// The lengths each request's record has: input (0xFFFFFFFF = by its count), output.
struct Lengths {
    uint32_t input, output;
    bool sizeField;  // the record's first word is its size
};

// Fills in the expected input and output lengths for a kernel request code and answers false for a
// code not listed; the config records also carry their own size in their first word.
bool ExpectedLengths(uint32_t code, Lengths* lengths) {
    constexpr uint32_t kByCount = 0xFFFFFFFFu;
    constexpr uint32_t kHeader = sizeof(VIDEOHDR);
    switch (code) {
    case ZELCAP_IOCTL_CONFIG_FORMAT: *lengths = {sizeof(ZELCAP_CONFIG_FORMAT), 0, true}; return true;
    case ZELCAP_IOCTL_CONFIG_SOURCE: *lengths = {sizeof(ZELCAP_CONFIG_SOURCE), 0, true}; return true;
    case ZELCAP_IOCTL_CONFIG_DISPLAY: *lengths = {sizeof(ZELCAP_CONFIG_DISPLAY), 0, true}; return true;
    case ZELCAP_IOCTL_SET_ALLOC_MEM: *lengths = {sizeof(ZELCAP_ALLOC_MEM), 0, true}; return true;
    case ZELCAP_IOCTL_GET_OVERLAY_MODE:
    case ZELCAP_IOCTL_GET_KEY_COLOUR:
    case ZELCAP_IOCTL_WAIT_ERROR:
    case ZELCAP_IOCTL_GET_POSITION: *lengths = {0, 4, false}; return true;
    // SET_OVERLAY_RECT has no fixed length; CheckRequestLengths works it out from the count in the
    // record's first word.
    case ZELCAP_IOCTL_SET_OVERLAY_RECT: *lengths = {kByCount, 0, false}; return true;
    case ZELCAP_IOCTL_SET_OVERLAY_OFFSET: *lengths = {16, 0, false}; return true;
    case ZELCAP_IOCTL_STREAM_INIT: *lengths = {4, 0, false}; return true;
    case ZELCAP_IOCTL_ADD_BUFFER:
    case ZELCAP_IOCTL_PARTIAL_CAPTURE: *lengths = {kHeader, kHeader, false}; return true;
    case ZELCAP_IOCTL_CAPTURE_ON:
    case ZELCAP_IOCTL_CAPTURE_OFF:
    case ZELCAP_IOCTL_OVERLAY_ON:
    case ZELCAP_IOCTL_OVERLAY_OFF:
    case ZELCAP_IOCTL_STREAM_FINI:
    case ZELCAP_IOCTL_STREAM_START:
    case ZELCAP_IOCTL_STREAM_STOP:
    case ZELCAP_IOCTL_STREAM_RESET:
    case ZELCAP_IOCTL_CAP_TO_SYSBUF:
    case ZELCAP_IOCTL_RELEASE_SYSBUF: *lengths = {0, 0, false}; return true;
    default: return false;
    }
}

}  // namespace

std::vector<std::string> CheckRequestLengths(const ZELCAP_TEST_CONTROL* control) {
    std::vector<std::string> problems;
    const uint32_t count = control->LogCount();
    for (uint32_t i = 0; i < count; ++i) {
        ZELCAP_LOG_ENTRY entry{};
        uint32_t first = 0;
        // The walk stops at the first entry that cannot be read, and the entries after it are not
        // checked.
        if (!control->GetLogEntry(i, &entry, &first, sizeof first)) break;
        Lengths want{};
        char where[64];
        std::snprintf(where, sizeof where, "request %u (code 0x%X)", i, entry.code);
        if (!ExpectedLengths(entry.code, &want)) {
            problems.push_back(std::string(where) + ": a code the kernel does not know");
            continue;
        }
        // By count: 1012 bytes plus 16 per counted item, with the count taken from the record's
        // first word, so a count of 3 gives 1060; an input shorter than 4 bytes is expected to be
        // 1012.
        if (want.input == 0xFFFFFFFFu) want.input = entry.inputLength >= 4 ? 1012 + 16 * first : 1012;
        // The size-field check runs only when both lengths already match, so each request reports
        // at most one problem.
        if (entry.inputLength != want.input || entry.outputLength != want.output)
            problems.push_back(std::string(where) + ": lengths " + std::to_string(entry.inputLength) + "/" +
                               std::to_string(entry.outputLength) + ", its record's " + std::to_string(want.input) +
                               "/" + std::to_string(want.output));
        else if (want.sizeField && first != entry.inputLength)
            problems.push_back(std::string(where) + ": sent with length " + std::to_string(entry.inputLength) +
                               " but its record says " + std::to_string(first));
    }
    return problems;
}

uint32_t KernelRequestCodeAt(const ZELCAP_TEST_CONTROL* control, uint32_t at) {
    ZELCAP_LOG_ENTRY entry{};
    // Answers 0 when the log has no entry at that place.
    return control->GetLogEntry(at, &entry, nullptr, 0) ? entry.code : 0;
}

// When the kernel still holds a stream after a session, the channel is closed and opened anew and
// the caller's handle is replaced; answers false only if the new open fails.
bool ReopenIfKernelKeptStream(HDRVR& channel, const ZELCAP_TEST_CONTROL* control) {
    ZELCAP_STATE state{};
    control->GetState(&state);
    if (state.streamState == ZELCAP_STREAM_NONE) return true;
    CloseDriver(channel, 0, 0);
    channel = OpenChannel(VIDEO_IN);
    return channel != nullptr;
}

// allowStream lets a caller accept a stream that is left over, as after a FINI whose success was
// faked.
std::vector<std::string> CheckKernelIdle(const ZELCAP_TEST_CONTROL* control, bool allowStream) {
    std::vector<std::string> problems;
    ZELCAP_STATE state{};
    control->GetState(&state);
    if (state.streamState != ZELCAP_STREAM_NONE && !allowStream)
        problems.push_back("the kernel kept a stream (state " + std::to_string(state.streamState) + ")");
    // Any request the kernel still holds, of any of the four kinds, is a problem.
    if (state.pendingCaptures || state.pendingSystemBufferCaptures || state.pendingErrorWaits || state.pendingHeld)
        problems.push_back("the kernel still holds requests: " + std::to_string(state.pendingCaptures) + " captures, " +
                           std::to_string(state.pendingSystemBufferCaptures) + " system-buffer captures, " +
                           std::to_string(state.pendingErrorWaits) + " error waits, " +
                           std::to_string(state.pendingHeld) + " held");
    return problems;
}

// ---- sweep and soak ----

bool IsOverlappedRequest(uint32_t code) {
    // The three codes the soak treats as sent overlapped, which may pend.
    return code == ZELCAP_IOCTL_ADD_BUFFER || code == ZELCAP_IOCTL_CAP_TO_SYSBUF || code == ZELCAP_IOCTL_WAIT_ERROR;
}

// The order matters: RunStreamSoak picks index 2 (pend for ever) on its own and draws the other
// kinds through the indexes 0, 1, 3 and 4.
const FaultKind kFaultKinds[5] = {
    {"refuse", ZELCAP_FAULT_FAIL, STATUS_INVALID_PARAMETER},
    {"fail", ZELCAP_FAULT_FAIL, STATUS_UNSUCCESSFUL},
    {"pend for ever", ZELCAP_FAULT_STUCK, 0},
    {"complete", ZELCAP_FAULT_COMPLETE, 0},
    {"pend until reset", ZELCAP_FAULT_PEND, 0},
};

std::string KernelRequestNameAt(const ZELCAP_TEST_CONTROL* control, uint32_t index) {
    ZELCAP_LOG_ENTRY entry{};
    if (!control->GetLogEntry(index, &entry, nullptr, 0)) return "(none)";
    return KernelRequestName(entry.code);
}

SoakReport RunStreamSoak(HDRVR& channel, const ZELCAP_TEST_CONTROL* control, uint64_t cycles, uint32_t seed,
                         Watchdog& watchdog, const std::function<void(const SoakReport&)>& progress) {
    static const uint32_t kStreamCodes[] = {
        ZELCAP_IOCTL_STREAM_INIT,  ZELCAP_IOCTL_STREAM_FINI,    ZELCAP_IOCTL_STREAM_START,
        ZELCAP_IOCTL_STREAM_STOP,  ZELCAP_IOCTL_STREAM_RESET,   ZELCAP_IOCTL_WAIT_ERROR,
        ZELCAP_IOCTL_ADD_BUFFER,   ZELCAP_IOCTL_GET_POSITION,   ZELCAP_IOCTL_CAP_TO_SYSBUF,
        ZELCAP_IOCTL_PARTIAL_CAPTURE, ZELCAP_IOCTL_RELEASE_SYSBUF};
    SoakReport report;
    std::mt19937 random(seed);
    // below(n) is uniform in 0 to n - 1.
    auto below = [&](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); };
    ZELCAP_STATE state{};
    control->GetState(&state);
    // The frame size is read once, before any cycle, from the kernel's current format.
    const DWORD frameBytes = state.format.width * state.format.height * 4;

    // The soak stops early once 8 cycles have reported problems.
    for (uint64_t cycle = 0; cycle < cycles && report.problems.size() < 8; ++cycle) {
        SessionPlan plan;
        plan.buffers = 1 + below(6);
        // Now and then buffers too short for a frame (the kernel fills what fits).
        plan.bufferBytes = below(8) == 0 ? 1 + below(frameBytes) : frameBytes;
        plan.frames = below(7);
        plan.addAgain = below(2) == 0;
        plan.addAgainInCallback = below(4) == 0;
        // One cycle in eight resets the stream from the callback, once or twice.
        plan.resetsInCallback = below(8) == 0 ? 1 + int(below(2)) : 0;
        plan.stopBeforeReset = below(2) == 0;
        // One cycle in ten never sends START.
        plan.start = below(10) != 0;

        std::string fault = "none";
        bool complete = false;        // the fault fakes success
        uint32_t faultCode = 0;       // the code it was set for, or
        int64_t faultAt = -1;         // the place it was set at
        control->ClearLog();
        // pick places the fault. For kinds that end by themselves, 0 to 6 means by log place (7 in
        // 10), 7 or 8 means by stream code (2 in 10), and 9 means no fault. For kinds that never
        // end, 0 to 8 means an overlapped code and 9 means by place.
        const uint32_t pick = below(10);
        static const uint32_t kOverlappedCodes[] = {ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_IOCTL_CAP_TO_SYSBUF,
                                                    ZELCAP_IOCTL_WAIT_ERROR};
        // A request that only a cancellation ends costs the driver a bounded wait of a second
        // or two: one cycle in twenty has it (the sweep walks it at every place).
        static const uint32_t kCheapKinds[] = {0, 1, 3, 4};
        // Pend for ever is chosen in 1 cycle of 20; otherwise one of the other four kinds is
        // chosen uniformly, and pend until reset among them is also a never-ending kind.
        const FaultKind& kind = below(20) == 0 ? kFaultKinds[2] : kFaultKinds[kCheapKinds[below(4)]];
        // The kinds whose request does not end unless it is cancelled.
        const bool never = kind.action == ZELCAP_FAULT_STUCK || kind.action == ZELCAP_FAULT_PEND;
        if (never && pick < 9) {
            // Mostly on the requests sent overlapped, which may pend in any case; a request
            // waited for costs the driver's whole bounded wait, so it gets the last tenth.
            const uint32_t code = kOverlappedCodes[below(3)];
            const uint32_t count = 1 + below(3);
            control->SetFault(code, kind.action, kind.status, count);
            fault = std::string(kind.name) + " " + KernelRequestName(code) + " x" + std::to_string(count);
            faultCode = code;
            ++report.faults;
        } else if (pick < 7 || never) {
            const uint32_t at = below(32);
            control->SetFaultAt(at, kind.action, kind.status);
            fault = std::string(kind.name) + " at request " + std::to_string(at);
            faultAt = at;
            complete = kind.action == ZELCAP_FAULT_COMPLETE;
            ++report.faults;
        } else if (pick < 9) {
            const uint32_t code = kStreamCodes[below(sizeof kStreamCodes / sizeof kStreamCodes[0])];
            const uint32_t count = 1 + below(3);
            control->SetFault(code, kind.action, kind.status, count);
            fault = std::string(kind.name) + " " + KernelRequestName(code) + " x" + std::to_string(count);
            faultCode = code;
            complete = kind.action == ZELCAP_FAULT_COMPLETE;
            ++report.faults;
        }

        // The description names the plan, the fault and the seed; it becomes the watchdog's
        // context, so a hang prints enough to run the cycle again.
        const std::string what = "cycle " + std::to_string(cycle) + " (buffers " + std::to_string(plan.buffers) +
                                 " of " + std::to_string(plan.bufferBytes) + " bytes, frames " +
                                 std::to_string(plan.frames) + (plan.addAgain ? ", add again" : "") +
                                 (plan.addAgainInCallback ? ", add again in callback" : "") + ", resets in callback " +
                                 std::to_string(plan.resetsInCallback) + (plan.stopBeforeReset ? ", stop" : "") +
                                 (plan.start ? "" : ", no start") + "; fault " + fault + ", seed " +
                                 std::to_string(seed) + ")";
        watchdog.SetContext(what);
        std::vector<std::string> problems = RunStreamSession(channel, control, plan, watchdog);
        // For a fault set by place, the code it hit is read from the log afterwards, so a faked
        // success of FINI can be recognised.
        if (faultAt >= 0) faultCode = KernelRequestCodeAt(control, static_cast<uint32_t>(faultAt));
        // A FINI that was faked to succeed leaves the kernel's stream in place, so only then is a
        // stream allowed by CheckKernelIdle.
        const bool fakedFini = complete && faultCode == ZELCAP_IOCTL_STREAM_FINI;
        for (auto& p : CheckKernelIdle(control, fakedFini)) problems.push_back(std::move(p));
        for (auto& p : CheckRequestLengths(control)) problems.push_back(std::move(p));
        report.requests += control->LogCount();
        // The channel must be usable again before the next cycle, so failing to reopen it is
        // reported as a problem.
        if (!ReopenIfKernelKeptStream(channel, control)) problems.push_back("the channel does not open again");
        report.cycles = cycle + 1;
        // The progress callback runs every 1000 cycles, with the report as it stands.
        if (progress && report.cycles % 1000 == 0) progress(report);
        if (!problems.empty()) {
            std::string text = what + ":";
            for (const auto& p : problems) text += "\n    " + p;
            report.problems.push_back(text);
        }
    }
    return report;
}

}  // namespace vctest
