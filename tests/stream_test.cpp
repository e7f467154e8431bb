// Streaming on channel 4 through the multimedia layer, watched in the kernel's request
// log and in the client's callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "support/machine_support.h"
#include "win/windows.h"

namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

constexpr DWORD kNtscInterval = 33367;
constexpr auto kPatience = 20s;  // only bounds a hang; nothing is timed

// The header a logged capture or copy request carried.
VIDEOHDR LoggedHeader(const vctest::LoggedRequest& request) {
    VIDEOHDR header{};
    EXPECT_EQ(request.input.size(), sizeof(VIDEOHDR));
    std::memcpy(&header, request.input.data(), std::min(request.input.size(), sizeof header));
    return header;
}

// What the client saw in one callback; the header's fields as they were then.
struct Call {
    UINT msg;
    DWORD_PTR param;
    DWORD flags;
    DWORD bytesUsed;
    uint32_t logCount;  // requests the kernel had received at that moment
};

// A capture client with a function callback. onCallback runs on the driver's worker
// thread, after the call has been recorded.
struct Client {
    const ZELCAP_TEST_CONTROL* control = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    std::function<void(UINT, LPVIDEOHDR)> onCallback;

    static void CALLBACK Proc(HDRVR, UINT msg, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR) {
        auto* self = reinterpret_cast<Client*>(user);
        Call call{msg, param1, 0, 0, self->control->LogCount()};
        if (msg == MM_DRVM_DATA) {
            auto* header = reinterpret_cast<LPVIDEOHDR>(param1);
            call.flags = header->dwFlags;
            call.bytesUsed = header->dwBytesUsed;
        }
        {
            std::lock_guard lock(self->mutex);
            self->calls.push_back(call);
        }
        self->changed.notify_all();
        if (self->onCallback) self->onCallback(msg, reinterpret_cast<LPVIDEOHDR>(param1));
    }

    std::vector<Call> Calls() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::vector<Call> Data() {
        std::vector<Call> data;
        for (const Call& c : Calls())
            if (c.msg == MM_DRVM_DATA) data.push_back(c);
        return data;
    }
    std::vector<UINT> Messages() {
        std::vector<UINT> messages;
        for (const Call& c : Calls()) messages.push_back(c.msg);
        return messages;
    }
    bool WaitFor(UINT msg, size_t count, std::chrono::seconds patience = kPatience) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, [&] {
            return size_t(std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.msg == msg; })) >=
                   count;
        });
    }
};

struct Buffer {
    std::vector<BYTE> data;
    VIDEOHDR header{};
};

class Stream : public ::testing::Test {
protected:
    void SetUp() override {
        vctest::ProvisionTestMachine();
        channel = vctest::OpenChannel(VIDEO_IN);
        ASSERT_NE(channel, nullptr);
        control = vctest::KernelControl();
        ASSERT_NE(control, nullptr);
        client.control = control;
        ZELCAP_STATE state{};
        control->GetState(&state);
        frameBytes = state.format.width * state.format.height * 4;
        control->ClearLog();
    }
    void TearDown() override {
        if (control) {
            control->ClearFaults();
            control->SetManualClock(0);
        }
        if (channel) CloseDriver(channel, 0, 0);
    }

    LRESULT Send(UINT msg, LPARAM p1 = 0, LPARAM p2 = 0) { return SendDriverMessage(channel, msg, p1, p2); }

    LRESULT Init(DWORD microSecPerFrame, Client& who) {
        VIDEO_STREAM_INIT_PARMS parms{};
        parms.dwMicroSecPerFrame = microSecPerFrame;
        parms.dwCallback = reinterpret_cast<DWORD_PTR>(&Client::Proc);
        parms.dwCallbackInst = reinterpret_cast<DWORD_PTR>(&who);
        parms.dwFlags = CALLBACK_FUNCTION;
        parms.hVideo = reinterpret_cast<DWORD_PTR>(channel);
        return Send(DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&parms), sizeof parms);
    }
    LRESULT Init(DWORD microSecPerFrame = kNtscInterval) { return Init(microSecPerFrame, client); }

    // The buffers live as long as the fixture, so that the stream that TearDown ends
    // can still return them.
    std::vector<std::unique_ptr<Buffer>>& MakeBuffers(size_t count, DWORD bytes = 0) {
        for (size_t i = 0; i < count; ++i) {
            auto b = std::make_unique<Buffer>();
            b->data.resize(bytes ? bytes : frameBytes);
            b->header.lpData = b->data.data();
            b->header.dwBufferLength = static_cast<DWORD>(b->data.size());
            buffers.push_back(std::move(b));
        }
        return buffers;
    }
    LRESULT Add(Buffer& b) {
        b.header.dwFlags = 0;
        return Send(DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(&b.header), sizeof(VIDEOHDR));
    }
    // A round trip through the worker: every completion that happened before it has
    // been handled when it answers. (Takes the skip count.)
    void Sync() {
        DWORD error = 0, skipped = 0;
        Send(DVM_STREAM_GETERROR, reinterpret_cast<LPARAM>(&error), reinterpret_cast<LPARAM>(&skipped));
    }
    ZELCAP_STATE State() {
        ZELCAP_STATE state{};
        control->GetState(&state);
        return state;
    }
    // Sends a message that must return; one that hangs ends the test program, since the
    // worker it waits for cannot be recovered.
    LRESULT SendBounded(UINT msg, LPARAM p1 = 0, LPARAM p2 = 0) {
        auto answer = std::async(std::launch::async, [=, this] { return Send(msg, p1, p2); });
        if (answer.wait_for(kPatience) != std::future_status::ready) {
            ADD_FAILURE() << "message " << msg << " did not return";
            std::_Exit(1);
        }
        return answer.get();
    }
    // How many times each buffer came back to the client.
    std::map<LPVIDEOHDR, size_t> Returns() {
        std::map<LPVIDEOHDR, size_t> returns;
        for (const Call& c : client.Data()) ++returns[reinterpret_cast<LPVIDEOHDR>(c.param)];
        return returns;
    }
    // The buffers given to capture requests, in the order the requests went out.
    std::vector<LPBYTE> CaptureTargets() {
        std::vector<LPBYTE> targets;
        for (const auto& r : vctest::KernelLog())
            if (r.code == ZELCAP_IOCTL_ADD_BUFFER) targets.push_back(LoggedHeader(r).lpData);
        return targets;
    }

    HDRVR channel = nullptr;
    const ZELCAP_TEST_CONTROL* control = nullptr;
    DWORD frameBytes = 0;
    Client client;
    std::vector<std::unique_ptr<Buffer>> buffers;
};

