// The capture unit's core: construction and shutdown, every device-control request
// (checked, logged, faulted or handled), and the requests that wait (pending, cancelled,
// ended with their handle or the stream). The rest of CaptureDevice lives beside it:
// frames and the clock in frame_clock.cpp, the overlay in overlay_feed.cpp, the test
// control in test_control.cpp.
#include "zelcap/capture_device.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "pixfmt/pixfmt.h"
#include "display/display_control.h"
#include "win/vfw.h"
#include "zelcap/request_records.h"

namespace zelcap {
namespace {

// Without a translation table an 8-bit frame carries its luma in 64 steps, which is what
// the capture driver's default palette (a 64-entry grey ramp) shows correctly.
std::shared_ptr<const std::vector<uint8_t>> MakeGreyTable() {
    // Builds one byte per RGB555 value: it widens each 5-bit component to 8 bits, weights the
    // three into luma per thousand, and scales that to 0..63 with rounding. White (index 32767)
    // gives 255, 255, 255, so luma1000 is 255000 and (255000*63 + 127500) / 255000 = 63; black
    // gives 0.
    auto table = std::make_shared<std::vector<uint8_t>>(ZELCAP_TRANSLATION_TABLE_SIZE);
    for (uint32_t i = 0; i < ZELCAP_TRANSLATION_TABLE_SIZE; ++i) {
        // Repeats the top bits in the low three bits, so 31 becomes 255, 16 becomes 132 and 0
        // stays 0.
        const auto widen = [](uint32_t c5) { return (c5 << 3) | (c5 >> 2); };
        const uint32_t r = widen((i >> 10) & 31), g = widen((i >> 5) & 31), b = widen(i & 31);
        // At most 255000, so multiplying by 63 stays well inside 32 bits.
        const uint32_t luma1000 = 299 * r + 587 * g + 114 * b;  // 0 .. 255000
        (*table)[i] = static_cast<uint8_t>((luma1000 * 63 + 127500) / 255000);
    }
    return table;
}

// A capture header: exact lengths, a buffer and a length.
bool ReadHeader(const IRP* irp, VIDEOHDR& header) {
    // The request must carry exactly one header in and one out. A null data pointer or a zero
    // buffer length is refused.
    if (!HasLengths(irp, kHeaderSize, kHeaderSize)) return false;
    header = ReadRecord<VIDEOHDR>(irp);
    return header.lpData != nullptr && header.dwBufferLength > 0;
}

// Equal edges (an empty rectangle) pass; only edges in reverse order are refused.
bool Inverted(const ZELCAP_RECT& r) { return r.right < r.left || r.bottom < r.top; }

void SetCancelled(IRP* irp) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
}

// These requests normally wait for a frame or an error. Under a COMPLETE fault they are still
// handled, but with completeAtOnce set, instead of being answered with a zero-filled buffer.
bool IsPendingKind(uint32_t code) {
    return code == ZELCAP_IOCTL_ADD_BUFFER || code == ZELCAP_IOCTL_CAP_TO_SYSBUF ||
           code == ZELCAP_IOCTL_WAIT_ERROR;
}

}  // namespace

CaptureDevice::CaptureDevice(const HardwareInfo& hardware, const InstallSettings& settings, IoHooks io)
    : hardware_(hardware), settings_(settings), io_(io) {
    // The clock thread starts only after every member has been initialised, and it runs until
    // quit_ is set.
    clock_ = std::thread([this] { ClockThread(); });
}

const std::shared_ptr<const std::vector<uint8_t>>& CaptureDevice::GreyTableLocked() {
    // Built on the first call and kept, so later calls return the same shared table.
    if (!greyTable_) greyTable_ = MakeGreyTable();
    return greyTable_;
}

