// Single frames and the whole stream life cycle on the in channel, and the misuse a
// careless application commits. Frames come at the driver's own pace here (the test
// control only stops the clock where a check must see no frame, when the driver runs on
// the simulated unit); waits only bound a hang, nothing is timed.
#include <memory>
#include <mutex>
#include <thread>

#include "checks.h"
#include "stream_audit.h"

namespace capcheck {

namespace {

// Pairs a check id with the text the report shows for it.
struct CheckText {
    const char* id;
    const char* text;
};

// The stream invariants, reported once for every cycle run.
const CheckText kInvariants[] = {
    {"stream.init", "DVM_STREAM_INIT answers 0 and calls back MM_DRVM_OPEN once, before any other callback"},
    {"stream.add", "DVM_STREAM_ADDBUFFER of a good header answers 0, before and after start"},
    {"stream.no-capture-before-start", "no buffer comes back before DVM_STREAM_START"},
    {"stream.start", "DVM_STREAM_START answers 0 and buffers come back"},
    {"stream.once", "every buffer comes back exactly once"},
    {"stream.order", "buffers come back in the order they were added"},
    {"stream.done-flag", "every buffer comes back with VHDR_DONE"},
    {"stream.bytes-used", "dwBytesUsed fits the buffer, and a captured buffer holds bytes"},
    {"stream.timestamps", "dwTimeCaptured never runs backwards"},
    {"stream.overrun", "nothing is written past a buffer's dwBufferLength"},
    {"stream.position", "DVM_STREAM_GETPOSITION answers 0 with a time (TIME_MS) not before the last frame; a "
                        "record of the wrong size is refused"},
    {"stream.error", "DVM_STREAM_GETERROR answers 0 with an error value that agrees with the skip count, and 0 "
                     "with no places for the values"},
    {"stream.stop", "DVM_STREAM_STOP answers 0 and no buffer comes back while stopped"},
    {"stream.reset-returns-all", "DVM_STREAM_RESET answers 0 and returns every buffer it holds"},
    {"stream.fini-close", "DVM_STREAM_FINI answers 0, then MM_DRVM_CLOSE comes once, after the last buffer"},
    {"stream.nothing-after-close", "nothing comes back after MM_DRVM_CLOSE"},
    {"stream.second-fini", "a second DVM_STREAM_FINI is refused"},
};

// Reports every invariant once, whether or not a run found a problem. An id missing from the
// findings, or with an empty list, passes; otherwise its problems are joined into the detail.
// `runs` is appended to the text, e.g. 'every buffer comes back exactly once (1, 2, 3 and 6
// buffers)'.
void ReportFindings(Report& r, const Findings& findings, const std::string& runs) {
    for (const CheckText& check : kInvariants) {
        auto it = findings.find(check.id);
        const std::string what = std::string(check.text) + " (" + runs + ")";
        r.Check(check.id, what, it == findings.end() || it->second.empty(),
                it == findings.end() ? std::string() : Join(it->second));
    }
}

// True when some data callback has a sequence strictly above `sequence`. Other callbacks, such as
// MM_DRVM_CLOSE, do not count.
bool ReturnedAfter(const std::vector<Event>& events, uint64_t sequence) {
    for (const Event& e : events)
        if (e.message == MM_DRVM_DATA && e.sequence > sequence) return true;
    return false;
}

// Sequence of the newest callback, or 0 before any callback. ReturnedAfter with 0 therefore
// catches every data callback.
uint64_t LastSequence(StreamClient& client) {
    const auto events = client.Events();
    return events.empty() ? 0 : events.back().sequence;
}

// One whole life cycle with `count` buffers: init, add, start, a few rounds of frames
// (each returned buffer added again), position and error, stop, reset, fini. Each step
// is a member; the problems go to the findings under the step's check.
class Cycle {
public:
    // The label reads '1 buffer' or 'N buffers' and prefixes every problem of this run. Members
    // are initialised in declaration order, which matches this list. client_ is taken from
    // NewClient for this cycle alone.
    Cycle(Context& c, Channel& in, DWORD frameBytes, int count, Findings& f)
        : c_(c), in_(in), bytes_(frameBytes), count_(count), f_(f),
          label_(std::to_string(count) + (count == 1 ? " buffer" : " buffers")), client_(NewClient()) {}

    // A refused init ends the run with only its own problem recorded. OpenFirst runs after Start,
    // when there are callbacks to look at. runEnd is taken before stop, so the audit can tell
    // returns of the running stream from those of stop, reset and fini. The outstanding check
    // after fini runs only when the reset returned everything; otherwise Reset has already named
    // the lost buffers.
    void Run() {
        if (!Init()) return;
        AddBeforeStart();
        Start();
        OpenFirst();
        PositionAndError();
        const uint64_t runEnd = LastSequence(client_);
        StopAndAdd();
        const bool allBack = Reset();
        Fini();
        audit_.Judge(client_.Data(), runEnd, f_, label_);
        if (allBack) {
            const auto lost = audit_.Outstanding(client_.Data());
            if (!lost.empty()) Problem("stream.reset-returns-all", "buffer " + BufferList(lost) + " never came back");
        }
    }

private:
    // Adds the problem under its check id in the shared findings, prefixed by the run label, e.g.
    // '3 buffers: answered ...'.
    void Problem(const char* id, const std::string& text) { f_[id].push_back(label_ + ": " + text); }

    // `when` follows the buffer number directly, so ' added while stopped' reads 'buffer #7 added
    // while stopped answered ...'. Only accepted buffers enter the audit.
    void Add(const char* when) {
        Buffer* b = NewBuffer(bytes_);
        const LRESULT added = in_.Send(DVM_STREAM_ADDBUFFER, &b->header, sizeof(VIDEOHDR));
        if (added != DV_ERR_OK) Problem("stream.add", "buffer #" + std::to_string(b->number) + when + " answered " + ErrorName(added));
        else audit_.Added(b);
    }