// The road of one stream with the manual frame clock, request by request.
TEST_F(Stream, RoadOfOneStream) {
    control->SetManualClock(1);
    auto& b = MakeBuffers(3);

    ASSERT_EQ(Init(), DV_ERR_OK);
    EXPECT_EQ(client.Messages(), std::vector<UINT>{MM_DRVM_OPEN});
    auto log = vctest::KernelLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, uint32_t(ZELCAP_IOCTL_STREAM_INIT));
    ASSERT_EQ(log[0].input.size(), 4u);
    DWORD interval = 0;
    std::memcpy(&interval, log[0].input.data(), 4);
    EXPECT_EQ(interval, kNtscInterval);

    // Queued before start: nothing goes to the kernel.
    for (auto& x : b) ASSERT_EQ(Add(*x), DV_ERR_OK);
    EXPECT_EQ(vctest::KernelLogNames(), Names{"INIT"});

    // Start: two capture requests (slots 0 and 1) and the skip report before the start
    // request; the third buffer waits.
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    EXPECT_EQ(vctest::KernelLogNames(), (Names{"INIT", "ADD_BUFFER", "ADD_BUFFER", "WAIT_ERROR", "START"}));
    EXPECT_EQ(CaptureTargets(), (std::vector<LPBYTE>{b[0]->data.data(), b[1]->data.data()}));
    EXPECT_EQ(State().pendingCaptures, 2u);

    // Each frame comes back with DONE and KEYFRAME, in order; a completed slot takes the
    // next queued buffer.
    ASSERT_EQ(control->Tick(1), 1u);
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, 1));
    Sync();
    EXPECT_EQ(CaptureTargets(), (std::vector<LPBYTE>{b[0]->data.data(), b[1]->data.data(), b[2]->data.data()}));
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(control->Tick(1), 1u);
        ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, size_t(i + 2)));
    }
    auto data = client.Data();
    ASSERT_EQ(data.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(data[i].param, reinterpret_cast<DWORD_PTR>(&b[i]->header)) << i;
        EXPECT_EQ(data[i].flags, VHDR_DONE | VHDR_KEYFRAME) << i;
        EXPECT_GT(data[i].bytesUsed, 0u) << i;
    }

    // Two buffers in the slots and one queued; stop, then reset returns all three with
    // DONE only, slot buffers first, in the order they were sent.
    for (auto& x : b) ASSERT_EQ(Add(*x), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_STOP), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_RESET), DV_ERR_OK);
    data = client.Data();
    ASSERT_EQ(data.size(), 6u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(data[3 + i].param, reinterpret_cast<DWORD_PTR>(&b[i]->header)) << i;
        EXPECT_EQ(data[3 + i].flags, VHDR_DONE) << i;
    }
    EXPECT_EQ(State().pendingCaptures, 0u);
    EXPECT_EQ(vctest::KernelLogNames(), (Names{"INIT", "ADD_BUFFER", "ADD_BUFFER", "WAIT_ERROR", "START", "ADD_BUFFER",
                                 "ADD_BUFFER", "ADD_BUFFER", "STOP", "RESET"}));

    // The reset stream starts again with both slots free; the skip report is still out.
    control->ClearLog();
    ASSERT_EQ(Add(*b[0]), DV_ERR_OK);
    ASSERT_EQ(Add(*b[1]), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    EXPECT_EQ(vctest::KernelLogNames(), (Names{"ADD_BUFFER", "ADD_BUFFER", "START"}));
    ASSERT_EQ(control->Tick(1), 1u);
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, 7));

    // Finalisation returns the buffer still in its slot, ends the skip report and
    // closes the stream.
    ASSERT_EQ(Send(DVM_STREAM_FINI), DV_ERR_OK);
    auto calls = client.Calls();
    ASSERT_GE(calls.size(), 3u);
    const Call& last = calls[calls.size() - 1];
    const Call& returned = calls[calls.size() - 2];
    const Call& captured = calls[calls.size() - 3];
    EXPECT_EQ(captured.param, reinterpret_cast<DWORD_PTR>(&b[0]->header));
    EXPECT_EQ(captured.flags, VHDR_DONE | VHDR_KEYFRAME);
    EXPECT_EQ(returned.msg, MM_DRVM_DATA);
    EXPECT_EQ(returned.param, reinterpret_cast<DWORD_PTR>(&b[1]->header));
    EXPECT_EQ(returned.flags, VHDR_DONE);
    EXPECT_EQ(last.msg, MM_DRVM_CLOSE);
    EXPECT_EQ(vctest::KernelLogNames(), (Names{"ADD_BUFFER", "ADD_BUFFER", "START", "RESET", "FINI"}));
    const ZELCAP_STATE state = State();
    EXPECT_EQ(state.streamState, uint32_t(ZELCAP_STREAM_NONE));
    EXPECT_EQ(state.pendingErrorWaits, 0u);
    EXPECT_EQ(Send(DVM_STREAM_FINI), DV_ERR_NONSPECIFIC);
}

// Completed buffers come back at once and in send order, however the slots line up.
TEST_F(Stream, SingleQueuedBufferKeepsComingBack) {
    control->SetManualClock(1);
    auto& b = MakeBuffers(1);
    ASSERT_EQ(Init(), DV_ERR_OK);
    ASSERT_EQ(Add(*b[0]), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    // After the first completion the next request goes to the same slot; it must still
    // be seen when it completes.
    for (size_t i = 1; i <= 5; ++i) {
        ASSERT_EQ(control->Tick(1), 1u);
        ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, i)) << "frame " << i;
        ASSERT_EQ(Add(*b[0]), DV_ERR_OK);
    }
    for (const Call& c : client.Data()) EXPECT_EQ(c.flags, VHDR_DONE | VHDR_KEYFRAME);
}

TEST_F(Stream, BothSlotsCompletingBeforeOneWakeUpComeBackInSendOrder) {
    control->SetManualClock(1);
    auto& b = MakeBuffers(2);
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool inCallback = false, open = false;
    // The first returned buffer goes straight back from the callback (into slot 0, behind
    // slot 1), and the callback holds the worker while both slots complete.
    client.onCallback = [&](UINT msg, LPVIDEOHDR header) {
        if (msg != MM_DRVM_DATA || header != &b[0]->header || inCallback) return;
        header->dwFlags = 0;
        SendDriverMessage(channel, DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(header), sizeof(VIDEOHDR));
        std::unique_lock lock(gateMutex);
        inCallback = true;
        gateChanged.notify_all();
        gateChanged.wait(lock, [&] { return open; });
    };
    ASSERT_EQ(Init(), DV_ERR_OK);
    ASSERT_EQ(Add(*b[0]), DV_ERR_OK);
    ASSERT_EQ(Add(*b[1]), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    ASSERT_EQ(control->Tick(1), 1u);
    {
        std::unique_lock lock(gateMutex);
        ASSERT_TRUE(gateChanged.wait_for(lock, kPatience, [&] { return inCallback; }));
    }
    EXPECT_EQ(State().pendingCaptures, 2u);
    ASSERT_EQ(control->Tick(2), 2u);  // slot 1 (b1), then slot 0 (b0)
    {
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gateChanged.notify_all();

    // No further frame is needed for both to come back.
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, 3));
    auto data = client.Data();
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[1].param, reinterpret_cast<DWORD_PTR>(&b[1]->header));
    EXPECT_EQ(data[2].param, reinterpret_cast<DWORD_PTR>(&b[0]->header));
    for (const Call& c : data) EXPECT_EQ(c.flags, VHDR_DONE | VHDR_KEYFRAME);
    ASSERT_EQ(Send(DVM_STREAM_FINI), DV_ERR_OK);  // before the callback's state goes
}

// A client that gives each buffer back from inside its callback streams on, and at the
// end has every buffer back exactly once, all in the order they were added.
class StreamRun : public Stream, public ::testing::WithParamInterface<int> {};

