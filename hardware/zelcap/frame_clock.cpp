// The frame clock of the capture unit: the clock thread, one period of it (a frame made and
// delivered to the oldest pending capture, the system buffer, or counted as skipped), the
// stream's time and the skip report. Runs on the device's clock thread, except where a
// function's name ends in Locked: those run on any thread that holds the device's lock.
#include <algorithm>
#include <cstring>

#include "pixfmt/pixfmt.h"
#include "zelcap/capture_device.h"
#include "zelcap/request_records.h"

namespace zelcap {

uint32_t CaptureDevice::EffectiveIntervalLocked() const {
    if (frameInterval_ != 0) return std::max<uint32_t>(frameInterval_, ZELCAP_MIN_FRAME_INTERVAL);
    return source_.standard == pixfmt::kStandardNtsc ? ZELCAP_NTSC_FRAME_INTERVAL : ZELCAP_PAL_FRAME_INTERVAL;
}

uint64_t CaptureDevice::StreamTimeUsLocked() const {
    if (streamState_ == ZELCAP_STREAM_RUNNING && !manualClock_)
        return streamUs_ + std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - runStart_).count();
    return streamUs_;
}

CaptureDevice::FrameJob CaptureDevice::MakeFrameJobLocked() {
    FrameJob job;
    job.width = format_.width;
    job.height = format_.height;
    job.code = format_.code;
    job.connector = source_.connector;
    job.standard = source_.standard;
    job.display = display_;
    if (format_.code == pixfmt::kFormatPal8) {
        job.table = table_ ? table_ : GreyTableLocked();
        job.tableId = table_ ? tableId_ : 1;
    }
    job.frameNumber = frameNumber_++;
    job.timeMs = static_cast<uint32_t>(StreamTimeUsLocked() / 1000);
    return job;
}

uint32_t CaptureDevice::RenderInto(pixfmt::Renderer& renderer, const FrameJob& job, uint8_t* dst, uint32_t length) {
    pixfmt::PatternParams params;
    params.width = job.width;
    params.height = job.height;
    params.connector = job.connector;
    params.standard = job.standard;
    params.controls.brightness = job.display.brightness;
    params.controls.saturation = job.display.saturation;
    params.controls.contrast = job.display.contrast;
    params.controls.hue = job.display.hue;
    params.controls.hfilter = job.display.hfilter;
    params.controls.vfilter = job.display.vfilter;
    const uint8_t* table = job.table ? job.table->data() : nullptr;
    return static_cast<uint32_t>(renderer.RenderFrame(params, job.code, job.frameNumber, table, job.tableId, dst, length));
}

std::vector<uint8_t> CaptureDevice::RenderWhole(pixfmt::Renderer& renderer, const FrameJob& job) {
    std::vector<uint8_t> frame(pixfmt::ImageSize(job.code, job.width, job.height));
    frame.resize(RenderInto(renderer, job, frame.data(), static_cast<uint32_t>(frame.size())));
    return frame;
}

void CaptureDevice::FinishCapture(IRP* irp, uint32_t bytes, uint32_t timeMs) {
    VIDEOHDR header = ReadRecord<VIDEOHDR>(irp);
    header.dwBytesUsed = bytes;
    header.dwTimeCaptured = timeMs;
    std::memcpy(irp->SystemBuffer, &header, sizeof(header));
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = kHeaderSize;
}

void CaptureDevice::ReportSkipsLocked(Lock& lock) {
    // A wait that a cancellation has taken already is left to it.
    IRP* wait = nullptr;
    while (!wait && !errorWaits_.empty()) {
        wait = errorWaits_.front();
        errorWaits_.pop_front();
        if (!Disarm(wait)) wait = nullptr;
    }
    if (!wait) return;
    WriteU32(wait, skipsUnreported_);
    wait->IoStatus.Status = STATUS_SUCCESS;
    skipsUnreported_ = 0;
    lock.unlock();
    io_.complete(wait);
    lock.lock();
}

