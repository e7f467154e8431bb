// The capture unit behind the zelcap device: request handling, stream state and the
// frame clock. The DDK glue (driver_entry.cpp) hands it every device-control request
// and every handle cleanup; the class completes requests through the IoHooks it is
// given, so that it can also run without the I/O manager. One concern per file:
// requests (capture_device.cpp), frames and the clock (frame_clock.cpp), the overlay
// (overlay_feed.cpp), the test control (test_control.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pixfmt/pixfmt.h"
#include "platform/spinning.h"
#include "win/ddk.h"
#include "zelcap/zelcap_control.h"

namespace zelcap {

struct HardwareInfo {
    uint32_t chip = 0;
    uint32_t frameBufferSize = 0;
    uint32_t decoder = 0;
    uint32_t scaler = 0;
    bool tuner = false;
    // Frames (by number since power-on) dropped as if no capture waited: a test aid that
    // shows how applications keep their timeline when frames are lost.
    std::vector<uint64_t> skipFrames;
};

struct InstallSettings {
    uint32_t ioBase = 990;
    uint32_t interrupt = 11;
    uint32_t frameBuffer = 10;
};

struct IoHooks {
    void (*markPending)(IRP* irp) = nullptr;
    void (*complete)(IRP* irp) = nullptr;  // called without any lock of the device held
    // Lets CancelIo reach a pending request (arm), and takes that away again before the
    // device completes the request itself (disarm: false when a cancellation has already
    // taken the request, which CancelRequest then completes). Either may be null.
    void (*armCancel)(IRP* irp) = nullptr;
    bool (*disarmCancel)(IRP* irp) = nullptr;
};

class CaptureDevice {
public:
    CaptureDevice(const HardwareInfo& hardware, const InstallSettings& settings, IoHooks io);
    // Stops the clock and cancels every pending request.
    ~CaptureDevice();
    CaptureDevice(const CaptureDevice&) = delete;
    CaptureDevice& operator=(const CaptureDevice&) = delete;

    // IRP_MJ_DEVICE_CONTROL: completes the request before it returns, or marks it pending
    // and answers STATUS_PENDING.
    NTSTATUS DeviceControl(IRP* irp);
    // IRP_MJ_CLEANUP: cancels every pending request of the handle; finalises the stream
    // when the handle owns it.
    void Cleanup(FILE_OBJECT* file);
    // CancelIo reached a pending request: it is taken off its queue and completed as
    // cancelled.
    void CancelRequest(IRP* irp);

    // Test control.
    void GetState(ZELCAP_STATE* state);
    // paced: with the manual clock, a period also passes whenever a capture is pending.
    void SetManualClock(bool manual, bool paced = false);
    uint32_t Tick(uint32_t periods);
    uint32_t LogCount();
    bool GetLogEntry(uint32_t index, ZELCAP_LOG_ENTRY* entry, void* input, uint32_t capacity);
    void ClearLog();
    void SetFault(uint32_t code, uint32_t action, int32_t status, uint32_t count);
    void ClearFaults();
    void SetRequestLog(bool on);
    void SetFaultAt(uint32_t skip, uint32_t action, int32_t status);
    void ForgetPictures();

private:
    // The device's lock, held briefly by the clock and by every request: sleeping on it
    // and being woken would stall a stream for tens of microseconds.
    using DeviceLock = platform::SpinningMutex;
    using Lock = std::unique_lock<DeviceLock>;
    struct Fault {
        uint32_t action = ZELCAP_FAULT_NONE;
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        uint32_t remaining = 0;  // 0 = until cleared
    };
    struct LogRecord {
        ZELCAP_LOG_ENTRY entry;
        std::vector<uint8_t> input;
    };
    // What a frame is made from, taken under the lock and rendered without it.
    struct FrameJob {
        uint32_t width = 0, height = 0, code = 0;
        uint32_t connector = 0, standard = 0;
        ZELCAP_CONFIG_DISPLAY display{};
        std::shared_ptr<const std::vector<uint8_t>> table;
        uint64_t tableId = 0;
        uint64_t frameNumber = 0;
        uint32_t timeMs = 0;
    };
    using Completions = std::vector<IRP*>;

    NTSTATUS Handle(Lock& lock, IRP* irp, bool completeAtOnce, Completions& done);
    NTSTATUS ConfigFormat(const IRP* irp);
    NTSTATUS ConfigSource(const IRP* irp);
    NTSTATUS ConfigDisplay(const IRP* irp);
    NTSTATUS SetOverlayRect(const IRP* irp);
    NTSTATUS SetOverlayOffset(const IRP* irp);
    NTSTATUS SetAllocMem(const IRP* irp);
    NTSTATUS StreamInit(IRP* irp);
    NTSTATUS AddBuffer(IRP* irp, bool completeAtOnce);
    NTSTATUS CapToSysbuf(IRP* irp, bool completeAtOnce);
    NTSTATUS PartialCapture(IRP* irp);
    NTSTATUS WaitError(IRP* irp, bool completeAtOnce);

    NTSTATUS Pend(IRP* irp, std::deque<IRP*>& queue);
    // Takes a pending request from a queue for completion by the device; false when a
    // cancellation has it already.
    bool Disarm(IRP* irp);
    void LogLocked(const IRP* irp);
    Fault TakeFaultLocked(uint32_t code);
    // Waits until no frame is being delivered outside the lock.
    void WaitForFrameLocked(Lock& lock);
    void CancelCapturesLocked(Completions& done);
    void CancelFileLocked(std::deque<IRP*>& queue, FILE_OBJECT* file, Completions& done);
    void FinaliseStreamLocked(Lock& lock, Completions& done);
    void Complete(const Completions& irps);

