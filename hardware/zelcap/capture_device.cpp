#include "zelcap/capture_device.h"

#include <algorithm>
#include <cstring>

#include "pixfmt/pixfmt.h"
#include "display/display_control.h"
#include "win/vfw.h"

namespace zelcap {
namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr ULONG kHeaderSize = sizeof(VIDEOHDR);

// Without a translation table an 8-bit frame carries its luma in 64 steps, which is what
// the capture driver's default palette (a 64-entry grey ramp) shows correctly.
std::shared_ptr<const std::vector<uint8_t>> MakeGreyTable() {
    auto table = std::make_shared<std::vector<uint8_t>>(ZELCAP_TRANSLATION_TABLE_SIZE);
    for (uint32_t i = 0; i < ZELCAP_TRANSLATION_TABLE_SIZE; ++i) {
        const auto widen = [](uint32_t c5) { return (c5 << 3) | (c5 >> 2); };
        const uint32_t r = widen((i >> 10) & 31), g = widen((i >> 5) & 31), b = widen(i & 31);
        const uint32_t luma1000 = 299 * r + 587 * g + 114 * b;  // 0 .. 255000
        (*table)[i] = static_cast<uint8_t>((luma1000 * 63 + 127500) / 255000);
    }
    return table;
}

bool HasLengths(const IRP* irp, ULONG input, ULONG output) {
    return irp->InputBufferLength == input && irp->OutputBufferLength == output;
}

template <typename Record>
Record ReadRecord(const IRP* irp) {
    Record record;
    std::memcpy(&record, irp->SystemBuffer, sizeof(Record));
    return record;
}

void WriteU32(IRP* irp, uint32_t value) {
    std::memcpy(irp->SystemBuffer, &value, sizeof(value));
    irp->IoStatus.Information = sizeof(value);
}

// A capture header: exact lengths, a buffer and a length.
bool ReadHeader(const IRP* irp, VIDEOHDR& header) {
    if (!HasLengths(irp, kHeaderSize, kHeaderSize)) return false;
    header = ReadRecord<VIDEOHDR>(irp);
    return header.lpData != nullptr && header.dwBufferLength > 0;
}

bool Inverted(const ZELCAP_RECT& r) { return r.right < r.left || r.bottom < r.top; }

void SetCancelled(IRP* irp) {
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
}

bool IsPendingKind(uint32_t code) {
    return code == ZELCAP_IOCTL_ADD_BUFFER || code == ZELCAP_IOCTL_CAP_TO_SYSBUF ||
           code == ZELCAP_IOCTL_WAIT_ERROR;
}

}  // namespace

CaptureDevice::CaptureDevice(const HardwareInfo& hardware, const InstallSettings& settings, IoHooks io)
    : hardware_(hardware), settings_(settings), io_(io), greyTable_(MakeGreyTable()) {
    clock_ = std::thread([this] { ClockThread(); });
}

CaptureDevice::~CaptureDevice() {
    {
        Lock lock(mutex_);
        quit_ = true;
        platform::SetOverlay({});  // the overlay goes dark with the capture unit
    }
    clockWake_.notify_all();
    changed_.notify_all();
    clock_.join();
    Completions done;
    {
        Lock lock(mutex_);
        for (auto* queue : {&captures_, &sysbufCaptures_, &errorWaits_, &held_, &stuck_}) {
            for (IRP* irp : *queue) {
                if (!Disarm(irp)) continue;
                SetCancelled(irp);
                done.push_back(irp);
            }
            queue->clear();
        }
    }
    Complete(done);
}

// ---------------------------------------------------------------------------------------
// Requests

