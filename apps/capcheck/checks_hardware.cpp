// Checks that need the simulated capture unit's test control: a manual frame clock
// (frames exactly when the checker says), and kernel faults (a capture request
// refused or completed at once, a refused stream, a refused reset and finalisation,
// frames skipped for want of a buffer). They run only when the driver under test
// drives that hardware.
#include <thread>

#include "checks.h"
#include "platform/machine.h"
#include "stream_audit.h"

namespace capcheck {

namespace {

// Status given to SetFault with ZELCAP_FAULT_FAIL, so the refused kernel request reports this
// failure code.
constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001u);
// Frame interval given to the stream. ManualClock divides it by 1000 to get milliseconds, so 40000
// gives 40 ms a frame and 80 ms after two periods.
constexpr DWORD kInterval = 40000;  // microseconds: 40 ms a frame

// Leaves the unit as the run found it: real-time clock, no faults.
struct HardwareScope {
    // The unit's test control. It must stay valid for the scope's whole life, because the
    // destructor uses it again.
    const ZELCAP_TEST_CONTROL* control;
    // Clears faults before choosing the clock, so faults that an earlier check left cannot reach
    // this one.
    explicit HardwareScope(const ZELCAP_TEST_CONTROL* c, bool manual) : control(c) {
        control->ClearFaults();
        control->SetManualClock(manual ? 1 : 0);
    }
    // Runs on every return path, early returns after a refused init included. The next check
    // therefore starts with the real-time clock and no faults.
    ~HardwareScope() {
        control->ClearFaults();
        control->SetManualClock(0);
    }
};

// Reads the unit's state through the test control into a record that starts out zeroed.
ZELCAP_STATE State(const ZELCAP_TEST_CONTROL* control) {
    ZELCAP_STATE state{};
    control->GetState(&state);
    return state;
}

// Waits until an MM_DRVM_CLOSE is among the client's events or patience runs out, and answers
// which happened. The callers here ignore the answer and use the wait only to let the close arrive
// before auditing.
bool WaitForClose(StreamClient& client, milliseconds patience) {
    return client.WaitUntil(
        [](const std::vector<Event>& events) {
            for (const Event& e : events)
                if (e.message == MM_DRVM_CLOSE) return true;
            return false;
        },
        patience);
}

// Opens the in channel, inits a stream and adds `count` buffers.
struct Session {
    std::unique_ptr<Channel> in;
    // Default member initialisers run before the constructor body, so the client exists even when
    // the in channel fails to open.
    StreamClient& client = NewClient();
    // Records every buffer the driver accepted. Problems measures the callbacks against this
    // record.
    StreamAudit audit;
    DWORD bytes = 0;
    // Stays -1 when the channel does not open. Every caller compares init with DV_ERR_OK before
    // using `in`, which is then null.
    LRESULT init = -1;
    Session(Context& c, int count, DWORD interval = kInterval) {
        in = OpenIn(c);
        if (!in) return;
        bytes = FrameBytes(*in);
        VIDEO_STREAM_INIT_PARMS parms = client.Parms(*in, interval);
        init = in->Send(DVM_STREAM_INIT, &parms, sizeof parms);
        // Buffers are added only after a successful init. A refused init leaves the session with
        // no buffers.
        for (int i = 0; i < count && init == DV_ERR_OK; ++i) Add();
    }
    // Adds one new buffer of the frame size. The audit learns of it only when DVM_STREAM_ADDBUFFER
    // answers DV_ERR_OK, so a refused add is never expected back. `in` is used unchecked, so a
    // successful init must come first.
    Buffer* Add() {
        Buffer* b = NewBuffer(bytes);
        if (in->Send(DVM_STREAM_ADDBUFFER, &b->header, sizeof(VIDEOHDR)) == DV_ERR_OK) audit.Added(b);
        return b;
    }
    // Once, in order, with VHDR_DONE, and every buffer back.
    std::vector<std::string> Problems(uint64_t captured = 0) {
        Findings f;
        // Judge gets an empty label, so the findings carry no run prefix.
        audit.Judge(client.Data(), captured, f, "");
        std::vector<std::string> problems;
        for (const auto& [id, list] : f)
            for (const auto& p : list) problems.push_back(id.substr(id.find('.') + 1) + p);
        // Lists the accepted buffers that never came back in a data callback.
        const auto lost = audit.Outstanding(client.Data());
        if (!lost.empty()) problems.push_back("buffer " + BufferList(lost) + " never came back");
        return problems;
    }
};

void ManualClock(Context& c) {
    HardwareScope scope(c.hardware, true);
    Session s(c, 3);
    if (s.init != DV_ERR_OK) {
        c.report.Fail("hw.manual-clock", "the stream runs on the manual clock", "DVM_STREAM_INIT answered " + ErrorName(s.init));
        return;
    }
    s.in->Send(DVM_STREAM_START);
    // A buffer back after this pause came without a tick. The check below counts it in `before`.
    std::this_thread::sleep_for(c.quiet);
    const size_t before = s.client.Data().size();
    // Sends two periods with three buffers queued, so exactly two should be filled. The third is
    // expected back only at fini.
    c.hardware->Tick(2);
    s.client.WaitForData(2, c.patience);
    std::this_thread::sleep_for(c.quiet);
    const auto data = s.client.Data();
    c.report.Check("hw.one-frame-per-period", "no buffer comes back before a frame; two clock periods fill exactly two",
                   before == 0 && data.size() == 2,
                   std::to_string(before) + " before the first period, " + std::to_string(data.size()) + " after two");
    if (data.size() >= 2) {
        // Difference in ms. The check accepts 39 to 41 around the 40 ms interval; frames at 1000
        // and 1040 give 40.
        const long step = long(data[1].timeCaptured) - long(data[0].timeCaptured);
        c.report.Check("hw.timestamps", "dwTimeCaptured of consecutive frames differs by the frame interval (40 ms)",
                       step >= 39 && step <= 41,
                       "frames at " + std::to_string(data[0].timeCaptured) + " and " + std::to_string(data[1].timeCaptured) + " ms");
    }
    // Sequence of the last callback before fini, or 0 when nothing came back. It is given to the
    // audit as the end of capture, as Cycle does with its run end.
    const uint64_t captured = s.client.Events().empty() ? 0 : s.client.Events().back().sequence;
    MMTIME position{};
    const LRESULT answer = s.in->Send(DVM_STREAM_GETPOSITION, &position, sizeof position);
    // 2 * 40000 / 1000 = 80 ms. The check accepts 79 to 81 ms, and wType must be TIME_MS.
    const DWORD expected = 2 * kInterval / 1000;
    c.report.Check("hw.position", "DVM_STREAM_GETPOSITION after two periods tells 80 ms",
                   answer == DV_ERR_OK && position.wType == TIME_MS && position.u.ms + 1 >= expected &&
                       position.u.ms <= expected + 1,
                   "answered " + ErrorName(answer) + ", " + std::to_string(position.u.ms) + " ms");
    // The third buffer, never filled, has to come back through fini. Problems then checks that
    // every buffer came back once and in order.
    s.in->Send(DVM_STREAM_FINI);
    WaitForClose(s.client, c.patience);
    const auto problems = s.Problems(captured);
    c.report.Check("hw.manual-clock", "on the manual clock every buffer comes back once, in order, with a frame or by fini",
                   problems.empty(), Join(problems));
}

void SkippedFrames(Context& c) {
    HardwareScope scope(c.hardware, true);
    // A single buffer, so most of the four ticks find no buffer. The expected count comes from the
    // unit's own counter, not from arithmetic here.
    Session s(c, 1);
    if (s.init != DV_ERR_OK) return;
    s.in->Send(DVM_STREAM_START);
    // The unit counts skipped frames since power-on.
    const uint64_t before = State(c.hardware).framesSkipped;
    c.hardware->Tick(4);
    // Skips the unit counted during the four ticks. The driver's total must match this number
    // exactly.
    const uint64_t skipped = State(c.hardware).framesSkipped - before;
    DWORD total = 0, lastError = 0;
    const auto deadline = Clock::now() + c.patience / 2;
    // Polls the driver's error query until its summed count reaches the unit's or half the
    // patience has passed, sleeping 20 ms between tries. Each answer's count is added to the
    // total, so each query is treated as reporting only skips not reported before.
    while (total < skipped && Clock::now() < deadline) {
        DWORD error = 0, count = 0;
        s.in->Send(DVM_STREAM_GETERROR, &error, &count);
        total += count;
        // Only a query that reported skips sets lastError, so a later answer of 0 cannot hide
        // DV_ERR_NO_BUFFERS.
        if (count) lastError = error;
        if (total < skipped) std::this_thread::sleep_for(milliseconds(20));
    }
    s.in->Send(DVM_STREAM_FINI);
    // The skipped > 0 term keeps the check from passing when the unit skipped nothing.
    c.report.Check("hw.skipped-frames",
                   "frames that found no buffer are counted by DVM_STREAM_GETERROR, with DV_ERR_NO_BUFFERS",
                   skipped > 0 && total == skipped && lastError == DV_ERR_NO_BUFFERS,
                   "the unit skipped " + std::to_string(skipped) + " frames, the driver counted " + std::to_string(total) +
                       " (error " + ErrorName(lastError) + ")");
}

void CaptureRefused(Context& c) {
    HardwareScope scope(c.hardware, true);
    // Every kernel add-buffer request fails with kStatusUnsuccessful. The manual clock still lets
    // the unit produce frames on Tick.
    c.hardware->SetFault(ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_FAULT_FAIL, kStatusUnsuccessful, 0);
    Session s(c, 3);
    if (s.init != DV_ERR_OK) return;
    s.in->Send(DVM_STREAM_START);
    // Three periods for three buffers. The wait lasts only a quarter of the patience, because with
    // capture refused no frame may ever come.
    c.hardware->Tick(3);
    s.client.WaitForData(1, c.patience / 4);
    size_t frames = 0;
    // Counts returns whose dwBytesUsed is above 0; an empty return is not a frame.
    for (const Event& e : s.client.Data()) frames += e.bytesUsed > 0;
    s.in->Send(DVM_STREAM_FINI);
    WaitForClose(s.client, c.patience);
    const auto problems = s.Problems();
    c.report.Check("hw.capture-refused",
                   "when the kernel refuses capture requests, every buffer still comes back once, in order, by fini",
                   problems.empty(), Join(problems));
    // No frames is only a warning. The hard requirement is the check above, that every buffer
    // still comes back once and in order.
    if (frames == 0)
        c.report.Warn("hw.capture-refused-frames", "when the kernel refuses capture requests, frames still arrive",
                      "no buffer came back with a frame");
    else
        c.report.Pass("hw.capture-refused-frames", "when the kernel refuses capture requests, frames still arrive");
}

void CaptureAtOnce(Context& c) {
    HardwareScope scope(c.hardware, false);
    // Uses the real-time clock, because captures completing at once need no ticks. Every kernel
    // add-buffer request is completed immediately.
    c.hardware->SetFault(ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_FAULT_COMPLETE, 0, 0);
    Session s(c, 3);
    if (s.init != DV_ERR_OK) return;
    s.in->Send(DVM_STREAM_START);
    // Waits for the first three returns, then adds six more buffers, for nine returns in all.
    s.client.WaitForData(3, c.patience);
    for (int i = 0; i < 6; ++i) s.Add();
    s.client.WaitForData(9, c.patience);
    const uint64_t captured = s.client.Events().empty() ? 0 : s.client.Events().back().sequence;
    // Stop, reset and fini are all sent, and each must answer DV_ERR_OK, though nothing should be
    // left queued by now.
    const LRESULT stop = s.in->Send(DVM_STREAM_STOP);
    const LRESULT reset = s.in->Send(DVM_STREAM_RESET);
    const LRESULT fini = s.in->Send(DVM_STREAM_FINI);
    WaitForClose(s.client, c.patience);
    auto problems = s.Problems(captured);
    if (stop != DV_ERR_OK || reset != DV_ERR_OK || fini != DV_ERR_OK)
        problems.push_back("stop, reset, fini answered " + ErrorName(stop) + ", " + ErrorName(reset) + ", " + ErrorName(fini));
    c.report.Check("hw.capture-at-once",
                   "when the kernel completes every capture at once, the buffers come back once, in order, with frames, "
                   "and stop, reset and fini answer 0",
                   problems.empty(), Join(problems));
}

void InitRefused(Context& c) {
    HardwareScope scope(c.hardware, true);
    // Only the kernel's stream-init request is refused.
    c.hardware->SetFault(ZELCAP_IOCTL_STREAM_INIT, ZELCAP_FAULT_FAIL, kStatusUnsuccessful, 1);
    auto in = OpenIn(c);
    if (!in) return;
    const DWORD bytes = FrameBytes(*in);
    StreamClient& client = NewClient();
    // A client that adds its first buffer as soon as the stream opens.
    Buffer* early = NewBuffer(bytes);
    LRESULT earlyAnswer = -1;
    Channel* channel = in.get();
    // During init the hook adds a buffer as soon as MM_DRVM_OPEN arrives, as an eager client
    // might. The lambda holds earlyAnswer by reference, so it is removed before the function
    // returns.
    client.SetHook([&earlyAnswer, early, channel](UINT message, VIDEOHDR*) {
        if (message == MM_DRVM_OPEN) earlyAnswer = channel->Send(DVM_STREAM_ADDBUFFER, &early->header, sizeof(VIDEOHDR));
    });
    VIDEO_STREAM_INIT_PARMS parms = client.Parms(*in, kInterval);
    const LRESULT init = in->Send(DVM_STREAM_INIT, &parms, sizeof parms);
    // Removed right after init, so no later callback reaches the captured locals.
    client.SetHook(nullptr);
    std::this_thread::sleep_for(c.quiet);
    bool earlyBack = false;
    // Records whether the early buffer came back in a data callback after the refused init.
    for (const Event& e : client.Data()) earlyBack |= e.header == &early->header;

    StreamClient& next = NewClient();
    VIDEO_STREAM_INIT_PARMS nextParms = next.Parms(*in, kInterval);
    // A new client inits again on the same channel. Success shows the refused init left no stream
    // behind.
    const LRESULT again = in->Send(DVM_STREAM_INIT, &nextParms, sizeof nextParms);
    // Fini is sent only for a stream that exists. Otherwise fini is -1, which fails the check.
    const LRESULT fini = again == DV_ERR_OK ? in->Send(DVM_STREAM_FINI) : LRESULT(-1);
    c.report.Check("hw.init-refused", "a stream the kernel refuses is refused, and leaves no stream behind",
                   init != DV_ERR_OK && again == DV_ERR_OK && fini == DV_ERR_OK,
                   "the refused init answered " + ErrorName(init) + ", the next init " + ErrorName(again));
    // This passes trivially when the init was not refused; hw.init-refused then fails instead.
    // Otherwise the early add must be refused, or its buffer must come back.
    c.report.Check("hw.init-refused-add",
                   "a buffer added from MM_DRVM_OPEN of a refused stream is refused, or comes back",
                   init == DV_ERR_OK || earlyAnswer != DV_ERR_OK || earlyBack,
                   "the add answered " + ErrorName(earlyAnswer) + " and the buffer never came back");
}

// fini with the kernel refusing its reset and finalisation (`refuseReset`), or its
// finalisation only.
void FiniRefused(Context& c, bool refuseReset) {
    // Faults are set only after start, so init and start succeed and only the end of the stream
    // meets them.
    HardwareScope scope(c.hardware, true);
    Session s(c, 2);
    if (s.init != DV_ERR_OK) return;
    s.in->Send(DVM_STREAM_START);
    if (refuseReset) c.hardware->SetFault(ZELCAP_IOCTL_STREAM_RESET, ZELCAP_FAULT_FAIL, kStatusUnsuccessful, 1);
    c.hardware->SetFault(ZELCAP_IOCTL_STREAM_FINI, ZELCAP_FAULT_FAIL, kStatusUnsuccessful, 1);
    const LRESULT fini = s.in->Send(DVM_STREAM_FINI);
    // Waits for the close only when fini claimed success, and only for a quarter of the patience.
    if (fini == DV_ERR_OK) WaitForClose(s.client, c.patience / 4);
    // State and lost buffers are read while the faults are still set. The faults are then cleared,
    // so the sends that follow reach a working kernel.
    const ZELCAP_STATE state = State(c.hardware);
    const auto lost = s.audit.Outstanding(s.client.Data());
    c.hardware->ClearFaults();
    if (refuseReset) {
        std::string reason;
        // A failing fini passes. A fini that answered DV_ERR_OK passes only with no buffer
        // outstanding and no capture request held by the kernel.
        if (fini == DV_ERR_OK && (!lost.empty() || state.pendingCaptures > 0))
            reason = "fini answered DV_ERR_OK while buffer " + BufferList(lost) + " had not come back and the kernel held " +
                     std::to_string(state.pendingCaptures) + " capture requests";
        c.report.Check("hw.fini-refused",
                       "when the kernel refuses reset and finalisation, fini never answers 0 while the kernel holds a "
                       "client buffer",
                       reason.empty(), reason);
    } else {
        // Whatever fini answered, the channel must be able to stream again.
        if (fini != DV_ERR_OK) s.in->Send(DVM_STREAM_FINI);
        // A new client inits again. On success the stream is finished at once, so the channel is
        // left without a stream.
        StreamClient& next = NewClient();
        VIDEO_STREAM_INIT_PARMS parms = next.Parms(*s.in, kInterval);
        const LRESULT again = s.in->Send(DVM_STREAM_INIT, &parms, sizeof parms);
        if (again == DV_ERR_OK) s.in->Send(DVM_STREAM_FINI);
        c.report.Check("hw.fini-refused-reinit",
                       "after the kernel refused a finalisation, the channel streams again",
                       again == DV_ERR_OK,
                       "fini answered " + ErrorName(fini) + ", and the next DVM_STREAM_INIT " + ErrorName(again));
    }
}

void FrameRefused(Context& c) {
    // Both the add-buffer and the capture-to-system-buffer kernel requests fail, so the single
    // frame has no kernel path left to succeed.
    HardwareScope scope(c.hardware, false);
    c.hardware->SetFault(ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_FAULT_FAIL, kStatusUnsuccessful, 0);
    c.hardware->SetFault(ZELCAP_IOCTL_CAP_TO_SYSBUF, ZELCAP_FAULT_FAIL, kStatusUnsuccessful, 0);
    auto in = OpenIn(c);
    if (!in) return;
    Buffer* b = NewBuffer(FrameBytes(*in));
    const LRESULT answer = in->Send(DVM_FRAME, &b->header, sizeof(VIDEOHDR));
    // The header must not carry VHDR_DONE, because that flag would report a frame that never
    // arrived.
    c.report.Check("hw.frame-refused", "DVM_FRAME that the kernel cannot serve is refused, without VHDR_DONE",
                   answer != DV_ERR_OK && !(b->header.dwFlags & VHDR_DONE),
                   "answered " + ErrorName(answer) + " with flags " + Hex(b->header.dwFlags));
}

}  // namespace