CaptureDevice::~CaptureDevice() {
    {
        Lock lock(mutex_);
        // quit_ is set under the lock, so a clock thread testing its wait condition cannot miss
        // it.
        quit_ = true;
        platform::SetOverlay({});  // the overlay goes dark with the capture unit
    }
    clockWake_.notify_all();
    changed_.notify_all();
    // The clock thread is joined before the queues are emptied, so it can no longer take requests
    // from them while they are cancelled.
    clock_.join();
    Completions done;
    {
        Lock lock(mutex_);
        for (auto* queue : {&captures_, &sysbufCaptures_, &errorWaits_, &held_, &stuck_}) {
            for (IRP* irp : *queue) {
                // A false Disarm means a cancel routine already owns the request and completes it
                // itself, so it is skipped here.
                if (!Disarm(irp)) continue;
                SetCancelled(irp);
                done.push_back(irp);
            }
            queue->clear();
        }
    }
    // Completion runs with the lock released.
    Complete(done);
}

// ---------------------------------------------------------------------------------------
// Requests

NTSTATUS CaptureDevice::DeviceControl(IRP* irp) {
    Completions done;
    NTSTATUS status;
    bool wakeClock = false;
    irp->IoStatus.Information = 0;
    {
        Lock lock(mutex_);
        LogLocked(irp);
        // Any fault armed for this control code is consumed here, before the request is looked at.
        const Fault fault = TakeFaultLocked(irp->IoControlCode);
        switch (fault.action) {
        case ZELCAP_FAULT_FAIL:
            status = fault.status;
            break;
        case ZELCAP_FAULT_PEND:
            // PEND parks the request in held_, which a stream reset or finalise also cancels;
            // STUCK parks it in stuck_, which only cancellation, cleanup of its file or
            // destruction ends.
            return Pend(irp, held_);
        case ZELCAP_FAULT_STUCK:
            return Pend(irp, stuck_);
        case ZELCAP_FAULT_COMPLETE:
            if (IsPendingKind(irp->IoControlCode)) {
                status = Handle(lock, irp, true, done);
            } else {
                // A forced completion of an ordinary request reports its whole output buffer,
                // filled with zeros.
                if (irp->OutputBufferLength > 0 && irp->SystemBuffer)
                    std::memset(irp->SystemBuffer, 0, irp->OutputBufferLength);
                irp->IoStatus.Information = irp->OutputBufferLength;
                status = STATUS_SUCCESS;
            }
            break;
        default:
            status = Handle(lock, irp, false, done);
            break;
        }
        // Pend sets wakeClock_ under the lock. It is read and cleared here, and the clock is
        // notified only after unlocking.
        wakeClock = std::exchange(wakeClock_, false);
    }
    if (wakeClock) clockWake_.notify_all();
    Complete(done);  // requests this one ended (a reset's cancellations) go first
    // Once the request is pending, another thread may complete and free it at any time, so nothing
    // here reads it again.
    if (status == STATUS_PENDING) return STATUS_PENDING;  // the IRP may be gone already
    // A failure never reports transferred bytes, even if a handler set Information first.
    if (!NT_SUCCESS(status)) irp->IoStatus.Information = 0;
    irp->IoStatus.Status = status;
    io_.complete(irp);
    return status;
}

