// Single frames and the whole stream life cycle on the in channel, and the misuse a
// careless application commits. Frames come at the driver's own pace here (no test
// control needed); waits only bound a hang, nothing is timed.
#include <thread>

#include "checks.h"
#include "stream_audit.h"

namespace capcheck {

namespace {

struct CheckText {
    const char* id;
    const char* text;
};

// The stream invariants, reported once for every cycle run.
const CheckText kInvariants[] = {
    {"stream.init", "DVM_STREAM_INIT answers 0 and calls back MM_DRVM_OPEN once"},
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
    {"stream.error", "DVM_STREAM_GETERROR answers 0 with an error value that agrees with the skip count"},
    {"stream.stop", "DVM_STREAM_STOP answers 0 and no buffer comes back while stopped"},
    {"stream.reset-returns-all", "DVM_STREAM_RESET answers 0 and returns every buffer it holds"},
    {"stream.fini-close", "DVM_STREAM_FINI answers 0, then MM_DRVM_CLOSE comes once, after the last buffer"},
    {"stream.nothing-after-close", "nothing comes back after MM_DRVM_CLOSE"},
    {"stream.second-fini", "a second DVM_STREAM_FINI is refused"},
};

void ReportFindings(Report& r, const Findings& findings, const std::string& runs) {
    for (const CheckText& check : kInvariants) {
        auto it = findings.find(check.id);
        const std::string what = std::string(check.text) + " (" + runs + ")";
        r.Check(check.id, what, it == findings.end() || it->second.empty(),
                it == findings.end() ? std::string() : Join(it->second));
    }
}

bool ReturnedAfter(const std::vector<Event>& events, uint64_t sequence) {
    for (const Event& e : events)
        if (e.message == MM_DRVM_DATA && e.sequence > sequence) return true;
    return false;
}

uint64_t LastSequence(StreamClient& client) {
    const auto events = client.Events();
    return events.empty() ? 0 : events.back().sequence;
}

// One whole life cycle with `count` buffers: init, add, start, a few rounds of frames
// (each returned buffer added again), position and error, stop, reset, fini.
void Cycle(Context& c, Channel& in, DWORD frameBytes, int count, Findings& f) {
    const std::string label = std::to_string(count) + (count == 1 ? " buffer" : " buffers");
    auto problem = [&](const char* id, const std::string& text) { f[id].push_back(label + ": " + text); };
    StreamClient& client = NewClient();
    StreamAudit audit;
    VIDEO_STREAM_INIT_PARMS parms = client.Parms(in);
    const LRESULT init = in.Send(DVM_STREAM_INIT, &parms, sizeof parms);
    if (init != DV_ERR_OK) {
        problem("stream.init", "answered " + ErrorName(init));
        return;
    }
    client.WaitUntil([](const std::vector<Event>& e) { return !e.empty(); }, c.patience);
    if (client.Count(MM_DRVM_OPEN) != 1)
        problem("stream.init", "MM_DRVM_OPEN came " + std::to_string(client.Count(MM_DRVM_OPEN)) + " times");

    for (int i = 0; i < count; ++i) {
        Buffer* b = NewBuffer(frameBytes);
        const LRESULT added = in.Send(DVM_STREAM_ADDBUFFER, &b->header, sizeof(VIDEOHDR));
        if (added != DV_ERR_OK) problem("stream.add", "buffer #" + std::to_string(b->number) + " answered " + ErrorName(added));
        else audit.Added(b);
    }
    std::this_thread::sleep_for(c.quiet);
    if (!client.Data().empty()) problem("stream.no-capture-before-start", std::to_string(client.Data().size()) + " came back");

    const LRESULT start = in.Send(DVM_STREAM_START);
    if (start != DV_ERR_OK) problem("stream.start", "answered " + ErrorName(start));
    const size_t wanted = 2 * size_t(count) + 2;
    size_t seen = 0;  // returns looked at (a buffer may be back before START has answered)
    size_t readded = 0;
    while (seen < wanted && start == DV_ERR_OK) {
        if (!client.WaitForData(seen + 1, c.patience)) {
            problem("stream.start", std::to_string(seen) + " of " + std::to_string(wanted) + " buffers came back within " +
                                        std::to_string(c.patience.count()) + " ms");
            break;
        }
        const auto data = client.Data();
        for (; seen < data.size(); ++seen) {
            // Keep the stream fed: each returned buffer goes in again, while more are wanted.
            if (readded + size_t(count) >= wanted) continue;
            Buffer* b = nullptr;
            for (Buffer* a : audit.adds())
                if (&a->header == data[seen].header) b = a;
            if (!b) continue;
            Rearm(b);
            const LRESULT again = in.Send(DVM_STREAM_ADDBUFFER, &b->header, sizeof(VIDEOHDR));
            if (again != DV_ERR_OK) problem("stream.add", "buffer #" + std::to_string(b->number) + " added again answered " + ErrorName(again));
            else audit.Added(b);
            ++readded;
        }
    }

    {
        MMTIME position{};
        const LRESULT answer = in.Send(DVM_STREAM_GETPOSITION, &position, sizeof position);
        DWORD lastFrame = 0;
        for (const Event& e : client.Data()) lastFrame = std::max(lastFrame, e.timeCaptured);
        if (answer != DV_ERR_OK) problem("stream.position", "answered " + ErrorName(answer));
        else if (position.wType != TIME_MS) problem("stream.position", "wType " + std::to_string(position.wType));
        else if (position.u.ms < lastFrame)
            problem("stream.position", std::to_string(position.u.ms) + " ms, before the last frame at " + std::to_string(lastFrame) + " ms");
        MMTIME small{};
        const LRESULT wrongSize = in.Send(DVM_STREAM_GETPOSITION, &small, 4);
        if (wrongSize == DV_ERR_OK) problem("stream.position", "a 4-byte record answered DV_ERR_OK");
    }
    {
        DWORD error = 0xFFFF, skipped = 0xFFFF;
        const LRESULT answer = in.Send(DVM_STREAM_GETERROR, &error, &skipped);
        if (answer != DV_ERR_OK) problem("stream.error", "answered " + ErrorName(answer));
        else if ((skipped == 0) != (error == DV_ERR_OK))
            problem("stream.error", "error " + ErrorName(error) + " with " + std::to_string(skipped) + " skipped frames");
    }

    const uint64_t runEnd = LastSequence(client);
    const LRESULT stop = in.Send(DVM_STREAM_STOP);
    const uint64_t stopped = LastSequence(client);
    if (stop != DV_ERR_OK) problem("stream.stop", "answered " + ErrorName(stop));
    // Buffers added while stopped wait; the reset must give them back.
    for (int i = 0; i < 2; ++i) {
        Buffer* b = NewBuffer(frameBytes);
        const LRESULT added = in.Send(DVM_STREAM_ADDBUFFER, &b->header, sizeof(VIDEOHDR));
        if (added != DV_ERR_OK) problem("stream.add", "buffer #" + std::to_string(b->number) + " added while stopped answered " + ErrorName(added));
        else audit.Added(b);
    }
    std::this_thread::sleep_for(c.quiet);
    if (ReturnedAfter(client.Events(), stopped)) problem("stream.stop", "a buffer came back while stopped");

    const LRESULT reset = in.Send(DVM_STREAM_RESET);
    if (reset != DV_ERR_OK) problem("stream.reset-returns-all", "answered " + ErrorName(reset));
    const bool allBack = client.WaitUntil(
        [&](const std::vector<Event>& events) {
            std::vector<Event> data;
            for (const Event& e : events)
                if (e.message == MM_DRVM_DATA) data.push_back(e);
            return audit.Outstanding(data).empty();
        },
        c.quiet * 4);
    if (!allBack)
        problem("stream.reset-returns-all", "buffer " + BufferList(audit.Outstanding(client.Data())) +
                                                " did not come back after the reset");

    const LRESULT fini = in.Send(DVM_STREAM_FINI);
    client.WaitUntil([](const std::vector<Event>& e) {
        for (const Event& x : e)
            if (x.message == MM_DRVM_CLOSE) return true;
        return false;
    }, c.patience);
    const auto events = client.Events();
    const size_t closes = client.Count(MM_DRVM_CLOSE);
    if (fini != DV_ERR_OK || closes != 1)
        problem("stream.fini-close", "answered " + ErrorName(fini) + ", MM_DRVM_CLOSE came " + std::to_string(closes) + " times");
    std::this_thread::sleep_for(c.quiet);
    bool afterClose = false, closed = false;
    for (const Event& e : client.Events()) {
        if (closed) afterClose = true;
        if (e.message == MM_DRVM_CLOSE) closed = true;
    }
    if (afterClose) problem("stream.nothing-after-close", "a callback came after MM_DRVM_CLOSE");
    const LRESULT second = in.Send(DVM_STREAM_FINI);
    if (second == DV_ERR_OK) problem("stream.second-fini", "answered DV_ERR_OK");

    audit.Judge(client.Data(), runEnd, f, label);
    if (allBack) {
        const auto lost = audit.Outstanding(client.Data());
        if (!lost.empty()) problem("stream.reset-returns-all", "buffer " + BufferList(lost) + " never came back");
    }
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

    Buffer* small = NewBuffer(100);
    const LRESULT answer = in->Send(DVM_FRAME, &small->header, sizeof(VIDEOHDR));
    r.Check("frame.small-buffer", "DVM_FRAME into a 100-byte buffer fills at most 100 bytes, or is refused",
            small->data->Overrun() == 0 && (answer != DV_ERR_OK || small->header.dwBytesUsed <= 100),
            "answered " + ErrorName(answer) + ", dwBytesUsed " + std::to_string(small->header.dwBytesUsed) +
                (small->data->Overrun() ? ", wrote past the buffer" : ""));

    const LRESULT null = in->Send(DVM_FRAME, 0, sizeof(VIDEOHDR));
    VIDEOHDR noData{};
    noData.dwBufferLength = bytes;
    const LRESULT nodata = in->Send(DVM_FRAME, &noData, sizeof noData);
    Buffer* empty = NewBuffer(bytes);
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
        Buffer* b = NewBuffer(bytes);
        MMTIME position{};
        std::vector<std::string> problems;
        for (UINT message : {DVM_STREAM_ADDBUFFER, DVM_STREAM_START, DVM_STREAM_STOP, DVM_STREAM_RESET, DVM_STREAM_FINI,
                             DVM_STREAM_GETPOSITION}) {
            LPARAM p1 = 0, p2 = 0;
            if (message == DVM_STREAM_ADDBUFFER) p1 = reinterpret_cast<LPARAM>(&b->header), p2 = sizeof(VIDEOHDR);
            if (message == DVM_STREAM_GETPOSITION) p1 = reinterpret_cast<LPARAM>(&position), p2 = sizeof position;
            const LRESULT answer = in->Send(message, p1, p2);
            if (answer == DV_ERR_OK) problems.push_back(MessageName(message) + " answered DV_ERR_OK");
        }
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
        if (null == DV_ERR_OK) in->Send(DVM_STREAM_FINI);
    }