    uint32_t EffectiveIntervalLocked() const;
    uint64_t StreamTimeUsLocked() const;
    FrameJob MakeFrameJobLocked();
    static uint32_t RenderInto(pixfmt::Renderer& renderer, const FrameJob& job, uint8_t* dst, uint32_t length);
    static std::vector<uint8_t> RenderWhole(pixfmt::Renderer& renderer, const FrameJob& job);
    static void FinishCapture(IRP* irp, uint32_t bytes, uint32_t timeMs);

    // One clock period on the driver's thread; called with the lock held, drops it while
    // it renders and completes.
    void ClockPeriod(Lock& lock);
    void ReportSkipsLocked(Lock& lock);  // answers a waiting WAIT_ERROR with the skips unreported
    void ClockThread();
    // A paced clock without a capture: lets go of the lock for a moment and watches for
    // one to be queued; the caller looks at the state again.
    void WatchForCaptureLocked(Lock& lock);
    // The overlay (overlay_feed.cpp); with the lock held.
    static constexpr uint32_t kOverlayWidth = 320, kOverlayHeight = 240;
    bool OverlayLiveLocked() const;
    void OverlayChangedLocked();
    void OverlayFrameLocked(uint64_t frameNumber);

    const HardwareInfo hardware_;
    const InstallSettings settings_;
    const IoHooks io_;
    // The table 8-bit frames take without one of their own, made at the first such frame.
    std::shared_ptr<const std::vector<uint8_t>> greyTable_;
    const std::shared_ptr<const std::vector<uint8_t>>& GreyTableLocked();

    DeviceLock mutex_;
    std::condition_variable_any clockWake_;  // state changes, tick requests, shutdown
    std::condition_variable_any changed_;    // frame delivered, ticks done
    std::mutex tickMutex_;                   // one Tick at a time

    // Switches and records.
    bool captureOn_ = false;
    bool overlayOn_ = false;
    ZELCAP_CONFIG_FORMAT format_{sizeof(ZELCAP_CONFIG_FORMAT), 320, 240, 1, 0, 0};  // power-on format
    std::shared_ptr<const std::vector<uint8_t>> table_;  // copy of the caller's table
    // Names the table's contents for the renderers' caches: a new id whenever a
    // CONFIG_FORMAT brings a table that differs from the current one (1 = the grey table).
    uint64_t tableId_ = 0;
    uint64_t lastTableId_ = 1;
    ZELCAP_CONFIG_SOURCE source_{sizeof(ZELCAP_CONFIG_SOURCE), 0, 1};
    ZELCAP_CONFIG_DISPLAY display_{sizeof(ZELCAP_CONFIG_DISPLAY), 128, 64, 64, 0, 0, 0};  // neutral
    ZELCAP_OVERLAY_REGION overlay_{};
    ZELCAP_RECT overlayOffset_{};
    bool allocMemReceived_ = false;
    ZELCAP_ALLOC_MEM allocMem_{};

    // Stream.
    uint32_t streamState_ = ZELCAP_STREAM_NONE;
    FILE_OBJECT* streamOwner_ = nullptr;
    uint32_t frameInterval_ = 0;
    uint64_t streamUs_ = 0;  // stream time banked while not running (and in manual mode)
    std::chrono::steady_clock::time_point runStart_{};
    std::chrono::steady_clock::time_point nextTick_{};
    uint64_t frameNumber_ = 0;
    uint64_t framesProduced_ = 0, framesCaptured_ = 0, framesSkipped_ = 0;
    uint32_t skipsUnreported_ = 0;

    // Pending requests, oldest first.
    std::deque<IRP*> captures_;
    std::deque<IRP*> sysbufCaptures_;
    std::deque<IRP*> errorWaits_;
    std::deque<IRP*> held_;
    std::deque<IRP*> stuck_;  // ZELCAP_FAULT_STUCK: ended only by CancelIo or the handle's close
    bool delivering_ = false;

    // System buffer.
    bool sysbufFull_ = false;
    std::vector<uint8_t> sysbuf_;
    uint32_t sysbufTimeMs_ = 0;

    // Clock.
    bool manualClock_ = false;
    bool pacedClock_ = false;
    uint32_t ticksRequested_ = 0;
    uint32_t ticksDone_ = 0;
    uint32_t ticksProduced_ = 0;
    bool quit_ = false;
    // A capture was queued for the paced clock: the request that queued it wakes the
    // clock once it has let go of the lock, so that the clock does not wake only to wait
    // for the lock. The count moves with every capture queued; a paced clock with none
    // to fill watches it for a moment before it sleeps.
    bool wakeClock_ = false;
    std::atomic<uint32_t> capturesQueued_{0};

    // Renderers (each keeps the static parts of recent pictures): one for the clock
    // thread, one for frames made at once under the lock (ZELCAP_FAULT_COMPLETE).
    pixfmt::Renderer clockRenderer_;
    pixfmt::Renderer immediateRenderer_;
    pixfmt::Renderer overlayRenderer_;
    uint64_t overlayFrameNumber_ = 0;

    // Test control.
    bool logOn_ = false;
    std::deque<LogRecord> log_;
    std::map<uint32_t, Fault> faults_;
    Fault faultAt_;            // action NONE when unset
    uint32_t faultAtSkip_ = 0;  // requests to let pass before faultAt_

    std::thread clock_;  // last: starts after everything above exists
};

}  // namespace zelcap