    bool Init() {
        VIDEO_STREAM_INIT_PARMS parms = client_.Parms(in_);
        const LRESULT init = in_.Send(DVM_STREAM_INIT, &parms, sizeof parms);
        if (init != DV_ERR_OK) {
            Problem("stream.init", "answered " + ErrorName(init));
            return false;
        }
        // Waits for the first callback of any kind, then counts MM_DRVM_OPEN. A wrong count is
        // recorded, but the run goes on so the later steps are still judged.
        client_.WaitUntil([](const std::vector<Event>& e) { return !e.empty(); }, c_.patience);
        if (client_.Count(MM_DRVM_OPEN) != 1)
            Problem("stream.init", "MM_DRVM_OPEN came " + std::to_string(client_.Count(MM_DRVM_OPEN)) + " times");
        return true;
    }

    // MM_DRVM_OPEN is the stream's first callback: nothing comes before it.
    void OpenFirst() {
        // Looks only at the first callback. An empty list is not a problem here, because Start
        // already reports buffers that never came.
        const auto events = client_.Events();
        if (!events.empty() && events.front().message != MM_DRVM_OPEN)
            Problem("stream.init", "the first callback was " + std::to_string(events.front().message) + ", not MM_DRVM_OPEN");
    }

    void AddBeforeStart() {
        // Adds count_ buffers, then sleeps for quiet so a driver that captures before start has
        // time to show it.
        for (int i = 0; i < count_; ++i) Add("");
        std::this_thread::sleep_for(c_.quiet);
        if (!client_.Data().empty())
            Problem("stream.no-capture-before-start", std::to_string(client_.Data().size()) + " came back");
    }

    // Start, then rounds of frames: each returned buffer goes in again while more are wanted.
    void Start() {
        const LRESULT start = in_.Send(DVM_STREAM_START);
        if (start != DV_ERR_OK) {
            Problem("stream.start", "answered " + ErrorName(start));
            return;
        }
        // Number of returns to see before stopping: with 3 buffers, 2*3+2 = 8. Re-adds stop once
        // readded + count reaches wanted, so with 3 buffers 5 are re-added and 8 returns in all
        // can come.
        const size_t wanted = 2 * size_t(count_) + 2;
        size_t seen = 0;  // returns looked at (a buffer may be back before START has answered)
        size_t readded = 0;
        while (seen < wanted) {
            // Waits for one more return each round, bounded by patience. A timeout ends the step
            // and reports how many came.
            if (!client_.WaitForData(seen + 1, c_.patience)) {
                Problem("stream.start", std::to_string(seen) + " of " + std::to_string(wanted) +
                                            " buffers came back within " + std::to_string(c_.patience.count()) + " ms");
                return;
            }
            const auto data = client_.Data();
            for (; seen < data.size(); ++seen) {
                // Enough buffers are already in flight for the wanted total, so later returns are
                // only counted.
                if (readded + size_t(count_) >= wanted) continue;
                Buffer* b = nullptr;
                // Finds the client's buffer behind the returned header among the recorded adds. A
                // header this cycle did not add is passed over.
                for (Buffer* a : audit_.adds())
                    if (&a->header == data[seen].header) b = a;
                if (!b) continue;
                // The buffer is rearmed before it goes in again. A successful re-add is recorded
                // with the audit as a new add.
                Rearm(b);
                const LRESULT again = in_.Send(DVM_STREAM_ADDBUFFER, &b->header, sizeof(VIDEOHDR));
                if (again != DV_ERR_OK)
                    Problem("stream.add", "buffer #" + std::to_string(b->number) + " added again answered " + ErrorName(again));
                else
                    audit_.Added(b);
                // Counted even when the re-add is refused, so a refusal does not raise the number
                // of re-adds that follow.
                ++readded;
            }
        }
    }

    void PositionAndError() {
        MMTIME position{};
        const LRESULT answer = in_.Send(DVM_STREAM_GETPOSITION, &position, sizeof position);
        DWORD lastFrame = 0;
        // The newest dwTimeCaptured among the returns; the reported position must not be earlier.
        for (const Event& e : client_.Data()) lastFrame = std::max(lastFrame, e.timeCaptured);
        if (answer != DV_ERR_OK) Problem("stream.position", "answered " + ErrorName(answer));
        else if (position.wType != TIME_MS) Problem("stream.position", "wType " + std::to_string(position.wType));
        else if (position.u.ms < lastFrame)
            Problem("stream.position", std::to_string(position.u.ms) + " ms, before the last frame at " +
                                           std::to_string(lastFrame) + " ms");
        // A size of 4 is smaller than an MMTIME record, so the driver must refuse it.
        MMTIME small{};
        const LRESULT wrongSize = in_.Send(DVM_STREAM_GETPOSITION, &small, 4);
        if (wrongSize == DV_ERR_OK) Problem("stream.position", "a 4-byte record answered DV_ERR_OK");

        DWORD error = 0xFFFF, skipped = 0xFFFF;
        const LRESULT got = in_.Send(DVM_STREAM_GETERROR, &error, &skipped);
        // An error of DV_ERR_OK must come with 0 skipped frames, and any other error with a
        // non-zero count. Error DV_ERR_OK with 2 skipped fails, and so does DV_ERR_NO_BUFFERS with
        // 0.
        if (got != DV_ERR_OK) Problem("stream.error", "answered " + ErrorName(got));
        else if ((skipped == 0) != (error == DV_ERR_OK))
            Problem("stream.error", "error " + ErrorName(error) + " with " + std::to_string(skipped) + " skipped frames");
        // Either place may be left out.
        const LRESULT none = in_.Send(DVM_STREAM_GETERROR, 0, 0);
        if (none != DV_ERR_OK) Problem("stream.error", "with no places for the values answered " + ErrorName(none));
    }

