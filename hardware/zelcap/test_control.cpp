// The test control of the capture unit: the request log, fault injection, the manual
// clock and the state a test reads. Called by driver_entry.cpp's exported control
// functions on a test's thread, and (LogLocked, TakeFaultLocked) by request handling with
// the device's lock held.
#include <algorithm>
#include <cstring>

#include "zelcap/capture_device.h"
#include "zelcap/request_records.h"

namespace zelcap {

// Keeps only the most recent ZELCAP_LOG_CAPACITY requests. When the log is full, the oldest record
// is taken off the front and refilled, so a full log never grows.
void CaptureDevice::LogLocked(const IRP* irp) {
    if (!logOn_) return;
    LogRecord record;
    if (log_.size() == ZELCAP_LOG_CAPACITY) {
        record = std::move(log_.front());  // reuses the oldest record's storage
        log_.pop_front();
    }
    record.entry.code = irp->IoControlCode;
    record.entry.inputLength = irp->InputBufferLength;
    record.entry.outputLength = irp->OutputBufferLength;
    // Input bytes are copied only when the request has a system buffer and a non-zero input
    // length. Otherwise the record's input is emptied, because a reused oldest record would still
    // hold that request's bytes.
    if (irp->SystemBuffer && irp->InputBufferLength > 0) {
        const auto* bytes = static_cast<const uint8_t*>(irp->SystemBuffer);
        record.input.assign(bytes, bytes + irp->InputBufferLength);
    } else {
        record.input.clear();
    }
    log_.push_back(std::move(record));
}

// The fault set by place is checked before the fault set by code. Every call while it is set
// counts faultAtSkip_ down, and calls that only count down fall through to the code lookup. For
// example, with skip 2 the third call returns the place fault and clears it, leaving the code
// fault untouched.
CaptureDevice::Fault CaptureDevice::TakeFaultLocked(uint32_t code) {
    if (faultAt_.action != ZELCAP_FAULT_NONE) {
        if (faultAtSkip_ == 0) {
            const Fault fault = faultAt_;
            faultAt_ = {};
            return fault;
        }
        --faultAtSkip_;
    }
    const auto it = faults_.find(code);
    if (it == faults_.end()) return {};
    const Fault fault = it->second;
    // A remaining count of 0 means the fault stays until cleared. With count 3, three calls return
    // the fault and the third erases it.
    if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
    return fault;
}

// Fills a zeroed local record under the lock and writes it out once. pendingHeld adds held_ and
// stuck_, and systemBufferBytes reads 0 unless the system buffer is full.
void CaptureDevice::GetState(ZELCAP_STATE* state) {
    Lock lock(mutex_);
    ZELCAP_STATE s{};
    s.captureOn = captureOn_;
    s.overlayOn = overlayOn_;
    s.streamState = streamState_;
    s.frameInterval = frameInterval_;
    s.effectiveInterval = EffectiveIntervalLocked();
    s.manualClock = manualClock_;
    s.format = format_;
    s.source = source_;
    s.display = display_;
    s.overlay = overlay_;
    s.overlayOffset = overlayOffset_;
    s.allocMemReceived = allocMemReceived_;
    s.allocMem = allocMem_;
    s.ioBase = settings_.ioBase;
    s.interrupt = settings_.interrupt;
    s.frameBuffer = settings_.frameBuffer;
    s.nextFrameNumber = frameNumber_;
    s.framesProduced = framesProduced_;
    s.framesCaptured = framesCaptured_;
    s.framesSkipped = framesSkipped_;
    s.skipsUnreported = skipsUnreported_;
    s.pendingCaptures = static_cast<uint32_t>(captures_.size());
    s.pendingSystemBufferCaptures = static_cast<uint32_t>(sysbufCaptures_.size());
    s.pendingErrorWaits = static_cast<uint32_t>(errorWaits_.size());
    s.pendingHeld = static_cast<uint32_t>(held_.size() + stuck_.size());
    s.systemBufferFull = sysbufFull_;
    s.systemBufferBytes = sysbufFull_ ? static_cast<uint32_t>(sysbuf_.size()) : 0;
    *state = s;
}

void CaptureDevice::SetManualClock(bool manual, bool paced) {
    {
        Lock lock(mutex_);
        // The paced flag is updated even when the mode itself does not change.
        pacedClock_ = manual && paced;
        if (manual == manualClock_) {
            clockWake_.notify_all();
            return;
        }
        const auto now = SteadyClock::now();
        // While running, switching to manual adds the real time run since runStart_ to streamUs_.
        // Switching back restarts the run from now, with the next tick one effective interval
        // away.
        if (streamState_ == ZELCAP_STREAM_RUNNING) {
            if (manual) {
                streamUs_ += std::chrono::duration_cast<std::chrono::microseconds>(now - runStart_).count();
            } else {
                runStart_ = now;
                nextTick_ = now + std::chrono::microseconds(EffectiveIntervalLocked());
            }
        }
        manualClock_ = manual;
        ticksRequested_ = 0;
    }
    clockWake_.notify_all();
    // Wakes a Tick waiting on changed_, whose condition sees manualClock_ changed and returns.
    changed_.notify_all();
}

uint32_t CaptureDevice::Tick(uint32_t periods) {
    // tickMutex_ lets only one Tick at a time own ticksRequested_, ticksDone_ and ticksProduced_.
    std::lock_guard<std::mutex> one(tickMutex_);
    Lock lock(mutex_);
    if (!manualClock_ || quit_ || periods == 0) return 0;
    ticksRequested_ = periods;
    ticksDone_ = 0;
    ticksProduced_ = 0;
    clockWake_.notify_all();
    // The wait ends when the clock thread reports all periods done, the manual clock is turned
    // off, or the device quits. In the last two cases the frames produced so far are answered.
    changed_.wait(lock, [&] { return ticksDone_ == periods || !manualClock_ || quit_; });
    return ticksProduced_;
}

uint32_t CaptureDevice::LogCount() {
    Lock lock(mutex_);
    return static_cast<uint32_t>(log_.size());
}

bool CaptureDevice::GetLogEntry(uint32_t index, ZELCAP_LOG_ENTRY* entry, void* input, uint32_t capacity) {
    Lock lock(mutex_);
    if (index >= log_.size()) return false;
    const LogRecord& record = log_[index];
    if (entry) *entry = record.entry;
    // Copies min(capacity, input size) bytes. For example, a 100-byte input with capacity 16
    // copies 16 bytes.
    if (input && capacity > 0 && !record.input.empty())
        std::memcpy(input, record.input.data(), std::min<size_t>(capacity, record.input.size()));
    return true;
}

void CaptureDevice::ForgetPictures() {
    Lock lock(mutex_);
    WaitForFrameLocked(lock);  // the clock renders its frame without the lock
    // Runs only after the wait, so the clock is not using any of the three renderers while each
    // one forgets its cached moving parts.
    for (pixfmt::Renderer* renderer : {&clockRenderer_, &immediateRenderer_, &overlayRenderer_}) renderer->Forget();
}

void CaptureDevice::ClearLog() {
    Lock lock(mutex_);
    log_.clear();
}

void CaptureDevice::SetFault(uint32_t code, uint32_t action, int32_t status, uint32_t count) {
    Lock lock(mutex_);
    // NONE or an action above STUCK removes the fault for the code. Any other action replaces
    // whatever was set for it.
    if (action == ZELCAP_FAULT_NONE || action > ZELCAP_FAULT_STUCK) {
        faults_.erase(code);
        return;
    }
    Fault fault;
    fault.action = action;
    fault.status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    fault.remaining = count;
    faults_[code] = fault;
}

void CaptureDevice::SetRequestLog(bool on) {
    Lock lock(mutex_);
    logOn_ = on;
    if (!on) log_.clear();
}

void CaptureDevice::ClearFaults() {
    Lock lock(mutex_);
    faults_.clear();
    faultAt_ = {};
}

void CaptureDevice::SetFaultAt(uint32_t skip, uint32_t action, int32_t status) {
    Lock lock(mutex_);
    // The old place fault is cleared first, so NONE simply removes it.
    faultAt_ = {};
    // Any other action than NONE is kept; one the device does not know handles the
    // request as usual when its turn comes.
    if (action == ZELCAP_FAULT_NONE) return;
    faultAt_.action = action;
    faultAt_.status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    faultAtSkip_ = skip;
}

}  // namespace zelcap