// Answers the test control only if the zelcap module exports it with the expected version and this
// driver's stream reaches that unit; otherwise it answers null. `note` is written on every path,
// so it must not be null.
const ZELCAP_TEST_CONTROL* FindHardwareControl(Context& c, std::string* note) {
    platform::BootMachine();
    auto proc = reinterpret_cast<ZELCAP_TEST_CONTROL_PROC>(
        platform::KernelModuleSymbol(u"zelcap", ZELCAP_TEST_CONTROL_SYMBOL));
    const ZELCAP_TEST_CONTROL* control = proc ? proc() : nullptr;
    // A missing export, or a control of another version, counts as no simulated unit.
    if (!control || control->version != ZELCAP_TEST_CONTROL_VERSION) {
        *note = "not present (the driver runs on other hardware)";
        return nullptr;
    }
    // Present; but is it the hardware this driver drives? Its stream must reach it.
    auto in = Channel::Open(c.target, VIDEO_IN);
    if (!in) {
        *note = "present, but the in channel does not open";
        return nullptr;
    }
    StreamClient& client = NewClient();
    VIDEO_STREAM_INIT_PARMS parms = client.Parms(*in);
    // The unit must be idle before init and busy during it. A stream already present before init
    // is not this driver's. A stream that never appears means the driver streams elsewhere.
    const uint32_t before = State(control).streamState;
    const LRESULT init = in->Send(DVM_STREAM_INIT, &parms, sizeof parms);
    const uint32_t during = State(control).streamState;
    // The probe stream is finished only if it was created, so the channel is left as it was found.
    if (init == DV_ERR_OK) in->Send(DVM_STREAM_FINI);
    if (before != ZELCAP_STREAM_NONE || during == ZELCAP_STREAM_NONE) {
        *note = "present, but the driver's stream does not reach it (another driver)";
        return nullptr;
    }
    *note = "present: the simulated capture unit (manual clock, kernel faults)";
    return control;
}

void CheckHardware(Context& c) {
    c.report.Area("With the simulated hardware's test control (in)");
    // Without the control, each hw check is reported as skipped by its id, so the report lists the
    // same checks either way.
    if (!c.hardware) {
        for (const char* id : {"hw.manual-clock", "hw.skipped-frames", "hw.capture-refused", "hw.capture-at-once",
                               "hw.init-refused", "hw.fini-refused", "hw.fini-refused-reinit", "hw.frame-refused"})
            c.report.Skip(id, "needs the simulated hardware's test control", "the driver does not run on it");
        return;
    }
    // Each check below opens its own HardwareScope, so none relies on the clock or faults that an
    // earlier one set.
    ManualClock(c);
    SkippedFrames(c);
    CaptureRefused(c);
    CaptureAtOnce(c);
    InitRefused(c);
    FiniRefused(c, true);
    FiniRefused(c, false);
    FrameRefused(c);
}

}  // namespace capcheck