    Findings findings;
    for (int count : {1, 2, 3, 6}) Cycle(c, *in, bytes, count, findings);
    ReportFindings(r, findings, "1, 2, 3 and 6 buffers");

    {
        StreamClient& first = NewClient();
        StreamClient& second = NewClient();
        VIDEO_STREAM_INIT_PARMS parms = first.Parms(*in);
        const LRESULT init = in->Send(DVM_STREAM_INIT, &parms, sizeof parms);
        VIDEO_STREAM_INIT_PARMS other = second.Parms(*in);
        const LRESULT again = init == DV_ERR_OK ? in->Send(DVM_STREAM_INIT, &other, sizeof other) : LRESULT(-1);
        r.Check("stream.second-init", "a second DVM_STREAM_INIT while a stream exists is refused",
                init == DV_ERR_OK && again != DV_ERR_OK,
                init != DV_ERR_OK ? "the first answered " + ErrorName(init) : "answered " + ErrorName(again));
        Buffer* b = NewBuffer(bytes);
        in->Send(DVM_STREAM_ADDBUFFER, &b->header, sizeof(VIDEOHDR));
        in->Send(DVM_STREAM_START);
        const bool back = first.WaitForData(1, c.patience);
        in->Send(DVM_STREAM_FINI);
        if (again == DV_ERR_OK) in->Send(DVM_STREAM_FINI);
        r.Check("stream.second-init-keeps-first", "after a second DVM_STREAM_INIT the first client still gets its buffers",
                back && second.Data().empty(),
                back ? "the second client got buffers" : "no buffer came back to the first client");
    }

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