TEST_P(StreamRun, ClientReAddingFromItsCallback) {
    constexpr int kFrames = 1000;
    auto& b = MakeBuffers(size_t(GetParam()));
    std::mutex addedMutex;
    std::vector<LPVIDEOHDR> added;
    std::atomic<int> captured{0};
    auto add = [&](LPVIDEOHDR header) {
        {
            std::lock_guard lock(addedMutex);
            added.push_back(header);
        }
        header->dwFlags = 0;
        return SendDriverMessage(channel, DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(header), sizeof(VIDEOHDR));
    };
    client.onCallback = [&](UINT msg, LPVIDEOHDR header) {
        if (msg != MM_DRVM_DATA || !(header->dwFlags & VHDR_KEYFRAME)) return;
        if (++captured < kFrames) {
            EXPECT_EQ(add(header), DV_ERR_OK);
        }
    };

    ASSERT_EQ(Init(ZELCAP_MIN_FRAME_INTERVAL), DV_ERR_OK);
    for (auto& x : b) ASSERT_EQ(add(&x->header), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, kFrames));
    ASSERT_EQ(Send(DVM_STREAM_STOP), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_RESET), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_FINI), DV_ERR_OK);

    const auto calls = client.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().msg, MM_DRVM_OPEN);
    EXPECT_EQ(calls.back().msg, MM_DRVM_CLOSE);
    const auto data = client.Data();
    std::lock_guard lock(addedMutex);
    ASSERT_EQ(data.size(), added.size());
    size_t frames = 0;
    for (size_t i = 0; i < data.size(); ++i) {
        ASSERT_EQ(data[i].param, reinterpret_cast<DWORD_PTR>(added[i])) << "return " << i;
        if (data[i].flags == (VHDR_DONE | VHDR_KEYFRAME)) {
            ASSERT_EQ(frames, i) << "a captured frame after an empty return";
            ++frames;
        } else {
            ASSERT_EQ(data[i].flags, VHDR_DONE) << "return " << i;
        }
    }
    EXPECT_GE(frames, size_t(kFrames));
    // Those not given back after the last frame are with the client; the others came back
    // empty, once each.
    EXPECT_EQ(data.size() - frames, added.size() - frames);
}

INSTANTIATE_TEST_SUITE_P(Buffers, StreamRun, ::testing::Values(1, 2, 3, 8));

// The kernel refuses capture requests: the stream captures through the system buffer,
// releasing it around each copy.
TEST_F(Stream, FallbackThroughTheSystemBuffer) {
    control->SetManualClock(1);
    control->SetFault(ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_FAULT_FAIL, STATUS_NOT_SUPPORTED, 0);
    auto& b = MakeBuffers(2);
    ASSERT_EQ(Init(), DV_ERR_OK);
    for (auto& x : b) ASSERT_EQ(Add(*x), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    EXPECT_EQ(vctest::KernelLogNames(), (Names{"INIT", "ADD_BUFFER", "CAP_TO_SYSBUF", "WAIT_ERROR", "START"}));

    for (size_t i = 1; i <= 2; ++i) {
        ASSERT_EQ(control->Tick(1), 1u);
        ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, i));
        Sync();  // the next system-buffer capture is out
    }
    ASSERT_EQ(control->Tick(1), 1u);  // no buffer left: the frame is released unused
    Sync();

    const auto log = vctest::KernelLog();
    const Names expected = {"INIT",    "ADD_BUFFER", "CAP_TO_SYSBUF", "WAIT_ERROR",    "START",
                            "PARTIAL", "RELEASE",    "RELEASE",       "CAP_TO_SYSBUF", "PARTIAL",
                            "RELEASE", "RELEASE",    "CAP_TO_SYSBUF", "RELEASE",       "CAP_TO_SYSBUF"};
    EXPECT_EQ(vctest::KernelLogNames(), expected);
    // Each copy asks for the whole buffer from the frame's start.
    for (size_t i : {size_t(5), size_t(9)}) {
        const VIDEOHDR header = LoggedHeader(log[i]);
        const Buffer& target = *b[i == 5 ? 0 : 1];
        EXPECT_EQ(header.lpData, target.data.data());
        EXPECT_EQ(header.dwReserved[0], 0u);
        EXPECT_EQ(header.dwReserved[1], target.header.dwBufferLength);
    }
    // One release before each buffer goes back, one after.
    const auto data = client.Data();
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].param, reinterpret_cast<DWORD_PTR>(&b[0]->header));
    EXPECT_EQ(data[0].logCount, 7u);
    EXPECT_EQ(data[1].param, reinterpret_cast<DWORD_PTR>(&b[1]->header));
    EXPECT_EQ(data[1].logCount, 11u);
    for (const Call& c : data) {
        EXPECT_EQ(c.flags, VHDR_DONE | VHDR_KEYFRAME);
        EXPECT_GT(c.bytesUsed, 0u);
    }
}

TEST_F(Stream, CaptureRefusedWhileTheOtherSlotIsBusy) {
    control->SetManualClock(1);
    auto& b = MakeBuffers(3);
    ASSERT_EQ(Init(), DV_ERR_OK);
    for (auto& x : b) ASSERT_EQ(Add(*x), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    // The request that takes b2 after b0's completion fails at once.
    control->SetFault(ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_FAULT_FAIL, STATUS_NOT_SUPPORTED, 1);
    control->ClearLog();
    ASSERT_EQ(control->Tick(1), 1u);
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, 1));
    Sync();
    // b1 is still in its slot: no system-buffer capture yet.
    EXPECT_EQ(vctest::KernelLogNames(), Names{"ADD_BUFFER"});
    ASSERT_EQ(control->Tick(1), 1u);
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, 2));
    Sync();
    EXPECT_EQ(vctest::KernelLogNames(), (Names{"ADD_BUFFER", "CAP_TO_SYSBUF"}));
    ASSERT_EQ(control->Tick(1), 1u);
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, 3));
    const auto data = client.Data();
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(data[i].param, reinterpret_cast<DWORD_PTR>(&b[i]->header)) << i;
        EXPECT_EQ(data[i].flags, VHDR_DONE | VHDR_KEYFRAME) << i;
    }
}

TEST_F(Stream, FailedCopyKeepsItsBufferFirstInLine) {
    control->SetManualClock(1);
    control->SetFault(ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_FAULT_FAIL, STATUS_NOT_SUPPORTED, 0);
    control->SetFault(ZELCAP_IOCTL_PARTIAL_CAPTURE, ZELCAP_FAULT_FAIL, STATUS_UNSUCCESSFUL, 1);
    auto& b = MakeBuffers(2);
    ASSERT_EQ(Init(), DV_ERR_OK);
    for (auto& x : b) ASSERT_EQ(Add(*x), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    control->ClearLog();
    ASSERT_EQ(control->Tick(1), 1u);
    Sync();
    EXPECT_EQ(vctest::KernelLogNames(), (Names{"PARTIAL", "RELEASE", "CAP_TO_SYSBUF"}));
    EXPECT_TRUE(client.Data().empty());
    for (size_t i = 1; i <= 2; ++i) {
        ASSERT_EQ(control->Tick(1), 1u);
        ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, i));
        Sync();
    }
    const auto data = client.Data();
    EXPECT_EQ(data[0].param, reinterpret_cast<DWORD_PTR>(&b[0]->header));
    EXPECT_EQ(data[1].param, reinterpret_cast<DWORD_PTR>(&b[1]->header));
}

// A kernel that completes every request at once: no recursion, and the commands are
// still served.
struct AtOnceCase {
    const char* name;
    bool fallback;
    size_t frames;  // enough to overflow the worker's stack if each completion recursed
};

void PrintTo(const AtOnceCase& c, std::ostream* os) { *os << c.name; }

class StreamAtOnce : public Stream, public ::testing::WithParamInterface<AtOnceCase> {};