NTSTATUS CaptureDevice::Handle(Lock& lock, IRP* irp, bool completeAtOnce, Completions& done) {
    // Sampled once on entry. The stream requests below use it to refuse work with DEVICE_NOT_READY
    // before STREAM_INIT.
    const bool streaming = streamState_ != ZELCAP_STREAM_NONE;
    switch (irp->IoControlCode) {
    case ZELCAP_IOCTL_CONFIG_FORMAT:
        return ConfigFormat(irp);
    case ZELCAP_IOCTL_CONFIG_SOURCE:
        return ConfigSource(irp);
    case ZELCAP_IOCTL_CONFIG_DISPLAY:
        return ConfigDisplay(irp);
    case ZELCAP_IOCTL_GET_OVERLAY_MODE:
        if (!HasLengths(irp, 0, 4)) return STATUS_INVALID_PARAMETER;
        // Reports 1 only after SET_ALLOC_MEM has been received with a non-zero memSize.
        WriteU32(irp, allocMemReceived_ && allocMem_.memSize > 0 ? 1 : 0);
        return STATUS_SUCCESS;
    case ZELCAP_IOCTL_GET_KEY_COLOUR:
        if (!HasLengths(irp, 0, 4)) return STATUS_INVALID_PARAMETER;
        WriteU32(irp, ZELCAP_KEY_COLOUR);
        return STATUS_SUCCESS;
    case ZELCAP_IOCTL_SET_OVERLAY_RECT:
        return SetOverlayRect(irp);
    case ZELCAP_IOCTL_SET_OVERLAY_OFFSET:
        return SetOverlayOffset(irp);
    case ZELCAP_IOCTL_CAPTURE_ON:
    case ZELCAP_IOCTL_CAPTURE_OFF:
        if (!HasLengths(irp, 0, 0)) return STATUS_INVALID_PARAMETER;
        captureOn_ = irp->IoControlCode == ZELCAP_IOCTL_CAPTURE_ON;
        return STATUS_SUCCESS;
    case ZELCAP_IOCTL_OVERLAY_ON:
    case ZELCAP_IOCTL_OVERLAY_OFF:
        if (!HasLengths(irp, 0, 0)) return STATUS_INVALID_PARAMETER;
        overlayOn_ = irp->IoControlCode == ZELCAP_IOCTL_OVERLAY_ON;
        OverlayChangedLocked();
        return STATUS_SUCCESS;
    case ZELCAP_IOCTL_STREAM_INIT:
        return StreamInit(irp);
    case ZELCAP_IOCTL_STREAM_FINI:
        if (!HasLengths(irp, 0, 0)) return STATUS_INVALID_PARAMETER;
        if (!streaming) return STATUS_DEVICE_NOT_READY;
        FinaliseStreamLocked(lock, done);
        return STATUS_SUCCESS;
    case ZELCAP_IOCTL_STREAM_START:
        if (!HasLengths(irp, 0, 0)) return STATUS_INVALID_PARAMETER;
        if (!streaming) return STATUS_DEVICE_NOT_READY;
        // Starting a stream that is already running changes nothing. Otherwise the run's start
        // time is reset and the first tick is scheduled one interval later.
        if (streamState_ != ZELCAP_STREAM_RUNNING) {
            streamState_ = ZELCAP_STREAM_RUNNING;
            runStart_ = SteadyClock::now();
            nextTick_ = runStart_ + std::chrono::microseconds(EffectiveIntervalLocked());
            clockWake_.notify_all();
        }
        return STATUS_SUCCESS;
    case ZELCAP_IOCTL_STREAM_STOP:
    case ZELCAP_IOCTL_STREAM_RESET:
        if (!HasLengths(irp, 0, 0)) return STATUS_INVALID_PARAMETER;
        if (!streaming) return STATUS_DEVICE_NOT_READY;
        // Reset first waits (with the lock released) until no frame is being delivered, so no
        // buffer is filled while it is being cancelled.
        if (irp->IoControlCode == ZELCAP_IOCTL_STREAM_RESET) WaitForFrameLocked(lock);
        // Adds the elapsed run time to streamUs_, so the position keeps counting across
        // stop/start. A stream that is already stopped, or a manual clock, adds nothing.
        if (streamState_ == ZELCAP_STREAM_RUNNING && !manualClock_)
            streamUs_ += std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - runStart_).count();
        streamState_ = ZELCAP_STREAM_STOPPED;
        if (irp->IoControlCode == ZELCAP_IOCTL_STREAM_RESET) {
            // Only reset drops the queued buffers, the held requests and the full system buffer;
            // stop leaves them queued. Error waits survive both.
            CancelCapturesLocked(done);
            sysbufFull_ = false;
        }
        return STATUS_SUCCESS;
    case ZELCAP_IOCTL_WAIT_ERROR:
        return WaitError(irp, completeAtOnce);
    case ZELCAP_IOCTL_ADD_BUFFER:
        return AddBuffer(irp, completeAtOnce);
    case ZELCAP_IOCTL_GET_POSITION:
        if (!HasLengths(irp, 0, 4)) return STATUS_INVALID_PARAMETER;
        if (!streaming) return STATUS_DEVICE_NOT_READY;
        // The stream time in milliseconds, truncated to 32 bits.
        WriteU32(irp, static_cast<uint32_t>(StreamTimeUsLocked() / 1000));
        return STATUS_SUCCESS;
    case ZELCAP_IOCTL_CAP_TO_SYSBUF:
        return CapToSysbuf(irp, completeAtOnce);
    case ZELCAP_IOCTL_PARTIAL_CAPTURE:
        return PartialCapture(irp);
    case ZELCAP_IOCTL_RELEASE_SYSBUF:
        if (!HasLengths(irp, 0, 0)) return STATUS_INVALID_PARAMETER;
        sysbufFull_ = false;
        return STATUS_SUCCESS;
    case ZELCAP_IOCTL_SET_ALLOC_MEM:
        return SetAllocMem(irp);
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

NTSTATUS CaptureDevice::ConfigFormat(const IRP* irp) {
    if (!HasLengths(irp, sizeof(ZELCAP_CONFIG_FORMAT), 0)) return STATUS_INVALID_PARAMETER;
    const auto format = ReadRecord<ZELCAP_CONFIG_FORMAT>(irp);
    // The record's own size field must match, besides the request length.
    if (format.size != sizeof(ZELCAP_CONFIG_FORMAT)) return STATUS_INVALID_PARAMETER;
    if (format.width == 0 || format.width > ZELCAP_MAX_WIDTH || format.height == 0 ||
        format.height > ZELCAP_MAX_HEIGHT || !pixfmt::IsKnownFormat(format.code))
        return STATUS_INVALID_PARAMETER;
    // Address and size must be both zero or both set, and a set size must be exactly one full
    // table.
    if ((format.tableAddress == 0) != (format.tableSize == 0)) return STATUS_INVALID_PARAMETER;
    if (format.tableSize != 0 && format.tableSize != ZELCAP_TRANSLATION_TABLE_SIZE) return STATUS_INVALID_PARAMETER;
    format_ = format;
    if (format.tableAddress == 0) {
        table_.reset();
        // Id 0 stands for no table.
        tableId_ = 0;
        return STATUS_SUCCESS;
    }
    // The table lives in the caller's address space, which addresses fit 32 bits in. It
    // is compared here, once per change of format, so that frames need not compare it.
    const auto* source = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(format.tableAddress));
    // If the contents are unchanged, table_ and tableId_ stay as they are, so backgrounds cached
    // under that id remain valid. Otherwise the table is copied and given a new id from a counter
    // that only grows.
    if (table_ && std::memcmp(table_->data(), source, ZELCAP_TRANSLATION_TABLE_SIZE) == 0) return STATUS_SUCCESS;
    table_ = std::make_shared<const std::vector<uint8_t>>(source, source + ZELCAP_TRANSLATION_TABLE_SIZE);
    tableId_ = ++lastTableId_;
    return STATUS_SUCCESS;
}