    for (DWORD flags : {VIDEO_EXTERNALIN, VIDEO_EXTERNALOUT}) {
        if (!c.offered.count(flags)) continue;
        auto ch = Channel::Open(c.target, flags);
        if (!ch) continue;
        StreamClient& client = NewClient();
        VIDEO_STREAM_INIT_PARMS parms = client.Parms(*ch);
        const LRESULT init = ch->Send(DVM_STREAM_INIT, &parms, sizeof parms);
        const LRESULT fini = init == DV_ERR_OK ? ch->Send(DVM_STREAM_FINI) : DV_ERR_OK;
        r.Check(At("stream.switch", *ch),
                "DVM_STREAM_INIT and DVM_STREAM_FINI (the channel on and off) answer 0, or init answers DV_ERR_NOTSUPPORTED",
                (init == DV_ERR_OK || init == DV_ERR_NOTSUPPORTED) && fini == DV_ERR_OK,
                "init answered " + ErrorName(init) + ", fini " + ErrorName(fini));
    }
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
        client.WaitForData(1, c.patience);
        Buffer* single = NewBuffer(bytes);
        const LRESULT frame = in->Send(DVM_FRAME, &single->header, sizeof(VIDEOHDR));
        // Feed the stream again and watch it deliver.
        for (int i = 0; i < 3; ++i) {
            Buffer* b = NewBuffer(bytes);
            if (in->Send(DVM_STREAM_ADDBUFFER, &b->header, sizeof(VIDEOHDR)) == DV_ERR_OK) audit.Added(b);
        }
        const bool delivers = client.WaitForData(4, c.patience / 2);
        const size_t got = client.Data().size();
        in->Send(DVM_STREAM_FINI);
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
        Buffer* noData = NewBuffer(bytes);
        noData->header.lpData = nullptr;
        Buffer* zero = NewBuffer(bytes);
        zero->header.dwBufferLength = 0;
        const LRESULT a = in->Send(DVM_STREAM_ADDBUFFER, &noData->header, sizeof(VIDEOHDR));
        const LRESULT b = in->Send(DVM_STREAM_ADDBUFFER, &zero->header, sizeof(VIDEOHDR));
        Buffer* good = NewBuffer(bytes);
        in->Send(DVM_STREAM_ADDBUFFER, &good->header, sizeof(VIDEOHDR));
        in->Send(DVM_STREAM_START);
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
        audit.Added(once);
        const LRESULT again = in->Send(DVM_STREAM_ADDBUFFER, &once->header, sizeof(VIDEOHDR));
        const std::string what = "the same header added twice is refused the second time, and comes back once";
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
        std::this_thread::sleep_for(c.quiet);
        Findings f;
        audit.Judge(client.Data(), 0, f, "duplicate");
        const auto lost = audit.Outstanding(client.Data());
        r.Check("misuse.duplicate-add", what, f["stream.once"].empty() && lost.empty(),
                lost.empty() ? Join(f["stream.once"]) : "the header never came back");
    }
}

}  // namespace capcheck