NTSTATUS CaptureDevice::DeviceControl(IRP* irp) {
    Completions done;
    NTSTATUS status;
    irp->IoStatus.Information = 0;
    {
        Lock lock(mutex_);
        LogLocked(irp);
        const Fault fault = TakeFaultLocked(irp->IoControlCode);
        switch (fault.action) {
        case ZELCAP_FAULT_FAIL:
            status = fault.status;
            break;
        case ZELCAP_FAULT_PEND:
            return Pend(irp, held_);
        case ZELCAP_FAULT_STUCK:
            return Pend(irp, stuck_);
        case ZELCAP_FAULT_COMPLETE:
            if (IsPendingKind(irp->IoControlCode)) {
                status = Handle(lock, irp, true, done);
            } else {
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
    }
    Complete(done);  // requests this one ended (a reset's cancellations) go first
    if (status == STATUS_PENDING) return STATUS_PENDING;  // the IRP may be gone already
    if (!NT_SUCCESS(status)) irp->IoStatus.Information = 0;
    irp->IoStatus.Status = status;
    io_.complete(irp);
    return status;
}

NTSTATUS CaptureDevice::Handle(Lock& lock, IRP* irp, bool completeAtOnce, Completions& done) {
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
        if (irp->IoControlCode == ZELCAP_IOCTL_STREAM_RESET) WaitForFrameLocked(lock);
        if (streamState_ == ZELCAP_STREAM_RUNNING && !manualClock_)
            streamUs_ += std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - runStart_).count();
        streamState_ = ZELCAP_STREAM_STOPPED;
        if (irp->IoControlCode == ZELCAP_IOCTL_STREAM_RESET) {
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
    if (format.size != sizeof(ZELCAP_CONFIG_FORMAT)) return STATUS_INVALID_PARAMETER;
    if (format.width == 0 || format.width > ZELCAP_MAX_WIDTH || format.height == 0 ||
        format.height > ZELCAP_MAX_HEIGHT || !pixfmt::IsKnownFormat(format.code))
        return STATUS_INVALID_PARAMETER;
    if ((format.tableAddress == 0) != (format.tableSize == 0)) return STATUS_INVALID_PARAMETER;
    if (format.tableSize != 0 && format.tableSize != ZELCAP_TRANSLATION_TABLE_SIZE) return STATUS_INVALID_PARAMETER;
    format_ = format;
    if (format.tableAddress == 0) {
        table_.reset();
        tableId_ = 0;
        return STATUS_SUCCESS;
    }
    // The table lives in the caller's address space, which addresses fit 32 bits in. It
    // is compared here, once per change of format, so that frames need not compare it.
    const auto* source = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(format.tableAddress));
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
    if (source.connector == pixfmt::kConnectorTuner && !hardware_.tuner) return STATUS_INVALID_PARAMETER;
    source_ = source;
    return STATUS_SUCCESS;
}

NTSTATUS CaptureDevice::ConfigDisplay(const IRP* irp) {
    if (!HasLengths(irp, sizeof(ZELCAP_CONFIG_DISPLAY), 0)) return STATUS_INVALID_PARAMETER;
    const auto display = ReadRecord<ZELCAP_CONFIG_DISPLAY>(irp);
    if (display.size != sizeof(ZELCAP_CONFIG_DISPLAY) || display.brightness > 255 || display.saturation > 127 ||
        display.contrast > 127 || display.hue < -128 || display.hue > 127 || display.hfilter > 7 ||
        display.vfilter > 3)
        return STATUS_INVALID_PARAMETER;
    display_ = display;
    return STATUS_SUCCESS;
}

NTSTATUS CaptureDevice::SetOverlayRect(const IRP* irp) {
    // The length is 1012 + 16 * count: the count word, then the rectangles.
    constexpr ULONG kBase = 1012, kRect = sizeof(ZELCAP_RECT);
    const ULONG length = irp->InputBufferLength;
    if (irp->OutputBufferLength != 0 || length < kBase + kRect || (length - kBase) % kRect != 0)
        return STATUS_INVALID_PARAMETER;
    uint32_t count;
    std::memcpy(&count, irp->SystemBuffer, sizeof(count));
    if (count < 1 || count > ZELCAP_MAX_OVERLAY_RECTS || count != (length - kBase) / kRect)
        return STATUS_INVALID_PARAMETER;
    ZELCAP_OVERLAY_REGION region{};
    region.count = count;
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
    if (interval > ZELCAP_MAX_FRAME_INTERVAL) return STATUS_INVALID_PARAMETER;
    if (streamState_ != ZELCAP_STREAM_NONE) return STATUS_DEVICE_BUSY;
    streamState_ = ZELCAP_STREAM_INITIALISED;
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
    if (completeAtOnce) {
        const FrameJob job = MakeFrameJobLocked();
        ++framesCaptured_;
        FinishCapture(irp, RenderInto(immediateRenderer_, job, header.lpData, header.dwBufferLength), job.timeMs);
        return STATUS_SUCCESS;
    }
    if (streamState_ == ZELCAP_STREAM_NONE) return STATUS_DEVICE_NOT_READY;
    return Pend(irp, captures_);
}

NTSTATUS CaptureDevice::CapToSysbuf(IRP* irp, bool completeAtOnce) {
    if (!HasLengths(irp, 0, 0)) return STATUS_INVALID_PARAMETER;
    if (completeAtOnce) {
        const FrameJob job = MakeFrameJobLocked();
        ++framesCaptured_;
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
    const uint64_t offset = header.dwReserved[0], wanted = header.dwReserved[1];
    if (wanted == 0 || wanted > header.dwBufferLength) return STATUS_INVALID_PARAMETER;
    if (!sysbufFull_) return STATUS_DEVICE_NOT_READY;
    if (offset >= sysbuf_.size()) return STATUS_INVALID_PARAMETER;
    const auto bytes = static_cast<uint32_t>(std::min<uint64_t>(wanted, sysbuf_.size() - offset));
    std::memcpy(header.lpData, sysbuf_.data() + offset, bytes);
    header.dwBytesUsed = bytes;
    header.dwTimeCaptured = sysbufTimeMs_;
    std::memcpy(irp->SystemBuffer, &header, sizeof(header));
    irp->IoStatus.Information = kHeaderSize;
    return STATUS_SUCCESS;
}

NTSTATUS CaptureDevice::WaitError(IRP* irp, bool completeAtOnce) {
    if (!HasLengths(irp, 0, 4)) return STATUS_INVALID_PARAMETER;
    if (!completeAtOnce) {
        if (streamState_ == ZELCAP_STREAM_NONE) return STATUS_DEVICE_NOT_READY;
        if (skipsUnreported_ == 0) return Pend(irp, errorWaits_);
    }
    WriteU32(irp, skipsUnreported_);
    skipsUnreported_ = 0;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Pending requests

NTSTATUS CaptureDevice::Pend(IRP* irp, std::deque<IRP*>& queue) {
    io_.markPending(irp);
    queue.push_back(irp);
    if (io_.armCancel) io_.armCancel(irp);
    if (pacedClock_ && &queue != &held_ && &queue != &errorWaits_) clockWake_.notify_all();
    return STATUS_PENDING;
}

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

void CaptureDevice::WaitForFrameLocked(Lock& lock) {
    changed_.wait(lock, [this] { return !delivering_; });
}

void CaptureDevice::CancelCapturesLocked(Completions& done) {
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
        WaitForFrameLocked(lock);
        if (streamOwner_ == file && streamState_ != ZELCAP_STREAM_NONE) FinaliseStreamLocked(lock, done);
        for (auto* queue : {&captures_, &sysbufCaptures_, &errorWaits_, &held_, &stuck_})
            CancelFileLocked(*queue, file, done);
    }
    Complete(done);
}

void CaptureDevice::Complete(const Completions& irps) {
    for (IRP* irp : irps) io_.complete(irp);
}

// ---------------------------------------------------------------------------------------
// Frames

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
        job.table = table_ ? table_ : greyTable_;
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

void CaptureDevice::ClockThread() {
    Lock lock(mutex_);
    while (!quit_) {
        if (manualClock_) {
            if (ticksRequested_ == 0) {
                if (pacedClock_ && streamState_ == ZELCAP_STREAM_RUNNING &&
                    (!captures_.empty() || !sysbufCaptures_.empty())) {
                    ClockPeriod(lock);
                    continue;
                }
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

// ---------------------------------------------------------------------------------------
// The overlay: while it is on and ALLOC_MEM announced a block that holds a picture, the
// capture unit writes each frame into the block (320 x 240, RGB 5-6-5, top-down) and the
// graphics controller shows it in the overlay rectangle where the key colour is painted.

bool CaptureDevice::OverlayLiveLocked() const {
    return overlayOn_ && allocMemReceived_ && allocMem_.memSize >= kOverlayWidth * kOverlayHeight * 2;
}

void CaptureDevice::OverlayChangedLocked() {
    platform::OverlaySetup setup;
    setup.on = OverlayLiveLocked();
    setup.offset = allocMem_.addrOffset;
    setup.width = kOverlayWidth;
    setup.height = kOverlayHeight;
    setup.source = {overlayOffset_.left, overlayOffset_.top, overlayOffset_.right, overlayOffset_.bottom};
    if (overlay_.count > 0)
        setup.destination = {overlay_.rects[0].left, overlay_.rects[0].top, overlay_.rects[0].right,
                             overlay_.rects[0].bottom};
    setup.key = ZELCAP_KEY_COLOUR;
    platform::SetOverlay(setup);
    if (setup.on) OverlayFrameLocked(overlayFrameNumber_++);
    clockWake_.notify_all();
}

void CaptureDevice::OverlayFrameLocked(uint64_t frameNumber) {
    pixfmt::PatternParams params;
    params.width = kOverlayWidth;
    params.height = kOverlayHeight;
    params.connector = source_.connector;
    params.standard = source_.standard;
    params.controls.brightness = display_.brightness;
    params.controls.saturation = display_.saturation;
    params.controls.contrast = display_.contrast;
    params.controls.hue = display_.hue;
    params.controls.hfilter = display_.hfilter;
    params.controls.vfilter = display_.vfilter;
    overlayRenderer_.RenderRgb(params, frameNumber, overlayRgb_);
    std::vector<uint8_t> picture(overlayRgb_.size() * 2);
    for (size_t i = 0; i < overlayRgb_.size(); ++i) {
        const pixfmt::Rgb c = overlayRgb_[i];
        const uint16_t p = static_cast<uint16_t>(((c.r >> 3) << 11) | ((c.g >> 2) << 5) | (c.b >> 3));
        picture[2 * i] = static_cast<uint8_t>(p);
        picture[2 * i + 1] = static_cast<uint8_t>(p >> 8);
    }
    platform::WriteVideoMemory(allocMem_.addrOffset, picture.data(), picture.size());
}

// ---------------------------------------------------------------------------------------
// Test control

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
    if (irp->SystemBuffer && irp->InputBufferLength > 0) {
        const auto* bytes = static_cast<const uint8_t*>(irp->SystemBuffer);
        record.input.assign(bytes, bytes + irp->InputBufferLength);
    } else {
        record.input.clear();
    }
    log_.push_back(std::move(record));
}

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
    if (it->second.remaining > 0 && --it->second.remaining == 0) faults_.erase(it);
    return fault;
}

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
        pacedClock_ = manual && paced;
        if (manual == manualClock_) {
            clockWake_.notify_all();
            return;
        }
        const auto now = SteadyClock::now();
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
    changed_.notify_all();
}

uint32_t CaptureDevice::Tick(uint32_t periods) {
    std::lock_guard<std::mutex> one(tickMutex_);
    Lock lock(mutex_);
    if (!manualClock_ || quit_ || periods == 0) return 0;
    ticksRequested_ = periods;
    ticksDone_ = 0;
    ticksProduced_ = 0;
    clockWake_.notify_all();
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
    if (input && capacity > 0 && !record.input.empty())
        std::memcpy(input, record.input.data(), std::min<size_t>(capacity, record.input.size()));
    return true;
}

void CaptureDevice::ClearLog() {
    Lock lock(mutex_);
    log_.clear();
}

void CaptureDevice::SetFault(uint32_t code, uint32_t action, int32_t status, uint32_t count) {
    Lock lock(mutex_);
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
    faultAt_ = {};
    // Any other action than NONE is kept; one the device does not know handles the
    // request as usual when its turn comes.
    if (action == ZELCAP_FAULT_NONE) return;
    faultAt_.action = action;
    faultAt_.status = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    faultAtSkip_ = skip;
}

}  // namespace zelcap