NTSTATUS CaptureDevice::ConfigSource(const IRP* irp) {
    if (!HasLengths(irp, sizeof(ZELCAP_CONFIG_SOURCE), 0)) return STATUS_INVALID_PARAMETER;
    const auto source = ReadRecord<ZELCAP_CONFIG_SOURCE>(irp);
    if (source.size != sizeof(ZELCAP_CONFIG_SOURCE) || source.standard > pixfmt::kStandardSecam ||
        source.connector > pixfmt::kConnectorMpeg)
        return STATUS_INVALID_PARAMETER;
    // The tuner input is accepted only when the hardware description has a tuner.
    if (source.connector == pixfmt::kConnectorTuner && !hardware_.tuner) return STATUS_INVALID_PARAMETER;
    source_ = source;
    return STATUS_SUCCESS;
}

NTSTATUS CaptureDevice::ConfigDisplay(const IRP* irp) {
    if (!HasLengths(irp, sizeof(ZELCAP_CONFIG_DISPLAY), 0)) return STATUS_INVALID_PARAMETER;
    const auto display = ReadRecord<ZELCAP_CONFIG_DISPLAY>(irp);
    // Out-of-range controls are refused here rather than clamped, so a rejected request leaves
    // display_ unchanged.
    if (display.size != sizeof(ZELCAP_CONFIG_DISPLAY) || display.brightness > pixfmt::kBrightnessMax ||
        display.saturation > pixfmt::kColourMax || display.contrast > pixfmt::kColourMax ||
        display.hue < pixfmt::kHueMin || display.hue > pixfmt::kHueMax || display.hfilter > pixfmt::kHFilterMax ||
        display.vfilter > pixfmt::kVFilterMax)
        return STATUS_INVALID_PARAMETER;
    display_ = display;
    return STATUS_SUCCESS;
}