TEST_P(StreamAtOnce, CommandsAreServedWhileEverythingCompletesAtOnce) {
    const size_t frames = GetParam().frames;
    // Small frames keep the kernel's rendering at once cheap: the channel is opened
    // again with a capture size of 32 x 24 in the user's settings.
    CloseDriver(channel, 0, 0);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Multimedia\\Video Capture\\zelcap", 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (auto [name, value] : {std::pair{u"Width", DWORD(32)}, std::pair{u"Height", DWORD(24)}})
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    channel = vctest::OpenChannel(VIDEO_IN);
    RegDeleteValueW(key, u"Width");
    RegDeleteValueW(key, u"Height");
    RegCloseKey(key);
    ASSERT_NE(channel, nullptr);
    ASSERT_EQ(State().format.width, 32u);
    if (GetParam().fallback) {
        control->SetFault(ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_FAULT_FAIL, STATUS_NOT_SUPPORTED, 0);
        control->SetFault(ZELCAP_IOCTL_CAP_TO_SYSBUF, ZELCAP_FAULT_COMPLETE, 0, 0);
    } else {
        control->SetFault(ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_FAULT_COMPLETE, 0, 0);
    }
    control->SetManualClock(1);  // no frame but those made at once
    auto& b = MakeBuffers(2, 64);
    std::atomic<bool> refill{true};
    std::map<LPVIDEOHDR, size_t> adds;  // the callback's adds only run while the test thread waits
    std::mutex addsMutex;
    auto add = [&](LPVIDEOHDR header) {
        header->dwFlags = 0;
        const LRESULT answer =
            SendDriverMessage(channel, DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(header), sizeof(VIDEOHDR));
        std::lock_guard lock(addsMutex);
        if (answer == DV_ERR_OK) ++adds[header];
        return answer;
    };
    client.onCallback = [&](UINT msg, LPVIDEOHDR header) {
        if (msg != MM_DRVM_DATA || !(header->dwFlags & VHDR_KEYFRAME) || !refill) return;
        add(header);
    };
    ASSERT_EQ(Init(), DV_ERR_OK);
    for (auto& x : b) ASSERT_EQ(add(&x->header), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, frames, 120s));
    // The stream never waits, yet the stop gets through.
    ASSERT_EQ(Send(DVM_STREAM_STOP), DV_ERR_OK);
    refill = false;
    ASSERT_EQ(Send(DVM_STREAM_RESET), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_FINI), DV_ERR_OK);
    // Every buffer ends with the client: each add came back exactly once, so none is left
    // in a slot or the queue.
    const auto returns = Returns();
    std::lock_guard lock(addsMutex);
    for (auto& x : b) {
        EXPECT_GT(adds[&x->header], 0u);
        EXPECT_EQ(returns.count(&x->header) ? returns.at(&x->header) : 0u, adds[&x->header]);
    }
    EXPECT_EQ(client.Messages().back(), MM_DRVM_CLOSE);
}

INSTANTIATE_TEST_SUITE_P(Kernel, StreamAtOnce,
                         ::testing::Values(AtOnceCase{"CaptureRequests", false, 10000},
                                           AtOnceCase{"SystemBuffer", true, 10000}),
                         [](const auto& info) { return std::string(info.param.name); });

// Skipped frames reach the client as MM_DRVM_ERROR with the count so far, and the error
// query answers them once.
TEST_F(Stream, SkippedFramesAreReported) {
    control->SetManualClock(1);
    auto& b = MakeBuffers(1);
    ASSERT_EQ(Init(), DV_ERR_OK);
    ASSERT_EQ(Add(*b[0]), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    ASSERT_EQ(control->Tick(1), 1u);  // captured
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, 1));
    for (size_t i = 1; i <= 2; ++i) {
        ASSERT_EQ(control->Tick(1), 1u);  // no buffer waits: skipped
        ASSERT_TRUE(client.WaitFor(MM_DRVM_ERROR, i));
    }
    std::vector<DWORD_PTR> reports;
    for (const Call& c : client.Calls())
        if (c.msg == MM_DRVM_ERROR) reports.push_back(c.param);
    EXPECT_EQ(reports, (std::vector<DWORD_PTR>{1, 2}));

    DWORD error = 0, skipped = 0;
    ASSERT_EQ(Send(DVM_STREAM_GETERROR, reinterpret_cast<LPARAM>(&error), reinterpret_cast<LPARAM>(&skipped)),
              DV_ERR_OK);
    EXPECT_EQ(error, DWORD(DV_ERR_NO_BUFFERS));
    EXPECT_EQ(skipped, 2u);
    error = skipped = 99;
    ASSERT_EQ(Send(DVM_STREAM_GETERROR, reinterpret_cast<LPARAM>(&error), reinterpret_cast<LPARAM>(&skipped)),
              DV_ERR_OK);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(skipped, 0u);
}

// The error query leaves a stopped stream stopped: a buffer added after it only queues.
TEST_F(Stream, ErrorQueryDoesNotRestartAStoppedStream) {
    control->SetManualClock(1);
    auto& b = MakeBuffers(1);
    ASSERT_EQ(Init(), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_STOP), DV_ERR_OK);
    EXPECT_EQ(Send(DVM_STREAM_GETERROR, 0, 0), DV_ERR_OK);
    control->ClearLog();
    ASSERT_EQ(Add(*b[0]), DV_ERR_OK);
    EXPECT_TRUE(vctest::KernelLogNames().empty());
    EXPECT_EQ(State().pendingCaptures, 0u);
}

// A stop the kernel refuses leaves it running: a frame that completes then is neither
// returned while the stream is stopped nor lost; the next start returns it at once.
TEST_F(Stream, CaptureCompletedWhileStoppedComesBackAtStart) {
    control->SetManualClock(1);
    auto& b = MakeBuffers(1);
    ASSERT_EQ(Init(), DV_ERR_OK);
    ASSERT_EQ(Add(*b[0]), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    control->SetFault(ZELCAP_IOCTL_STREAM_STOP, ZELCAP_FAULT_FAIL, STATUS_UNSUCCESSFUL, 1);
    EXPECT_EQ(Send(DVM_STREAM_STOP), DV_ERR_NONSPECIFIC);
    ASSERT_EQ(control->Tick(1), 1u);
    Sync();
    EXPECT_TRUE(client.Data().empty());
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    const auto data = client.Data();
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].flags, VHDR_DONE | VHDR_KEYFRAME);
    EXPECT_GT(data[0].bytesUsed, 0u);
}

TEST_F(Stream, SecondInitialisationIsRefusedAndChangesNothing) {
    control->SetManualClock(1);
    auto& b = MakeBuffers(1);
    ASSERT_EQ(Init(), DV_ERR_OK);
    Client other;
    other.control = control;
    EXPECT_EQ(Init(kNtscInterval, other), DV_ERR_ALLOCATED);
    EXPECT_EQ(vctest::KernelLogNames(), Names{"INIT"});
    EXPECT_TRUE(other.Calls().empty());
    // The first stream goes on with its own callback.
    ASSERT_EQ(Add(*b[0]), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    ASSERT_EQ(control->Tick(1), 1u);
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, 1));
    ASSERT_EQ(Send(DVM_STREAM_FINI), DV_ERR_OK);
    EXPECT_TRUE(other.Calls().empty());
}

TEST_F(Stream, InitialisationRefusedByTheKernel) {
    control->SetFault(ZELCAP_IOCTL_STREAM_INIT, ZELCAP_FAULT_FAIL, STATUS_DEVICE_BUSY, 1);
    EXPECT_EQ(Init(), DV_ERR_NONSPECIFIC);
    EXPECT_EQ(client.Messages(), (std::vector<UINT>{MM_DRVM_OPEN, MM_DRVM_CLOSE}));
    // No stream is left behind, and the next one works.
    EXPECT_EQ(Send(DVM_STREAM_START), DV_ERR_NONSPECIFIC);
    EXPECT_EQ(Init(), DV_ERR_OK);
    EXPECT_EQ(Send(DVM_STREAM_FINI), DV_ERR_OK);
}