    // Stop: nothing comes back while stopped; buffers added meanwhile wait for the reset.
    void StopAndAdd() {
        const LRESULT stop = in_.Send(DVM_STREAM_STOP);
        // Taken after stop answers. A data callback with a later sequence is a return while
        // stopped.
        const uint64_t stopped = LastSequence(client_);
        if (stop != DV_ERR_OK) Problem("stream.stop", "answered " + ErrorName(stop));
        // Two buffers are added while stopped. They must stay queued until the reset hands them
        // back.
        for (int i = 0; i < 2; ++i) Add(" added while stopped");
        std::this_thread::sleep_for(c_.quiet);
        if (ReturnedAfter(client_.Events(), stopped)) Problem("stream.stop", "a buffer came back while stopped");
    }

    // Answers whether every buffer came back.
    bool Reset() {
        const LRESULT reset = in_.Send(DVM_STREAM_RESET);
        if (reset != DV_ERR_OK) Problem("stream.reset-returns-all", "answered " + ErrorName(reset));
        // Waits up to four quiet periods until every accepted buffer, the two added while stopped
        // included, has a data callback. The events are filtered to MM_DRVM_DATA because
        // Outstanding is given data callbacks only.
        const bool allBack = client_.WaitUntil(
            [&](const std::vector<Event>& events) {
                std::vector<Event> data;
                for (const Event& e : events)
                    if (e.message == MM_DRVM_DATA) data.push_back(e);
                return audit_.Outstanding(data).empty();
            },
            c_.quiet * 4);
        if (!allBack)
            Problem("stream.reset-returns-all", "buffer " + BufferList(audit_.Outstanding(client_.Data())) +
                                                    " did not come back after the reset");
        return allBack;
    }

    // Fini: MM_DRVM_CLOSE once, nothing after it, and a second fini refused.
    void Fini() {
        const LRESULT fini = in_.Send(DVM_STREAM_FINI);
        // Waits for the close, bounded by patience. Fini must then have answered DV_ERR_OK, and
        // MM_DRVM_CLOSE must have come exactly once.
        client_.WaitUntil(
            [](const std::vector<Event>& e) {
                for (const Event& x : e)
                    if (x.message == MM_DRVM_CLOSE) return true;
                return false;
            },
            c_.patience);
        const size_t closes = client_.Count(MM_DRVM_CLOSE);
        if (fini != DV_ERR_OK || closes != 1)
            Problem("stream.fini-close", "answered " + ErrorName(fini) + ", MM_DRVM_CLOSE came " + std::to_string(closes) + " times");
        // A quiet pause lets a late callback arrive before the events are scanned.
        std::this_thread::sleep_for(c_.quiet);
        bool afterClose = false, closed = false;
        // Any callback after the first MM_DRVM_CLOSE sets afterClose, a second close included.
        for (const Event& e : client_.Events()) {
            if (closed) afterClose = true;
            if (e.message == MM_DRVM_CLOSE) closed = true;
        }
        if (afterClose) Problem("stream.nothing-after-close", "a callback came after MM_DRVM_CLOSE");
        // The stream is gone after the first fini, so a second fini must not answer DV_ERR_OK.
        const LRESULT second = in_.Send(DVM_STREAM_FINI);
        if (second == DV_ERR_OK) Problem("stream.second-fini", "answered DV_ERR_OK");
    }