NTSTATUS CaptureDevice::SetOverlayRect(const IRP* irp) {
    // The length is 1012 + 16 * count (the record less one rectangle, then one for each in
    // use): the count word, then the rectangles.
    constexpr ULONG kRect = sizeof(ZELCAP_RECT), kBase = sizeof(ZELCAP_OVERLAY_REGION) - kRect;
    static_assert(kBase == 1012);
    const ULONG length = irp->InputBufferLength;
    // For example, two rectangles need 1012 + 32 = 1044 bytes; the smallest valid request is 1028
    // bytes.
    if (irp->OutputBufferLength != 0 || length < kBase + kRect || (length - kBase) % kRect != 0)
        return STATUS_INVALID_PARAMETER;
    uint32_t count;
    std::memcpy(&count, irp->SystemBuffer, sizeof(count));
    // The count word must agree with the length: 1044 bytes with a count of 3 is refused.
    if (count < 1 || count > ZELCAP_MAX_OVERLAY_RECTS || count != (length - kBase) / kRect)
        return STATUS_INVALID_PARAMETER;
    ZELCAP_OVERLAY_REGION region{};
    region.count = count;
    // Only count rectangles are copied; the rest of the region stays zeroed.
    std::memcpy(region.rects, static_cast<const uint8_t*>(irp->SystemBuffer) + sizeof(count), count * kRect);
    for (uint32_t i = 0; i < count; ++i)
        if (Inverted(region.rects[i])) return STATUS_INVALID_PARAMETER;
    overlay_ = region;
    OverlayChangedLocked();
    return STATUS_SUCCESS;
}

NTSTATUS CaptureDevice::SetOverlayOffset(const IRP* irp) {
    if (!HasLengths(irp, sizeof(ZELCAP_RECT), 0)) return STATUS_INVALID_PARAMETER;
    const auto rect = ReadRecord<ZELCAP_RECT>(irp);
    if (Inverted(rect)) return STATUS_INVALID_PARAMETER;
    overlayOffset_ = rect;
    OverlayChangedLocked();
    return STATUS_SUCCESS;
}

NTSTATUS CaptureDevice::SetAllocMem(const IRP* irp) {
    if (!HasLengths(irp, sizeof(ZELCAP_ALLOC_MEM), 0)) return STATUS_INVALID_PARAMETER;
    const auto block = ReadRecord<ZELCAP_ALLOC_MEM>(irp);
    if (block.size != sizeof(ZELCAP_ALLOC_MEM)) return STATUS_INVALID_PARAMETER;
    // A zero memSize skips the bounds check. The sum is formed in 64 bits, so a large offset
    // cannot wrap past the frame buffer's size.
    if (block.memSize != 0 && uint64_t(block.addrOffset) + block.memSize > hardware_.frameBufferSize)
        return STATUS_INVALID_PARAMETER;
    allocMem_ = block;
    allocMemReceived_ = true;
    OverlayChangedLocked();
    return STATUS_SUCCESS;
}

NTSTATUS CaptureDevice::StreamInit(IRP* irp) {
    if (!HasLengths(irp, 4, 0)) return STATUS_INVALID_PARAMETER;
    uint32_t interval;
    std::memcpy(&interval, irp->SystemBuffer, sizeof(interval));
    // The interval is checked before the busy test, so a bad interval on a busy device reports
    // INVALID_PARAMETER.
    if (interval > ZELCAP_MAX_FRAME_INTERVAL) return STATUS_INVALID_PARAMETER;
    if (streamState_ != ZELCAP_STREAM_NONE) return STATUS_DEVICE_BUSY;
    streamState_ = ZELCAP_STREAM_INITIALISED;
    // The opening file is recorded so that Cleanup of that file alone finalises the stream.
    streamOwner_ = irp->FileObject;
    frameInterval_ = interval;
    streamUs_ = 0;
    skipsUnreported_ = 0;
    sysbufFull_ = false;
    return STATUS_SUCCESS;
}