TEST_F(Stream, NullRecordsAreRefused) {
    EXPECT_EQ(Send(DVM_STREAM_INIT, 0, sizeof(VIDEO_STREAM_INIT_PARMS)), DV_ERR_PARAM1);
    EXPECT_TRUE(client.Calls().empty());
    ASSERT_EQ(Init(), DV_ERR_OK);
    EXPECT_EQ(Send(DVM_STREAM_ADDBUFFER, 0, sizeof(VIDEOHDR)), DV_ERR_PARAM1);
    EXPECT_EQ(Send(DVM_STREAM_GETPOSITION, 0, sizeof(MMTIME)), DV_ERR_PARAM1);
}

TEST_F(Stream, Position) {
    control->SetManualClock(1);
    MMTIME time{};
    EXPECT_EQ(Send(DVM_STREAM_GETPOSITION, reinterpret_cast<LPARAM>(&time), sizeof time), DV_ERR_NONSPECIFIC);
    ASSERT_EQ(Init(40000), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    control->Tick(3);
    control->ClearLog();
    // A record of the wrong size is refused before the kernel is asked. (The worker's skip
    // report, renewed when the ticks' skipped frames are reported, may land in the log.)
    EXPECT_EQ(Send(DVM_STREAM_GETPOSITION, reinterpret_cast<LPARAM>(&time), 16), DV_ERR_NOTSUPPORTED);
    const auto names = vctest::KernelLogNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "GET_POSITION"), 0);
    ASSERT_EQ(Send(DVM_STREAM_GETPOSITION, reinterpret_cast<LPARAM>(&time), sizeof time), DV_ERR_OK);
    EXPECT_EQ(time.wType, UINT(TIME_MS));
    EXPECT_EQ(time.u.ms, 120u);
}

// Messages without a stream.
TEST_F(Stream, WithoutAStream) {
    VIDEOHDR header{};
    MMTIME time{};
    DWORD error = 99, skipped = 99;
    EXPECT_EQ(Send(DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(&header), sizeof header), DV_ERR_NONSPECIFIC);
    EXPECT_EQ(Send(DVM_STREAM_FINI), DV_ERR_NONSPECIFIC);
    EXPECT_EQ(Send(DVM_STREAM_GETPOSITION, reinterpret_cast<LPARAM>(&time), sizeof time), DV_ERR_NONSPECIFIC);
    EXPECT_EQ(Send(DVM_STREAM_RESET), DV_ERR_NONSPECIFIC);
    EXPECT_EQ(Send(DVM_STREAM_START), DV_ERR_NONSPECIFIC);
    EXPECT_EQ(Send(DVM_STREAM_STOP), DV_ERR_NONSPECIFIC);
    EXPECT_EQ(Send(DVM_STREAM_GETERROR, reinterpret_cast<LPARAM>(&error), reinterpret_cast<LPARAM>(&skipped)),
              DV_ERR_OK);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(skipped, 0u);
    // Without a stream the record is not looked at: a null one answers as any other.
    EXPECT_EQ(Send(DVM_STREAM_ADDBUFFER, 0, sizeof(VIDEOHDR)), DV_ERR_NONSPECIFIC);
    EXPECT_EQ(Send(DVM_STREAM_GETPOSITION, 0, sizeof(MMTIME)), DV_ERR_NONSPECIFIC);
    EXPECT_TRUE(vctest::KernelLogNames().empty());
}

// Closing the channel with a stream running ends the stream and returns its buffers.
TEST_F(Stream, ChannelCloseEndsTheStream) {
    control->SetManualClock(1);
    auto& b = MakeBuffers(3);
    ASSERT_EQ(Init(), DV_ERR_OK);
    for (auto& x : b) ASSERT_EQ(Add(*x), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    ASSERT_EQ(CloseDriver(channel, 0, 0), 1);
    channel = nullptr;
    const auto data = client.Data();
    ASSERT_EQ(data.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(data[i].param, reinterpret_cast<DWORD_PTR>(&b[i]->header)) << i;
        EXPECT_EQ(data[i].flags, VHDR_DONE) << i;
    }
    EXPECT_EQ(client.Messages().back(), MM_DRVM_CLOSE);
}

// A thread callback: the messages arrive in the client thread's queue.
TEST_F(Stream, ThreadCallback) {
    control->SetManualClock(1);
    MSG msg{};
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // this thread's queue
    auto& b = MakeBuffers(1);
    VIDEO_STREAM_INIT_PARMS parms{};
    parms.dwMicroSecPerFrame = kNtscInterval;
    parms.dwCallback = GetCurrentThreadId();
    parms.dwFlags = CALLBACK_THREAD;
    parms.hVideo = reinterpret_cast<DWORD_PTR>(channel);
    ASSERT_EQ(Send(DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&parms), sizeof parms), DV_ERR_OK);
    ASSERT_EQ(Add(*b[0]), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    ASSERT_EQ(control->Tick(1), 1u);
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, MM_DRVM_OPEN);
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, MM_DRVM_DATA);
    EXPECT_EQ(msg.wParam, reinterpret_cast<WPARAM>(channel));
    EXPECT_EQ(msg.lParam, reinterpret_cast<LPARAM>(&b[0]->header));
    ASSERT_EQ(Send(DVM_STREAM_FINI), DV_ERR_OK);
    ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, MM_DRVM_CLOSE);
}

// ---- misuse by the application: nothing crashes, hangs or loses a buffer ----

// Mend: a close sent from inside the stream's callback is refused and changes nothing; it
// freed the device object under the worker. The application closes from its own thread,
// through the same handle: a refused CloseDriver keeps the driver instance open (it was
// dropped, which left the channel open for ever).
TEST_F(Stream, CloseFromInsideTheCallbackIsRefused) {
    control->SetManualClock(1);
    auto& b = MakeBuffers(2);
    std::atomic<LRESULT> closeAnswer{-1};
    client.onCallback = [&](UINT msg, LPVIDEOHDR header) {
        if (msg != MM_DRVM_DATA || closeAnswer != -1) return;
        closeAnswer = CloseDriver(channel, 0, 0);
    };
    ASSERT_EQ(Init(), DV_ERR_OK);
    for (auto& x : b) ASSERT_EQ(Add(*x), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    ASSERT_EQ(control->Tick(1), 1u);
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, 1));
    Sync();
    EXPECT_EQ(closeAnswer, 0);

    // The stream goes on, and the channel closes from this thread.
    ASSERT_EQ(control->Tick(1), 1u);
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, 2));
    ASSERT_EQ(Add(*b[0]), DV_ERR_OK);
    ASSERT_EQ(CloseDriver(channel, 0, 0), 1);
    channel = nullptr;
    EXPECT_EQ(State().streamState, uint32_t(ZELCAP_STREAM_NONE));
    EXPECT_EQ(client.Messages().back(), MM_DRVM_CLOSE);
    EXPECT_EQ(Returns(), (std::map<LPVIDEOHDR, size_t>{{&b[0]->header, 2}, {&b[1]->header, 1}}));
}