    // c_ and f_ belong to the caller and must outlive the cycle. Each Cycle in CheckStream is a
    // temporary that runs once.
    Context& c_;
    Channel& in_;
    DWORD bytes_;
    int count_;
    Findings& f_;
    std::string label_;
    StreamClient& client_;
    // Records each accepted add in order, re-adds included. Judge and Outstanding measure the
    // callbacks against this record.
    StreamAudit audit_;
};

// A buffer given back is the client's again: the driver must not write into it after
// the callback, not even with the next frames. The client writes a pattern of its own
// into every buffer (and notes its header) as it comes back, adds none again, lets the
// following frames come, ends the stream, and then finds every pattern as it wrote it.
void ReturnedUntouched(Context& c, Channel& in, DWORD frameBytes) {
    const std::string what = "a returned buffer is the client's: a pattern the client writes into it after the return "
                             "survives the next frames and the end of the stream";
    // One per buffer added: the buffer, a copy of its header as the data callback saw it, and
    // whether the pattern has been written.
    struct Mark {
        Buffer* buffer;
        VIDEOHDR header;  // as it came back
        bool written = false;
    };
    struct Marks {
        std::mutex mutex;
        std::vector<Mark> marks;
    };
    // Held by shared_ptr and copied into the hook, so the marks live as long as the hook does,
    // whichever thread calls it.
    auto marks = std::make_shared<Marks>();
    // Byte i of the pattern is (i*31 + 7) cut to 8 bits: i = 0 gives 7, i = 1 gives 38, and i = 9
    // gives 286 - 256 = 30.
    auto pattern = [](size_t i) { return static_cast<uint8_t>(i * 31 + 7); };
    StreamClient& client = NewClient();
    // On the driver's callback thread, at once: the driver's later writes are what is looked for.
    client.SetHook([marks, pattern](UINT message, VIDEOHDR* header) {
        // Only data callbacks with a header matter. The mutex guards the marks against the pushes
        // on the check's own thread.
        if (message != MM_DRVM_DATA || !header) return;
        std::lock_guard lock(marks->mutex);
        for (Mark& m : marks->marks) {
            // Writes only at a buffer's first return. No buffer is added again, so a later
            // callback for it would be a second return.
            if (&m.buffer->header != header || m.written) continue;
            // Fills the whole dwBufferLength, not just dwBytesUsed, so a write anywhere in the
            // buffer shows.
            for (size_t i = 0; i < header->dwBufferLength; ++i) m.buffer->data->data()[i] = pattern(i);
            m.header = *header;
            m.written = true;
        }
    });
    VIDEO_STREAM_INIT_PARMS parms = client.Parms(in);
    const LRESULT init = in.Send(DVM_STREAM_INIT, &parms, sizeof parms);
    if (init != DV_ERR_OK) {
        // On a refused init the hook is removed before returning, as it is after the stream ends.
        client.SetHook(nullptr);
        c.report.Fail("stream.returned-untouched", what, "DVM_STREAM_INIT answered " + ErrorName(init));
        return;
    }
    constexpr int kBuffers = 4;
    // Each mark is pushed, under the lock, before its buffer is added. A return that comes as soon
    // as the add is sent still finds its mark.
    for (int i = 0; i < kBuffers; ++i) {
        Buffer* b = NewBuffer(frameBytes);
        {
            std::lock_guard lock(marks->mutex);
            marks->marks.push_back({b, {}, false});
        }
        in.Send(DVM_STREAM_ADDBUFFER, &b->header, sizeof(VIDEOHDR));
    }
    in.Send(DVM_STREAM_START);
    // Every buffer back with a frame: the first ones were given back before the last
    // were filled.
    const bool allBack = client.WaitForData(kBuffers, c.patience);
    // Lets further frames come after the returns, so a write into a returned buffer has its chance
    // to happen.
    std::this_thread::sleep_for(c.quiet);
    in.Send(DVM_STREAM_STOP);
    in.Send(DVM_STREAM_RESET);
    in.Send(DVM_STREAM_FINI);
    // Waits until MM_DRVM_CLOSE is the last callback, then pauses for quiet, before the hook is
    // removed.
    client.WaitUntil([](const std::vector<Event>& e) { return !e.empty() && e.back().message == MM_DRVM_CLOSE; },
                     c.patience);
    std::this_thread::sleep_for(c.quiet);
    client.SetHook(nullptr);

    std::vector<std::string> problems;
    // A shortfall in returns is reported on its own. Buffers that did come back are still compared
    // below.
    if (!allBack) problems.push_back(std::to_string(client.Data().size()) + " of " + std::to_string(kBuffers) + " buffers came back");
    std::lock_guard lock(marks->mutex);
    for (const Mark& m : marks->marks) {
        // A buffer that never came back has no pattern to compare and is skipped.
        if (!m.written) continue;
        const std::string name = "buffer #" + std::to_string(m.buffer->number);
        size_t changed = 0;
        // Counts the bytes that differ from the pattern across the whole buffer length.
        for (size_t i = 0; i < m.buffer->header.dwBufferLength; ++i) changed += m.buffer->data->data()[i] != pattern(i);
        if (changed) problems.push_back(name + ": " + std::to_string(changed) + " bytes changed after it came back");
        const VIDEOHDR& h = m.buffer->header;
        // The header fields the callback saw must be unchanged after the stream ended.
        if (h.lpData != m.header.lpData || h.dwBufferLength != m.header.dwBufferLength ||
            h.dwBytesUsed != m.header.dwBytesUsed || h.dwFlags != m.header.dwFlags ||
            h.dwTimeCaptured != m.header.dwTimeCaptured)
            problems.push_back(name + ": its header changed after it came back");
        // Besides the pattern, the buffer must show no write past its end.
        if (m.buffer->data->Overrun()) problems.push_back(name + ": written past its end");
    }
    c.report.Check("stream.returned-untouched", what, problems.empty(), Join(problems));
}

// The frame clock for a check that must see no frame: the simulated unit's manual clock
// when the driver runs on it (frames come only when Tick says), else real time.
struct QuietClock {
    const ZELCAP_TEST_CONTROL* hardware;
    milliseconds quiet;
    // With the unit present, faults are cleared and the manual clock is turned on, so frames come
    // only through Let. The destructor turns the real-time clock back on.
    QuietClock(Context& c) : hardware(c.hardware), quiet(c.quiet) {
        if (hardware) {
            hardware->ClearFaults();
            hardware->SetManualClock(1);
        }
    }
    ~QuietClock() {
        if (hardware) hardware->SetManualClock(0);
    }
    // Time for `frames` frames to come, if the driver were to capture them.
    void Let(uint32_t frames) {
        // With the unit, ticks `frames` periods; without it, only real time passes. Either way the
        // same quiet pause follows, so callbacks can land.
        if (hardware) hardware->Tick(frames);
        std::this_thread::sleep_for(quiet);
    }
};

// A reset stops the stream: buffers added after it wait for the next start.
void ResetStops(Context& c, Channel& in, DWORD frameBytes) {
    const std::string what =
        "after DVM_STREAM_RESET of a running stream no buffer comes back until the next DVM_STREAM_START, "
        "and then they do";
    // Declared first, so the manual clock stays on until the function returns, after fini.
    QuietClock clock(c);
    StreamClient& client = NewClient();
    StreamAudit audit;
    VIDEO_STREAM_INIT_PARMS parms = client.Parms(in);
    const LRESULT init = in.Send(DVM_STREAM_INIT, &parms, sizeof parms);
    if (init != DV_ERR_OK) {
        c.report.Fail("stream.reset-stops", what, "DVM_STREAM_INIT answered " + ErrorName(init));
        return;
    }
    // Adds a new buffer. Only accepted buffers enter the audit, and the reset wait below relies on
    // that.
    auto add = [&] {
        Buffer* b = NewBuffer(frameBytes);
        if (in.Send(DVM_STREAM_ADDBUFFER, &b->header, sizeof(VIDEOHDR)) == DV_ERR_OK) audit.Added(b);
    };
    for (int i = 0; i < 3; ++i) add();
    in.Send(DVM_STREAM_START);
    std::vector<std::string> problems;
    // Lets up to ten periods pass one at a time, until the started stream returns a buffer.
    for (int i = 0; i < 10 && client.Data().empty(); ++i) clock.Let(1);
    if (client.Data().empty()) problems.push_back("the running stream gave no buffer back before the reset");
    const LRESULT reset = in.Send(DVM_STREAM_RESET);
    if (reset != DV_ERR_OK) problems.push_back("the reset answered " + ErrorName(reset));
    // Gives the reset up to four quiet periods to hand back every buffer still held.
    client.WaitUntil(
        [&](const std::vector<Event>& events) {
            std::vector<Event> data;
            for (const Event& e : events)
                if (e.message == MM_DRVM_DATA) data.push_back(e);
            return audit.Outstanding(data).empty();
        },
        c.quiet * 4);
    // Callbacks up to here belong to the reset. A later data callback came from a buffer added
    // after it.
    const uint64_t afterReset = LastSequence(client);
    for (int i = 0; i < 2; ++i) add();
    // Three periods, more than the two queued buffers need, so a driver still running would return
    // one.
    clock.Let(3);
    if (ReturnedAfter(client.Events(), afterReset)) problems.push_back("a buffer added after the reset came back before start");
    in.Send(DVM_STREAM_START);
    // The data count before the second start. Any growth shows that the stream resumed.
    const size_t before = client.Data().size();
    bool resumed = false;
    for (int i = 0; i < 10 && !resumed; ++i) {
        clock.Let(1);
        resumed = client.Data().size() > before;
    }
    // Reported only when nothing else failed.
    if (!resumed && problems.empty()) problems.push_back("no buffer came back after the next start");
    in.Send(DVM_STREAM_FINI);
    c.report.Check("stream.reset-stops", what, problems.empty(), Join(problems));
}

// Closing the in channel ends its stream as DVM_STREAM_FINI would: every buffer back,
// then MM_DRVM_CLOSE, then nothing; and the next open streams again.
void CloseEndsStream(Context& c, DWORD frameBytes) {
    const std::string what = "closing the in channel with a stream initialised ends it: every buffer comes back, then "
                             "MM_DRVM_CLOSE once, then nothing; the channel opens and streams again";
    // Opens a channel of its own. CheckStream releases its in channel before calling this.
    auto in = OpenIn(c);
    if (!in) {
        c.report.Skip("stream.close-ends", what, "the in channel does not open");
        return;
    }
    StreamClient& client = NewClient();
    StreamAudit audit;
    VIDEO_STREAM_INIT_PARMS parms = client.Parms(*in);
    const LRESULT init = in->Send(DVM_STREAM_INIT, &parms, sizeof parms);
    if (init != DV_ERR_OK) {
        c.report.Fail("stream.close-ends", what, "DVM_STREAM_INIT answered " + ErrorName(init));
        return;
    }
    for (int i = 0; i < 3; ++i) {
        Buffer* b = NewBuffer(frameBytes);
        if (in->Send(DVM_STREAM_ADDBUFFER, &b->header, sizeof(VIDEOHDR)) == DV_ERR_OK) audit.Added(b);
    }
    in->Send(DVM_STREAM_START);
    // Waits for one return, so the close meets a stream that is already running.
    client.WaitForData(1, c.patience);
    // Closes the channel while the stream is still initialised, with no fini sent.
    const LRESULT closed = in->Close();
    // The stream ends within the close: a short wait covers a callback thread's last steps.
    client.WaitUntil([](const std::vector<Event>& e) { return !e.empty() && e.back().message == MM_DRVM_CLOSE; },
                     c.quiet * 4);
    std::this_thread::sleep_for(c.quiet);
    std::vector<std::string> problems;
    // A close that answers 0 is counted as a problem.
    if (closed == 0) problems.push_back("CloseDriver answered 0");
    const auto events = client.Events();
    const size_t closes = client.Count(MM_DRVM_CLOSE);
    // With exactly one close the event list is not empty, and that close must be the last event.
    if (closes != 1) problems.push_back("MM_DRVM_CLOSE came " + std::to_string(closes) + " times");
    else if (events.back().message != MM_DRVM_CLOSE) problems.push_back("a callback came after MM_DRVM_CLOSE");
    const auto lost = audit.Outstanding(client.Data());
    if (!lost.empty()) problems.push_back("buffer " + BufferList(lost) + " never came back");
    Findings f;
    // Judged with capture end 0 and the label 'close'. Only its once and done-flag findings join
    // the problems.
    audit.Judge(client.Data(), 0, f, "close");
    for (const char* id : {"stream.once", "stream.done-flag"})
        problems.insert(problems.end(), f[id].begin(), f[id].end());
    // Reopens the channel and starts a new stream on it, to show the close left the driver able to
    // stream. The new stream is finished at once.
    auto again = OpenIn(c);
    StreamClient& next = NewClient();
    // Without a reopened channel the parms stay zeroed and reinit is -1, so nothing is sent
    // through a null channel.
    VIDEO_STREAM_INIT_PARMS nextParms = again ? next.Parms(*again) : VIDEO_STREAM_INIT_PARMS{};
    const LRESULT reinit = again ? again->Send(DVM_STREAM_INIT, &nextParms, sizeof nextParms) : LRESULT(-1);
    if (reinit == DV_ERR_OK) again->Send(DVM_STREAM_FINI);
    if (!again) problems.push_back("the in channel does not open again");
    else if (reinit != DV_ERR_OK) problems.push_back("a new stream on the reopened channel answered " + ErrorName(reinit));
    c.report.Check("stream.close-ends", what, problems.empty(), Join(problems));
}

}  // namespace

void CheckFrame(Context& c) {
    Report& r = c.report;
    r.Area("Single frame (in)");
    auto in = OpenIn(c);
    if (!in) {
        r.Skip("frame", "DVM_FRAME", "the in channel does not open");
        return;
    }
    const DWORD bytes = FrameBytes(*in);
    std::vector<std::string> problems;
    // Three frames, each into a new buffer of the frame size. Only the first failing condition is
    // reported for each frame, but overrun is checked for every frame.
    for (int i = 0; i < 3; ++i) {
        Buffer* b = NewBuffer(bytes);
        const LRESULT answer = in->Send(DVM_FRAME, &b->header, sizeof(VIDEOHDR));
        if (answer != DV_ERR_OK) problems.push_back("answered " + ErrorName(answer));
        else if (!(b->header.dwFlags & VHDR_DONE)) problems.push_back("no VHDR_DONE (flags " + Hex(b->header.dwFlags) + ")");
        else if (b->header.dwBytesUsed == 0 || b->header.dwBytesUsed > bytes)
            problems.push_back("dwBytesUsed " + std::to_string(b->header.dwBytesUsed) + " of " + std::to_string(bytes));
        if (b->data->Overrun()) problems.push_back("wrote past the buffer");
    }
    r.Check("frame.capture", "DVM_FRAME three times answers 0 each time, with VHDR_DONE and a byte count that fits",
            problems.empty(), Join(problems));

    // A 100-byte buffer: the driver may refuse it or fill at most 100 bytes, and must never write
    // past it.
    Buffer* small = NewBuffer(100);
    const LRESULT answer = in->Send(DVM_FRAME, &small->header, sizeof(VIDEOHDR));
    r.Check("frame.small-buffer", "DVM_FRAME into a 100-byte buffer fills at most 100 bytes, or is refused",
            small->data->Overrun() == 0 && (answer != DV_ERR_OK || small->header.dwBytesUsed <= 100),
            "answered " + ErrorName(answer) + ", dwBytesUsed " + std::to_string(small->header.dwBytesUsed) +
                (small->data->Overrun() ? ", wrote past the buffer" : ""));

    // Sends a null header pointer.
    const LRESULT null = in->Send(DVM_FRAME, 0, sizeof(VIDEOHDR));
    // A zeroed header: lpData is null while the length claims a full frame.
    VIDEOHDR noData{};
    noData.dwBufferLength = bytes;
    const LRESULT nodata = in->Send(DVM_FRAME, &noData, sizeof noData);
    Buffer* empty = NewBuffer(bytes);
    // A real buffer whose length is set to 0. It must stay unwritten.
    empty->header.dwBufferLength = 0;
    const LRESULT zero = in->Send(DVM_FRAME, &empty->header, sizeof(VIDEOHDR));
    r.Check("frame.bad-header", "DVM_FRAME without a header, without data or with a length of 0 is refused",
            null != DV_ERR_OK && nodata != DV_ERR_OK && zero != DV_ERR_OK && empty->data->Written() == 0,
            "answered " + ErrorName(null) + " without a header, " + ErrorName(nodata) + " without data, " +
                ErrorName(zero) + " with length 0");
}

void CheckStream(Context& c) {
    Report& r = c.report;
    r.Area("Stream life cycle (in)");
    auto in = OpenIn(c);
    if (!in) {
        r.Skip("stream", "the stream messages", "the in channel does not open");
        return;
    }
    const DWORD bytes = FrameBytes(*in);

    {
        // One buffer for the add probe. It is used again for the prepare-header probe below.
        Buffer* b = NewBuffer(bytes);
        MMTIME position{};
        std::vector<std::string> problems;
        // With no stream initialised, each of these messages must be refused. Add and position get
        // real parameters, so only the missing stream can cause the refusal.
        for (UINT message : {DVM_STREAM_ADDBUFFER, DVM_STREAM_START, DVM_STREAM_STOP, DVM_STREAM_RESET, DVM_STREAM_FINI,
                             DVM_STREAM_GETPOSITION}) {
            LPARAM p1 = 0, p2 = 0;
            if (message == DVM_STREAM_ADDBUFFER) p1 = reinterpret_cast<LPARAM>(&b->header), p2 = sizeof(VIDEOHDR);
            if (message == DVM_STREAM_GETPOSITION) p1 = reinterpret_cast<LPARAM>(&position), p2 = sizeof position;
            const LRESULT answer = in->Send(message, p1, p2);
            if (answer == DV_ERR_OK) problems.push_back(MessageName(message) + " answered DV_ERR_OK");
        }
        // Both places start at 0xFFFF, so the query must actually write 0 and 0.
        DWORD error = 0xFFFF, skipped = 0xFFFF;
        const LRESULT answer = in->Send(DVM_STREAM_GETERROR, &error, &skipped);
        if (answer != DV_ERR_OK || error != 0 || skipped != 0)
            problems.push_back("DVM_STREAM_GETERROR answered " + ErrorName(answer) + ", error " + std::to_string(error) +
                               ", skipped " + std::to_string(skipped));
        r.Check("stream.without-init",
                "without a stream, add, start, stop, reset, fini and position are refused; the error query answers 0, 0",
                problems.empty(), Join(problems));
        const LRESULT null = in->Send(DVM_STREAM_INIT, 0, sizeof(VIDEO_STREAM_INIT_PARMS));
        r.Check("stream.init-null", "DVM_STREAM_INIT without a record is refused", null != DV_ERR_OK,
                "answered " + ErrorName(null));
        // An init that was wrongly accepted is finished, so the cycles below start without a
        // stream.
        if (null == DV_ERR_OK) in->Send(DVM_STREAM_FINI);

        // A driver that does not prepare headers says so, and the multimedia layer does it.
        std::vector<std::string> prepare;
        for (UINT message : {DVM_STREAM_PREPAREHEADER, DVM_STREAM_UNPREPAREHEADER}) {
            const LRESULT answer = in->Send(message, &b->header, sizeof(VIDEOHDR));
            if (answer != DV_ERR_OK && answer != DV_ERR_NOTSUPPORTED)
                prepare.push_back(MessageName(message) + " answered " + ErrorName(answer));
        }
        // The prepare messages must neither write into the buffer's data nor write past it.
        if (b->data->Written() || b->data->Overrun()) prepare.push_back("the buffer's data changed");
        r.Check("stream.prepare-header",
                "DVM_STREAM_PREPAREHEADER and DVM_STREAM_UNPREPAREHEADER answer 0 or DV_ERR_NOTSUPPORTED and leave "
                "the data alone",
                prepare.empty(), Join(prepare));
    }

    Findings findings;
    // Four cycles on the same channel, with 1, 2, 3 and 6 buffers. Each starts with init and ends
    // with fini. Their problems collect in one findings map, reported once for all runs.
    for (int count : {1, 2, 3, 6}) Cycle(c, *in, bytes, count, findings).Run();
    ReportFindings(r, findings, "1, 2, 3 and 6 buffers");
    ReturnedUntouched(c, *in, bytes);
    ResetStops(c, *in, bytes);

    {
        StreamClient& first = NewClient();
        StreamClient& second = NewClient();
        VIDEO_STREAM_INIT_PARMS parms = first.Parms(*in);
        const LRESULT init = in->Send(DVM_STREAM_INIT, &parms, sizeof parms);
        VIDEO_STREAM_INIT_PARMS other = second.Parms(*in);
        // The second init is tried only when the first succeeded; otherwise again is -1.
        const LRESULT again = init == DV_ERR_OK ? in->Send(DVM_STREAM_INIT, &other, sizeof other) : LRESULT(-1);
        r.Check("stream.second-init", "a second DVM_STREAM_INIT while a stream exists is refused",
                init == DV_ERR_OK && again != DV_ERR_OK,
                init != DV_ERR_OK ? "the first answered " + ErrorName(init) : "answered " + ErrorName(again));
        Buffer* b = NewBuffer(bytes);
        // The add and start go to whichever stream the driver holds. The first client must see the
        // buffer, and the second must see nothing.
        in->Send(DVM_STREAM_ADDBUFFER, &b->header, sizeof(VIDEOHDR));
        in->Send(DVM_STREAM_START);
        const bool back = first.WaitForData(1, c.patience);
        in->Send(DVM_STREAM_FINI);
        // If the second init was accepted, a second fini ends whatever it may have set up.
        if (again == DV_ERR_OK) in->Send(DVM_STREAM_FINI);
        r.Check("stream.second-init-keeps-first", "after a second DVM_STREAM_INIT the first client still gets its buffers",
                back && second.Data().empty(),
                back ? "the second client got buffers" : "no buffer came back to the first client");
    }

    // Runs a stream with three buffers and ends it with fini, either before start (`run` false) or
    // after a first return. Every buffer must come back once with VHDR_DONE, and MM_DRVM_CLOSE
    // must be the last callback.
    auto finiReturns = [&](const char* id, const char* text, bool run) {
        StreamClient& client = NewClient();
        StreamAudit audit;
        VIDEO_STREAM_INIT_PARMS parms = client.Parms(*in);
        in->Send(DVM_STREAM_INIT, &parms, sizeof parms);
        for (int i = 0; i < 3; ++i) {
            Buffer* b = NewBuffer(bytes);
            if (in->Send(DVM_STREAM_ADDBUFFER, &b->header, sizeof(VIDEOHDR)) == DV_ERR_OK) audit.Added(b);
        }
        if (run) {
            in->Send(DVM_STREAM_START);
            client.WaitForData(1, c.patience);
        }
        const LRESULT fini = in->Send(DVM_STREAM_FINI);
        // Waits for MM_DRVM_CLOSE as the last callback, then pauses for quiet, so a callback after
        // it is caught.
        client.WaitUntil([](const std::vector<Event>& e) { return !e.empty() && e.back().message == MM_DRVM_CLOSE; },
                         c.patience);
        std::this_thread::sleep_for(c.quiet);
        Findings f;
        audit.Judge(client.Data(), 0, f, "fini");
        const auto events = client.Events();
        const auto lost = audit.Outstanding(client.Data());
        std::vector<std::string> problems;
        if (fini != DV_ERR_OK) problems.push_back("answered " + ErrorName(fini));
        if (!lost.empty()) problems.push_back("buffer " + BufferList(lost) + " never came back");
        for (const auto& [check, list] : f)
            if (check == "stream.once" || check == "stream.done-flag") problems.insert(problems.end(), list.begin(), list.end());
        if (events.empty() || events.back().message != MM_DRVM_CLOSE)
            problems.push_back("MM_DRVM_CLOSE is not the last callback");
        r.Check(id, text, problems.empty(), Join(problems));
    };
    finiReturns("stream.fini-returns-queued",
                "DVM_STREAM_FINI before start returns the 3 buffers added, with VHDR_DONE, before MM_DRVM_CLOSE", false);
    finiReturns("stream.fini-while-running",
                "DVM_STREAM_FINI while running returns every buffer still held, once, before MM_DRVM_CLOSE", true);

    // External in and out channels are checked only when offered and when they open. For these
    // channels init and fini switch the channel on and off.
    for (DWORD flags : {VIDEO_EXTERNALIN, VIDEO_EXTERNALOUT}) {
        if (!c.offered.count(flags)) continue;
        auto ch = Channel::Open(c.target, flags);
        if (!ch) continue;
        StreamClient& client = NewClient();
        VIDEO_STREAM_INIT_PARMS parms = client.Parms(*ch);
        const LRESULT init = ch->Send(DVM_STREAM_INIT, &parms, sizeof parms);
        // A refused init needs no fini, so fini counts as DV_ERR_OK and only the init answer
        // decides.
        const LRESULT fini = init == DV_ERR_OK ? ch->Send(DVM_STREAM_FINI) : DV_ERR_OK;
        r.Check(At("stream.switch", *ch),
                "DVM_STREAM_INIT and DVM_STREAM_FINI (the channel on and off) answer 0, or init answers DV_ERR_NOTSUPPORTED",
                (init == DV_ERR_OK || init == DV_ERR_NOTSUPPORTED) && fini == DV_ERR_OK,
                "init answered " + ErrorName(init) + ", fini " + ErrorName(fini));
    }

    // Releases the in channel, so CloseEndsStream opens the channel itself.
    in.reset();
    CloseEndsStream(c, bytes);
}

void CheckMisuse(Context& c) {
    Report& r = c.report;
    r.Area("Misuse by the application (in)");
    auto in = OpenIn(c);
    if (!in) {
        r.Skip("misuse", "misuse", "the in channel does not open");
        return;
    }
    const DWORD bytes = FrameBytes(*in);

    {
        // A single frame asked for while the stream runs must not stop the stream.
        StreamClient& client = NewClient();
        StreamAudit audit;
        VIDEO_STREAM_INIT_PARMS parms = client.Parms(*in);
        in->Send(DVM_STREAM_INIT, &parms, sizeof parms);
        for (int i = 0; i < 3; ++i) {
            Buffer* b = NewBuffer(bytes);
            if (in->Send(DVM_STREAM_ADDBUFFER, &b->header, sizeof(VIDEOHDR)) == DV_ERR_OK) audit.Added(b);
        }
        in->Send(DVM_STREAM_START);
        // The stream is running and has returned one buffer when DVM_FRAME is sent.
        client.WaitForData(1, c.patience);
        Buffer* single = NewBuffer(bytes);
        const LRESULT frame = in->Send(DVM_FRAME, &single->header, sizeof(VIDEOHDR));
        // Feed the stream again and watch it deliver.
        for (int i = 0; i < 3; ++i) {
            Buffer* b = NewBuffer(bytes);
            if (in->Send(DVM_STREAM_ADDBUFFER, &b->header, sizeof(VIDEOHDR)) == DV_ERR_OK) audit.Added(b);
        }
        // Four returns: the one seen before DVM_FRAME and one for each of the three new buffers.
        // The message reports got - 1 of those three.
        const bool delivers = client.WaitForData(4, c.patience / 2);
        const size_t got = client.Data().size();
        in->Send(DVM_STREAM_FINI);
        // A stream that stops delivering fails, whatever DVM_FRAME answered. A DVM_FRAME that
        // answered DV_ERR_OK must also have set VHDR_DONE.
        std::string reason;
        if (!delivers)
            reason = "DVM_FRAME answered " + ErrorName(frame) + ", and then the stream delivered " +
                     std::to_string(got > 0 ? got - 1 : 0) + " of 3 more buffers";
        else if (frame == DV_ERR_OK && !(single->header.dwFlags & VHDR_DONE))
            reason = "DVM_FRAME answered DV_ERR_OK without a frame";
        r.Check("misuse.frame-during-stream",
                "DVM_FRAME while a stream runs is refused or gives a frame, and the stream keeps delivering", reason.empty(),
                reason);
    }

    {
        // Headers with no data, or a length of 0, are refused; buffers behind them are filled.
        StreamClient& client = NewClient();
        VIDEO_STREAM_INIT_PARMS parms = client.Parms(*in);
        in->Send(DVM_STREAM_INIT, &parms, sizeof parms);
        // noData keeps its length but loses its data pointer; zero keeps its data but gets length
        // 0.
        Buffer* noData = NewBuffer(bytes);
        noData->header.lpData = nullptr;
        Buffer* zero = NewBuffer(bytes);
        zero->header.dwBufferLength = 0;
        const LRESULT a = in->Send(DVM_STREAM_ADDBUFFER, &noData->header, sizeof(VIDEOHDR));
        const LRESULT b = in->Send(DVM_STREAM_ADDBUFFER, &zero->header, sizeof(VIDEOHDR));
        Buffer* good = NewBuffer(bytes);
        // The good buffer goes in after the two bad ones, to show that refused headers do not
        // block the queue.
        in->Send(DVM_STREAM_ADDBUFFER, &good->header, sizeof(VIDEOHDR));
        in->Send(DVM_STREAM_START);
        // Waits up to half the patience for any callback carrying the good buffer's header.
        const bool filled = client.WaitUntil(
            [&](const std::vector<Event>& events) {
                for (const Event& e : events)
                    if (e.header == &good->header) return true;
                return false;
            },
            c.patience / 2);
        in->Send(DVM_STREAM_FINI);
        std::vector<std::string> problems;
        if (a == DV_ERR_OK) problems.push_back("a header without data was accepted");
        if (b == DV_ERR_OK) problems.push_back("a header of length 0 was accepted");
        if (!filled) problems.push_back("the good buffer behind them never came back");
        r.Check("misuse.empty-header",
                "DVM_STREAM_ADDBUFFER of a header without data or of length 0 is refused, and buffers behind it are filled",
                problems.empty(), Join(problems));
    }

    {
        // The same header twice. Last, since a driver that takes it may link its queue
        // into a ring that no reset or close ever leaves.
        StreamClient& client = NewClient();
        StreamAudit audit;
        VIDEO_STREAM_INIT_PARMS parms = client.Parms(*in);
        in->Send(DVM_STREAM_INIT, &parms, sizeof parms);
        Buffer* once = NewBuffer(bytes);
        in->Send(DVM_STREAM_ADDBUFFER, &once->header, sizeof(VIDEOHDR));
        // Recorded with the audit whatever the first add answered.
        audit.Added(once);
        const LRESULT again = in->Send(DVM_STREAM_ADDBUFFER, &once->header, sizeof(VIDEOHDR));
        const std::string what = "the same header added twice is refused the second time, and comes back once";
        // An accepted duplicate may leave the queue looping. The channel is therefore abandoned
        // instead of reset or closed, the context is marked damaged, and the function returns.
        if (again == DV_ERR_OK) {
            r.Fail("misuse.duplicate-add", what,
                   "the second add answered DV_ERR_OK; the channel is left as it is (a reset could loop for ever)");
            in->Abandon();
            c.damaged = true;
            return;
        }
        in->Send(DVM_STREAM_START);
        client.WaitForData(1, c.patience);
        in->Send(DVM_STREAM_FINI);
        // A quiet pause after fini, so a second return of the header is seen before judging.
        std::this_thread::sleep_for(c.quiet);
        Findings f;
        audit.Judge(client.Data(), 0, f, "duplicate");
        const auto lost = audit.Outstanding(client.Data());
        // Passes only when the header came back exactly once and is not left outstanding.
        r.Check("misuse.duplicate-add", what, f["stream.once"].empty() && lost.empty(),
                lost.empty() ? Join(f["stream.once"]) : "the header never came back");
    }
}

}  // namespace capcheck