NTSTATUS CaptureDevice::AddBuffer(IRP* irp, bool completeAtOnce) {
    VIDEOHDR header;
    if (!ReadHeader(irp, header)) return STATUS_INVALID_PARAMETER;
    // A forced completion renders synchronously into the caller's buffer, even with no stream, and
    // counts as a captured frame.
    if (completeAtOnce) {
        const FrameJob job = MakeFrameJobLocked();
        ++framesCaptured_;
        FinishCapture(irp, RenderInto(immediateRenderer_, job, header.lpData, header.dwBufferLength), job.timeMs);
        return STATUS_SUCCESS;
    }
    // Any initialised state, stopped included, may queue buffers; the clock fills them only while
    // running.
    if (streamState_ == ZELCAP_STREAM_NONE) return STATUS_DEVICE_NOT_READY;
    return Pend(irp, captures_);
}

NTSTATUS CaptureDevice::CapToSysbuf(IRP* irp, bool completeAtOnce) {
    if (!HasLengths(irp, 0, 0)) return STATUS_INVALID_PARAMETER;
    if (completeAtOnce) {
        const FrameJob job = MakeFrameJobLocked();
        ++framesCaptured_;
        // Renders the whole image into the driver's own buffer, which PartialCapture then hands
        // out in pieces.
        sysbuf_ = RenderWhole(immediateRenderer_, job);
        sysbufFull_ = true;
        sysbufTimeMs_ = job.timeMs;
        return STATUS_SUCCESS;
    }
    if (streamState_ == ZELCAP_STREAM_NONE) return STATUS_DEVICE_NOT_READY;
    return Pend(irp, sysbufCaptures_);
}

NTSTATUS CaptureDevice::PartialCapture(IRP* irp) {
    VIDEOHDR header;
    if (!ReadHeader(irp, header)) return STATUS_INVALID_PARAMETER;
    // The offset and byte count travel in the header's reserved words.
    const uint64_t offset = header.dwReserved[0], wanted = header.dwReserved[1];
    if (wanted == 0 || wanted > header.dwBufferLength) return STATUS_INVALID_PARAMETER;
    if (!sysbufFull_) return STATUS_DEVICE_NOT_READY;
    if (offset >= sysbuf_.size()) return STATUS_INVALID_PARAMETER;
    // Copies no more than what is left: with a 1000-byte image, offset 900 and 300 wanted, 100
    // bytes are copied.
    const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(wanted, sysbuf_.size() - offset));
    std::memcpy(header.lpData, sysbuf_.data() + offset, bytes);
    header.dwBytesUsed = bytes;
    header.dwTimeCaptured = sysbufTimeMs_;
    // The header goes back with its used length and capture time. The system buffer stays full
    // until RELEASE_SYSBUF, a reset or a finalise.
    std::memcpy(irp->SystemBuffer, &header, sizeof(header));
    irp->IoStatus.Information = kHeaderSize;
    return STATUS_SUCCESS;
}