// Mend: closing the capture channel ends its stream even while another channel keeps the
// board: every buffer comes back before the close answers, then MM_DRVM_CLOSE, and the
// kernel holds no stream (it went on capturing into the closed client's buffers). From
// inside the stream's callback that close is refused, as the last close is.
TEST_F(Stream, ClosingTheCaptureChannelEndsItsStreamWhileAnotherChannelStaysOpen) {
    HDRVR external = vctest::OpenChannel(VIDEO_EXTERNALIN);
    ASSERT_NE(external, nullptr);
    control->SetManualClock(1);
    auto& b = MakeBuffers(3);
    std::atomic<LRESULT> closeAnswer{-1};
    client.onCallback = [&](UINT msg, LPVIDEOHDR) {
        if (msg == MM_DRVM_DATA && closeAnswer == -1) closeAnswer = CloseDriver(channel, 0, 0);
    };
    ASSERT_EQ(Init(), DV_ERR_OK);
    for (auto& x : b) ASSERT_EQ(Add(*x), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    ASSERT_EQ(control->Tick(1), 1u);
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, 1));
    Sync();
    EXPECT_EQ(closeAnswer, 0);

    ASSERT_EQ(CloseDriver(channel, 0, 0), 1);
    channel = nullptr;
    EXPECT_EQ(State().streamState, uint32_t(ZELCAP_STREAM_NONE));
    EXPECT_EQ(client.Messages().back(), MM_DRVM_CLOSE);
    std::map<LPVIDEOHDR, size_t> once;
    for (auto& x : b) once[&x->header] = 1;
    EXPECT_EQ(Returns(), once);

    // The other channel keeps working, and the capture channel opens and streams again.
    VIDEO_STREAM_INIT_PARMS overlay{};
    EXPECT_EQ(SendDriverMessage(external, DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&overlay), sizeof overlay),
              DV_ERR_OK);
    EXPECT_EQ(SendDriverMessage(external, DVM_STREAM_FINI, 0, 0), DV_ERR_OK);
    channel = vctest::OpenChannel(VIDEO_IN);
    ASSERT_NE(channel, nullptr);
    Client second;
    second.control = control;
    ASSERT_EQ(Init(kNtscInterval, second), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_FINI), DV_ERR_OK);
    EXPECT_EQ(CloseDriver(external, 0, 0), 1);
}

// Mend: a single frame while a stream runs is refused and touches nothing; its stop left
// the kernel stopped under the stream, which then delivered nothing more.
TEST_F(Stream, SingleFrameWhileTheStreamRunsIsRefused) {
    auto& b = MakeBuffers(3);
    std::atomic<int> returned{0};
    std::atomic<LRESULT> fromCallback{-1};
    client.onCallback = [&](UINT msg, LPVIDEOHDR header) {
        if (msg != MM_DRVM_DATA || !(header->dwFlags & VHDR_KEYFRAME)) return;
        if (++returned == 1) {
            fromCallback = SendDriverMessage(channel, DVM_FRAME, reinterpret_cast<LPARAM>(&b[2]->header),
                                             sizeof(VIDEOHDR));
        }
        header->dwFlags = 0;
        SendDriverMessage(channel, DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(header), sizeof(VIDEOHDR));
    };
    ASSERT_EQ(Init(ZELCAP_MIN_FRAME_INTERVAL), DV_ERR_OK);  // the real clock
    ASSERT_EQ(Add(*b[0]), DV_ERR_OK);
    ASSERT_EQ(Add(*b[1]), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, 1));
    control->ClearLog();
    EXPECT_EQ(Send(DVM_FRAME, reinterpret_cast<LPARAM>(&b[2]->header), sizeof(VIDEOHDR)), DV_ERR_NONSPECIFIC);
    EXPECT_EQ(fromCallback, DV_ERR_NONSPECIFIC);
    EXPECT_EQ(b[2]->header.dwFlags, 0u);
    // The stream keeps delivering; the frame sent nothing of its own.
    const size_t before = client.Data().size();
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, before + 5));
    ASSERT_EQ(Send(DVM_STREAM_STOP), DV_ERR_OK);
    const Names names = vctest::KernelLogNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "START"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "STOP"), 1);
    EXPECT_EQ(names.back(), "STOP") << "the stream's own";
    for (const auto& r : vctest::KernelLog()) {
        if (r.code == ZELCAP_IOCTL_ADD_BUFFER) {
            EXPECT_NE(LoggedHeader(r).lpData, b[2]->data.data());
        }
    }
    EXPECT_EQ(State().streamState, uint32_t(ZELCAP_STREAM_STOPPED));
}

// Mend: a header without data or with length 0 is refused; the kernel refused it and sent
// the stream into the system-buffer fallback, where it blocked every buffer behind it.
TEST_F(Stream, HeaderWithoutDataOrLengthIsRefused) {
    control->SetManualClock(1);
    auto& b = MakeBuffers(2);
    struct Case {
        const char* name;
        LPBYTE data;
        DWORD length;
    };
    const Case cases[] = {{"no data", nullptr, 64}, {"length 0", b[1]->data.data(), 0}};
    ASSERT_EQ(Init(), DV_ERR_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        b[1]->header.lpData = c.data;
        b[1]->header.dwBufferLength = c.length;
        EXPECT_EQ(Add(*b[1]), DV_ERR_PARAM1);
    }
    ASSERT_EQ(Add(*b[0]), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    ASSERT_EQ(control->Tick(1), 1u);
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, 1));
    Sync();
    EXPECT_EQ(vctest::KernelLogNames(), (Names{"INIT", "ADD_BUFFER", "WAIT_ERROR", "START"}));
    EXPECT_EQ(CaptureTargets(), std::vector<LPBYTE>{b[0]->data.data()});
    ASSERT_EQ(Send(DVM_STREAM_FINI), DV_ERR_OK);
    EXPECT_EQ(Returns(), (std::map<LPVIDEOHDR, size_t>{{&b[0]->header, 1}}));
}

// Mend: no single header holds up the buffers behind it in the fallback: one whose copy
// fails twice in a row goes back without a frame.
TEST_F(Stream, FailingCopiesCannotBlockTheBuffersBehind) {
    struct Case {
        const char* name;
        uint32_t failures;  // copies that fail (0: all)
        DWORD secondFlags;  // how b1 comes back
    };
    for (const Case& c : {Case{"two failures", 2, VHDR_DONE | VHDR_KEYFRAME}, Case{"every copy fails", 0, VHDR_DONE}}) {
        SCOPED_TRACE(c.name);
        control->SetManualClock(1);
        control->SetFault(ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_FAULT_FAIL, STATUS_NOT_SUPPORTED, 0);
        control->SetFault(ZELCAP_IOCTL_PARTIAL_CAPTURE, ZELCAP_FAULT_FAIL, STATUS_UNSUCCESSFUL, c.failures);
        client.calls.clear();
        buffers.clear();
        auto& b = MakeBuffers(2);
        ASSERT_EQ(Init(), DV_ERR_OK);
        for (auto& x : b) ASSERT_EQ(Add(*x), DV_ERR_OK);
        ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
        for (size_t ticks = 0; ticks < 6 && client.Data().size() < 2; ++ticks) {
            ASSERT_EQ(control->Tick(1), 1u);
            Sync();
        }
        const auto data = client.Data();
        ASSERT_EQ(data.size(), 2u);
        EXPECT_EQ(data[0].param, reinterpret_cast<DWORD_PTR>(&b[0]->header));
        EXPECT_EQ(data[0].flags, DWORD(VHDR_DONE));
        EXPECT_EQ(data[1].param, reinterpret_cast<DWORD_PTR>(&b[1]->header));
        EXPECT_EQ(data[1].flags, c.secondFlags);
        ASSERT_EQ(Send(DVM_STREAM_FINI), DV_ERR_OK);
        EXPECT_EQ(client.Data().size(), 2u) << "nothing left to return";
        control->ClearFaults();
    }
}