void CaptureDevice::ClockPeriod(Lock& lock) {
    if (streamState_ != ZELCAP_STREAM_RUNNING) return;
    if (manualClock_) streamUs_ += EffectiveIntervalLocked();
    const FrameJob job = MakeFrameJobLocked();
    ++framesProduced_;
    if (OverlayLiveLocked()) OverlayFrameLocked(job.frameNumber);

    // A request that a cancellation has taken already is left to it.
    IRP* capture = nullptr;
    const bool forcedSkip = std::find(hardware_.skipFrames.begin(), hardware_.skipFrames.end(), job.frameNumber) !=
                            hardware_.skipFrames.end();
    if (forcedSkip) {
        ++framesSkipped_;
        ++skipsUnreported_;
        ReportSkipsLocked(lock);
        return;
    }
    while (!capture && !captures_.empty()) {
        capture = captures_.front();
        captures_.pop_front();
        if (!Disarm(capture)) capture = nullptr;
    }
    Completions sysbufDone;
    for (IRP* irp : sysbufCaptures_)
        if (Disarm(irp)) sysbufDone.push_back(irp);
    sysbufCaptures_.clear();

    if (!capture && sysbufDone.empty()) {
        ++framesSkipped_;
        ++skipsUnreported_;
        ReportSkipsLocked(lock);
        return;
    }

    // The requests taken here belong to this period alone; a reset or cleanup that comes
    // meanwhile waits for them (delivering_) so that nothing it must end is still open.
    delivering_ = true;
    lock.unlock();
    uint32_t bytes = 0;
    if (capture) {
        const auto header = ReadRecord<VIDEOHDR>(capture);
        bytes = RenderInto(clockRenderer_, job, header.lpData, header.dwBufferLength);
        FinishCapture(capture, bytes, job.timeMs);
    }
    std::vector<uint8_t> frame;
    if (!sysbufDone.empty()) frame = RenderWhole(clockRenderer_, job);
    lock.lock();
    ++framesCaptured_;
    if (!sysbufDone.empty()) {
        sysbuf_ = std::move(frame);
        sysbufFull_ = true;
        sysbufTimeMs_ = job.timeMs;
        for (IRP* irp : sysbufDone) {
            irp->IoStatus.Status = STATUS_SUCCESS;
            irp->IoStatus.Information = 0;
        }
    }
    lock.unlock();
    if (capture) io_.complete(capture);
    Complete(sysbufDone);
    lock.lock();
    delivering_ = false;
    changed_.notify_all();
}

namespace {

// How long a paced clock with nothing to fill watches for the next capture before it
// sleeps: a client that sends its buffer back at once is seen without a wake-up, which
// costs tens of microseconds when it crosses processors.
constexpr auto kPacedWatch = std::chrono::microseconds(100);

}  // namespace

void CaptureDevice::WatchForCaptureLocked(Lock& lock) {
    const uint32_t seen = capturesQueued_.load(std::memory_order_acquire);
    lock.unlock();
    const auto until = SteadyClock::now() + kPacedWatch;
    for (bool moved = false; !moved;) {
        for (int i = 0; i < 64 && !moved; ++i) {
            moved = capturesQueued_.load(std::memory_order_relaxed) != seen;
            platform::CpuRelax();
        }
        if (SteadyClock::now() >= until) break;
    }
    lock.lock();
}

void CaptureDevice::ClockThread() {
    Lock lock(mutex_);
    bool watched = false;  // for a capture since the last period or wake-up
    while (!quit_) {
        if (manualClock_) {
            if (ticksRequested_ == 0) {
                const bool pacedRunning = pacedClock_ && streamState_ == ZELCAP_STREAM_RUNNING;
                if (pacedRunning && (!captures_.empty() || !sysbufCaptures_.empty())) {
                    ClockPeriod(lock);
                    watched = false;
                    continue;
                }
                // The state may change while the lock is let go: it is looked at again.
                if (pacedRunning && !watched) {
                    WatchForCaptureLocked(lock);
                    watched = true;
                    continue;
                }
                watched = false;
                clockWake_.wait(lock);
                continue;
            }
            --ticksRequested_;
            const uint64_t before = framesProduced_;
            ClockPeriod(lock);
            ticksProduced_ += static_cast<uint32_t>(framesProduced_ - before);
            ++ticksDone_;
            changed_.notify_all();
            continue;
        }
        if (streamState_ != ZELCAP_STREAM_RUNNING) {
            if (!OverlayLiveLocked()) {
                clockWake_.wait(lock);
                continue;
            }
            // Without a stream the overlay still shows live video, at the PAL frame rate.
            clockWake_.wait_for(lock, std::chrono::milliseconds(40));
            if (!quit_ && !manualClock_ && streamState_ != ZELCAP_STREAM_RUNNING && OverlayLiveLocked())
                OverlayFrameLocked(overlayFrameNumber_++);
            continue;
        }
        const auto now = SteadyClock::now();
        if (now < nextTick_) {
            clockWake_.wait_until(lock, nextTick_);
            continue;
        }
        // A host that stalled does not make the hardware catch up with a burst of frames.
        const auto interval = std::chrono::microseconds(EffectiveIntervalLocked());
        nextTick_ += interval;
        if (nextTick_ <= now) nextTick_ = now + interval;
        ClockPeriod(lock);
    }
}

}  // namespace zelcap