NTSTATUS CaptureDevice::WaitError(IRP* irp, bool completeAtOnce) {
    if (!HasLengths(irp, 0, 4)) return STATUS_INVALID_PARAMETER;
    if (!completeAtOnce) {
        if (streamState_ == ZELCAP_STREAM_NONE) return STATUS_DEVICE_NOT_READY;
        // Skips already counted are reported at once; otherwise the request waits. A forced
        // completion answers even with no stream and a count of 0.
        if (skipsUnreported_ == 0) return Pend(irp, errorWaits_);
    }
    WriteU32(irp, skipsUnreported_);
    skipsUnreported_ = 0;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Pending requests

NTSTATUS CaptureDevice::Pend(IRP* irp, std::deque<IRP*>& queue) {
    // The request is marked pending before it is queued and made cancellable, which is the order a
    // pending return requires.
    io_.markPending(irp);
    queue.push_back(irp);
    if (io_.armCancel) io_.armCancel(irp);
    // With the paced clock, a newly queued capture is counted and the clock is woken once the lock
    // is released.
    if (pacedClock_ && (&queue == &captures_ || &queue == &sysbufCaptures_)) {
        capturesQueued_.fetch_add(1, std::memory_order_release);
        wakeClock_ = true;
    }
    return STATUS_PENDING;
}

// Without a disarm hook every request counts as disarmed. A false result means a cancel routine is
// already running and completes the request itself.
bool CaptureDevice::Disarm(IRP* irp) { return io_.disarmCancel ? io_.disarmCancel(irp) : true; }

void CaptureDevice::CancelRequest(IRP* irp) {
    {
        // Still queued, or already taken by a completion that found it being cancelled
        // and left it alone: either way it is completed here, once.
        Lock lock(mutex_);
        for (auto* queue : {&captures_, &sysbufCaptures_, &errorWaits_, &held_, &stuck_})
            queue->erase(std::remove(queue->begin(), queue->end(), irp), queue->end());
    }
    SetCancelled(irp);
    io_.complete(irp);
}

// The lock is released while waiting and held again when delivering_ becomes false.
void CaptureDevice::WaitForFrameLocked(Lock& lock) {
    changed_.wait(lock, [this] { return !delivering_; });
}

void CaptureDevice::CancelCapturesLocked(Completions& done) {
    // Error waits are left out here; FinaliseStreamLocked ends them itself.
    for (auto* queue : {&captures_, &sysbufCaptures_, &held_}) {
        for (IRP* irp : *queue) {
            if (!Disarm(irp)) continue;
            SetCancelled(irp);
            done.push_back(irp);
        }
        queue->clear();
    }
}

void CaptureDevice::CancelFileLocked(std::deque<IRP*>& queue, FILE_OBJECT* file, Completions& done) {
    // Other files' requests keep their order at the front. Matching ones are moved to the end,
    // completed as cancelled, and all of them are erased, including those a cancel routine now
    // owns.
    auto keep = std::stable_partition(queue.begin(), queue.end(), [file](IRP* irp) { return irp->FileObject != file; });
    for (auto it = keep; it != queue.end(); ++it) {
        if (!Disarm(*it)) continue;
        SetCancelled(*it);
        done.push_back(*it);
    }
    queue.erase(keep, queue.end());
}

void CaptureDevice::FinaliseStreamLocked(Lock& lock, Completions& done) {
    WaitForFrameLocked(lock);
    CancelCapturesLocked(done);
    for (IRP* irp : errorWaits_) {
        if (!Disarm(irp)) continue;
        SetCancelled(irp);
        done.push_back(irp);
    }
    errorWaits_.clear();
    // Returns the device to its pre-STREAM_INIT state and frees the system buffer's memory, then
    // wakes the clock so that it stops waiting for ticks.
    streamState_ = ZELCAP_STREAM_NONE;
    streamOwner_ = nullptr;
    frameInterval_ = 0;
    streamUs_ = 0;
    skipsUnreported_ = 0;
    sysbufFull_ = false;
    sysbuf_ = {};
    clockWake_.notify_all();
}

void CaptureDevice::Cleanup(FILE_OBJECT* file) {
    Completions done;
    {
        Lock lock(mutex_);
        // Waits for any frame delivery to end first. Only the stream owner's cleanup finalises the
        // stream; every file's own requests are cancelled whether or not it owns the stream.
        WaitForFrameLocked(lock);
        if (streamOwner_ == file && streamState_ != ZELCAP_STREAM_NONE) FinaliseStreamLocked(lock, done);
        for (auto* queue : {&captures_, &sysbufCaptures_, &errorWaits_, &held_, &stuck_})
            CancelFileLocked(*queue, file, done);
    }
    Complete(done);
}

void CaptureDevice::Complete(const Completions& irps) {
    // Called after the lock is released, because a completion may call back into the device.
    for (IRP* irp : irps) io_.complete(irp);
}

}  // namespace zelcap