// Mend: a header the stream holds already (queued, in a capture slot, or still being
// returned by a reset) is refused and nothing changes; added twice it made the queue a
// loop, and the reset then returned it for ever.
TEST_F(Stream, HeaderAddedTwiceIsRefused) {
    control->SetManualClock(1);
    auto& b = MakeBuffers(3);
    std::vector<LRESULT> fromReset;
    client.onCallback = [&](UINT msg, LPVIDEOHDR header) {
        // The reset returns b0, b1, b2 from the queue: while b0 comes back, b2 is still the
        // stream's.
        if (msg == MM_DRVM_DATA && header == &b[0]->header && header->dwFlags == VHDR_DONE && fromReset.empty())
            fromReset.push_back(SendDriverMessage(channel, DVM_STREAM_ADDBUFFER,
                                                  reinterpret_cast<LPARAM>(&b[2]->header), sizeof(VIDEOHDR)));
    };
    ASSERT_EQ(Init(), DV_ERR_OK);
    ASSERT_EQ(Add(*b[0]), DV_ERR_OK);
    EXPECT_EQ(Add(*b[0]), DV_ERR_PARAM1) << "queued";
    ASSERT_EQ(Add(*b[1]), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    EXPECT_EQ(Add(*b[0]), DV_ERR_PARAM1) << "in a slot";
    EXPECT_EQ(Add(*b[1]), DV_ERR_PARAM1) << "in a slot";
    EXPECT_EQ(CaptureTargets(), (std::vector<LPBYTE>{b[0]->data.data(), b[1]->data.data()}));
    ASSERT_EQ(control->Tick(2), 2u);
    ASSERT_TRUE(client.WaitFor(MM_DRVM_DATA, 2));

    // All three queued, then returned by a reset.
    ASSERT_EQ(Send(DVM_STREAM_STOP), DV_ERR_OK);
    for (auto& x : b) ASSERT_EQ(Add(*x), DV_ERR_OK);
    EXPECT_EQ(Add(*b[2]), DV_ERR_PARAM1) << "queued last";
    ASSERT_EQ(SendBounded(DVM_STREAM_RESET), DV_ERR_OK);
    EXPECT_EQ(fromReset, std::vector<LRESULT>{DV_ERR_PARAM1});
    ASSERT_EQ(SendBounded(DVM_STREAM_FINI), DV_ERR_OK);
    EXPECT_EQ(Returns(), (std::map<LPVIDEOHDR, size_t>{{&b[0]->header, 2}, {&b[1]->header, 2}, {&b[2]->header, 1}}));
}

// Mend: an add from inside MM_DRVM_OPEN of a stream the kernel refused is refused; it was
// answered 0, never returned, and sent to the kernel by the next stream's start.
TEST_F(Stream, AddDuringARefusedInitialisationIsRefused) {
    control->SetManualClock(1);
    auto& b = MakeBuffers(2);
    std::vector<LRESULT> fromOpen;
    client.onCallback = [&](UINT msg, LPVIDEOHDR) {
        if (msg == MM_DRVM_OPEN && fromOpen.empty())
            fromOpen.push_back(SendDriverMessage(channel, DVM_STREAM_ADDBUFFER,
                                                 reinterpret_cast<LPARAM>(&b[0]->header), sizeof(VIDEOHDR)));
    };
    control->SetFault(ZELCAP_IOCTL_STREAM_INIT, ZELCAP_FAULT_FAIL, STATUS_DEVICE_BUSY, 1);
    EXPECT_EQ(Init(), DV_ERR_NONSPECIFIC);
    EXPECT_EQ(fromOpen, std::vector<LRESULT>{DV_ERR_NONSPECIFIC});
    EXPECT_EQ(client.Messages(), (std::vector<UINT>{MM_DRVM_OPEN, MM_DRVM_CLOSE}));

    // The next stream has only what is added to it.
    ASSERT_EQ(Init(), DV_ERR_OK);
    ASSERT_EQ(Add(*b[1]), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    EXPECT_EQ(CaptureTargets(), std::vector<LPBYTE>{b[1]->data.data()});
    ASSERT_EQ(Send(DVM_STREAM_FINI), DV_ERR_OK);
    EXPECT_EQ(Returns(), (std::map<LPVIDEOHDR, size_t>{{&b[1]->header, 1}}));
}

// Mends: finalisation never reports success while the kernel holds a client buffer, and a
// kernel that never ends a capture cannot hang reset or finalisation (bounded wait, then
// the requests are cancelled). A finalisation the kernel refuses answers failure and the
// driver keeps its stream, as the kernel does: it can be sent again, and a close ends
// both. The driver's idea of the stream and the kernel's never part.
struct KernelFaultCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> faults;  // request, action (until cleared)
    bool captureStuck;                                  // the kernel never ends the captures
    LRESULT resetAnswer;
    LRESULT finiAnswer;
};

void PrintTo(const KernelFaultCase& c, std::ostream* os) { *os << c.name; }

class StreamKernelFault : public Stream, public ::testing::WithParamInterface<KernelFaultCase> {};

TEST_P(StreamKernelFault, EveryBufferComesBackAndTheStreamsNeverPart) {
    const KernelFaultCase& c = GetParam();
    control->SetManualClock(1);
    auto& b = MakeBuffers(3);
    if (c.captureStuck) control->SetFault(ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_FAULT_STUCK, 0, 0);
    ASSERT_EQ(Init(), DV_ERR_OK);
    for (auto& x : b) ASSERT_EQ(Add(*x), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    for (auto [code, action] : c.faults) control->SetFault(code, action, STATUS_UNSUCCESSFUL, 0);

    // Reset: every buffer back once, none left in the kernel.
    EXPECT_EQ(SendBounded(DVM_STREAM_RESET), c.resetAnswer);
    EXPECT_EQ(Returns(), (std::map<LPVIDEOHDR, size_t>{{&b[0]->header, 1}, {&b[1]->header, 1}, {&b[2]->header, 1}}));
    EXPECT_EQ(State().pendingCaptures + State().pendingHeld, 0u);

    // Finalisation with two buffers in the kernel again.
    ASSERT_EQ(Add(*b[0]), DV_ERR_OK);
    ASSERT_EQ(Add(*b[1]), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    EXPECT_EQ(SendBounded(DVM_STREAM_FINI), c.finiAnswer);
    EXPECT_EQ(Returns(), (std::map<LPVIDEOHDR, size_t>{{&b[0]->header, 2}, {&b[1]->header, 2}, {&b[2]->header, 1}}));
    EXPECT_EQ(State().pendingCaptures + State().pendingHeld, 0u);
    control->Tick(1);  // a frame, where the kernel still runs, finds no client buffer
    Sync();
    EXPECT_EQ(client.Data().size(), 5u);

    if (c.finiAnswer == DV_ERR_OK) {
        EXPECT_EQ(client.Messages().back(), MM_DRVM_CLOSE);
        EXPECT_EQ(State().streamState, uint32_t(ZELCAP_STREAM_NONE));
    } else {
        // Both still have the stream: a new one is refused, and the stream still works.
        EXPECT_NE(client.Messages().back(), MM_DRVM_CLOSE);
        EXPECT_NE(State().streamState, uint32_t(ZELCAP_STREAM_NONE));
        Client other;
        other.control = control;
        EXPECT_EQ(Init(kNtscInterval, other), DV_ERR_ALLOCATED);
        // Sent again once the kernel agrees, the finalisation ends both.
        control->ClearFaults();
        ASSERT_EQ(SendBounded(DVM_STREAM_FINI), DV_ERR_OK);
        EXPECT_EQ(client.Messages().back(), MM_DRVM_CLOSE);
        EXPECT_EQ(State().streamState, uint32_t(ZELCAP_STREAM_NONE));
    }
    control->ClearFaults();
    ASSERT_EQ(Init(), DV_ERR_OK) << "a later stream starts afresh";
    ASSERT_EQ(Send(DVM_STREAM_FINI), DV_ERR_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StreamKernelFault,
    ::testing::Values(
        KernelFaultCase{"ResetAndFiniRefused",
                        {{ZELCAP_IOCTL_STREAM_RESET, ZELCAP_FAULT_FAIL}, {ZELCAP_IOCTL_STREAM_FINI, ZELCAP_FAULT_FAIL}},
                        false, DV_ERR_NONSPECIFIC, DV_ERR_NONSPECIFIC},
        KernelFaultCase{"FiniRefused", {{ZELCAP_IOCTL_STREAM_FINI, ZELCAP_FAULT_FAIL}}, false, DV_ERR_OK,
                        DV_ERR_NONSPECIFIC},
        KernelFaultCase{"ResetRefused", {{ZELCAP_IOCTL_STREAM_RESET, ZELCAP_FAULT_FAIL}}, false, DV_ERR_NONSPECIFIC,
                        DV_ERR_OK},
        KernelFaultCase{"CapturesNeverEnd", {}, true, DV_ERR_OK, DV_ERR_OK},
        KernelFaultCase{"CapturesNeverEndAndFiniRefused", {{ZELCAP_IOCTL_STREAM_FINI, ZELCAP_FAULT_FAIL}}, true,
                        DV_ERR_OK, DV_ERR_NONSPECIFIC}),
    [](const auto& info) { return std::string(info.param.name); });

// Mend (with the one above): closing the channel ends the stream even when the kernel
// refuses the finalisation; closing the device's handle ends the kernel's stream.
TEST_F(Stream, CloseEndsAStreamWhoseFinalisationTheKernelRefuses) {
    control->SetManualClock(1);
    auto& b = MakeBuffers(2);
    ASSERT_EQ(Init(), DV_ERR_OK);
    for (auto& x : b) ASSERT_EQ(Add(*x), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    control->SetFault(ZELCAP_IOCTL_STREAM_RESET, ZELCAP_FAULT_FAIL, STATUS_UNSUCCESSFUL, 0);
    control->SetFault(ZELCAP_IOCTL_STREAM_FINI, ZELCAP_FAULT_FAIL, STATUS_UNSUCCESSFUL, 0);
    ASSERT_EQ(CloseDriver(channel, 0, 0), 1);
    channel = nullptr;
    EXPECT_EQ(client.Messages().back(), MM_DRVM_CLOSE);
    EXPECT_EQ(Returns(), (std::map<LPVIDEOHDR, size_t>{{&b[0]->header, 1}, {&b[1]->header, 1}}));
    const ZELCAP_STATE state = State();
    EXPECT_EQ(state.streamState, uint32_t(ZELCAP_STREAM_NONE));
    EXPECT_EQ(state.pendingCaptures, 0u);
}

// Mend: reset stays correct when the client sends stream messages from inside the
// callbacks it triggers. A reset, start and stop from there put a capture in flight
// after the kernel's reset, and the outer reset waited for it for ever.
TEST_F(Stream, ResetWhoseCallbacksResetStartAndStopReturns) {
    control->SetManualClock(1);
    auto& b = MakeBuffers(2);
    std::vector<LRESULT> answers;
    client.onCallback = [&](UINT msg, LPVIDEOHDR header) {
        if (msg != MM_DRVM_DATA || header != &b[0]->header || !answers.empty()) return;
        answers.push_back(Add(*b[0]));
        answers.push_back(Send(DVM_STREAM_RESET));  // returns b1 (slot) and b0 (queue)
        answers.push_back(Add(*b[0]));
        answers.push_back(Send(DVM_STREAM_START));  // b0 into the kernel, after its reset
        answers.push_back(Send(DVM_STREAM_STOP));
    };
    ASSERT_EQ(Init(), DV_ERR_OK);
    for (auto& x : b) ASSERT_EQ(Add(*x), DV_ERR_OK);
    ASSERT_EQ(Send(DVM_STREAM_START), DV_ERR_OK);
    control->ClearLog();
    ASSERT_EQ(SendBounded(DVM_STREAM_RESET), DV_ERR_OK);
    EXPECT_EQ(answers, (std::vector<LRESULT>(5, DV_ERR_OK)));
    EXPECT_EQ(vctest::KernelLogNames(), (Names{"RESET", "RESET", "ADD_BUFFER", "START", "STOP"}));
    EXPECT_EQ(State().pendingCaptures, 1u);
    ASSERT_EQ(SendBounded(DVM_STREAM_FINI), DV_ERR_OK);
    EXPECT_EQ(Returns(), (std::map<LPVIDEOHDR, size_t>{{&b[0]->header, 3}, {&b[1]->header, 1}}));
    for (const Call& c : client.Data()) EXPECT_EQ(c.flags, DWORD(VHDR_DONE));
}

// Channels 1 and 2 only switch capture and overlay; header preparation is nobody's.
TEST(StreamChannels, ExternalChannels) {
    vctest::ProvisionTestMachine();
    HDRVR in = vctest::OpenChannel(VIDEO_IN);
    HDRVR extIn = vctest::OpenChannel(VIDEO_EXTERNALIN);
    HDRVR extOut = vctest::OpenChannel(VIDEO_EXTERNALOUT);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(extIn, nullptr);
    ASSERT_NE(extOut, nullptr);
    const ZELCAP_TEST_CONTROL* control = vctest::KernelControl();
    ASSERT_NE(control, nullptr);

    for (HDRVR h : {in, extIn, extOut}) {
        EXPECT_EQ(SendDriverMessage(h, DVM_STREAM_PREPAREHEADER, 0, 0), DV_ERR_NOTSUPPORTED);
        EXPECT_EQ(SendDriverMessage(h, DVM_STREAM_UNPREPAREHEADER, 0, 0), DV_ERR_NOTSUPPORTED);
        EXPECT_EQ(SendDriverMessage(h, DVM_STREAM_MSG_END, 0, 0), DV_ERR_NOTSUPPORTED);
    }
    for (HDRVR h : {extIn, extOut})
        for (UINT m : {DVM_STREAM_START, DVM_STREAM_STOP, DVM_STREAM_RESET, DVM_STREAM_ADDBUFFER, DVM_STREAM_GETERROR,
                       DVM_STREAM_GETPOSITION})
            EXPECT_EQ(SendDriverMessage(h, m, 0, 0), DV_ERR_NOTSUPPORTED) << m;

    // Initialisation and finalisation switch, and answer 0 even when the kernel refuses.
    struct Case {
        HDRVR channel;
        UINT message;
        uint32_t request;
    };
    for (const Case& c : {Case{extIn, DVM_STREAM_INIT, ZELCAP_IOCTL_CAPTURE_ON},
                          Case{extIn, DVM_STREAM_FINI, ZELCAP_IOCTL_CAPTURE_OFF},
                          Case{extOut, DVM_STREAM_INIT, ZELCAP_IOCTL_OVERLAY_ON},
                          Case{extOut, DVM_STREAM_FINI, ZELCAP_IOCTL_OVERLAY_OFF}}) {
        for (bool refused : {false, true}) {
            control->ClearLog();
            if (refused) control->SetFault(c.request, ZELCAP_FAULT_FAIL, STATUS_UNSUCCESSFUL, 1);
            VIDEO_STREAM_INIT_PARMS parms{};
            EXPECT_EQ(SendDriverMessage(c.channel, c.message, reinterpret_cast<LPARAM>(&parms), sizeof parms),
                      DV_ERR_OK);
            EXPECT_EQ(vctest::KernelLogCodes(), std::vector<uint32_t>{c.request});
        }
    }
    ZELCAP_STATE state{};
    control->GetState(&state);
    EXPECT_EQ(state.streamState, uint32_t(ZELCAP_STREAM_NONE));
    CloseDriver(extOut, 0, 0);
    CloseDriver(extIn, 0, 0);
    CloseDriver(in, 0, 0);
}

}  // namespace
