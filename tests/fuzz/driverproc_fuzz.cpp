// Fuzz target: the driver's entry point, driven by the input as a sequence of driver
// messages on a provisioned machine (one per process, made at start): channels opened (at
// most six opens an input) and closed (also twice), configure and palette records,
// rectangles, capabilities, error texts, single frames, settings files, the stream life
// cycle with the manual clock advancing, kernel faults. Every record lives in heap memory
// of exactly the size its message gives, so that a read or write past it is caught. After
// each input every channel is closed (a channel closed through its own DRV_CLOSE is opened
// again through its handle and closed, as its client would), and then: every buffer handed
// to a stream came back exactly once, nothing came after MM_DRVM_CLOSE, the kernel holds no
// stream and no request, every request that reached the kernel had its record's length, the
// board is gone (the kernel device free, the video memory back) and the next input starts
// as this one did. A broken invariant aborts (a finding).
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testhooks.h"
#include "display/display_control.h"
#include "platform/frontend.h"
#include "platform/gdi.h"
#include "support/machine_support.h"
#include "support/stream_session.h"
#include "finding.h"

namespace {

const ZELCAP_TEST_CONTROL* gControl = nullptr;
std::string gSettingsFile;

// The capture size stored for the user on the fuzz machine, and so the board's format
// at every open: frames are rendered small, and a buffer of kFrameBytes (32 bits a
// pixel, the largest) takes a whole frame. A large buffer cost a fresh mapping, its
// clearing and its page faults on every use, more than the frame itself.
constexpr DWORD kFrameWidth = 80, kFrameHeight = 60;
constexpr DWORD kFrameBytes = kFrameWidth * kFrameHeight * 4;

// Advances the manual clock while a single frame waits for it. One thread for the whole
// run: starting one per frame cost more than the frame.
class Ticker {
public:
    Ticker() : thread_([this] { Run(); }) { thread_.detach(); }
    // The clock runs from Start until Stop; Stop answers once no tick is under way.
    void Start() {
        std::lock_guard lock(mutex_);
        on_ = true;
        changed_.notify_all();
    }
    void Stop() {
        std::unique_lock lock(mutex_);
        on_ = false;
        changed_.wait(lock, [this] { return !ticking_; });
    }

private:
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return on_; });
            ticking_ = true;
            while (on_) {
                lock.unlock();
                gControl->Tick(1);
                std::this_thread::yield();
                lock.lock();
            }
            ticking_ = false;
            changed_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool on_ = false, ticking_ = false;
    std::thread thread_;  // last: starts after the rest exists
};
Ticker* gTicker = nullptr;

// Heap blocks of an input: they live until every channel is closed, since the driver may
// keep a pointer to a record the client gave it (a stream's headers).
struct Blocks {
    std::vector<std::unique_ptr<BYTE[]>> blocks;
    BYTE* Make(FuzzedDataProvider& in, size_t size) {
        // new[] of exactly `size` bytes: the sanitizer's bounds are the record's. Not
        // cleared: a frame buffer is 3 MiB, and clearing it cost more than the frame.
        std::unique_ptr<BYTE[]> block(new BYTE[size ? size : 1]);
        const std::vector<BYTE> bytes = in.ConsumeBytes<BYTE>(size);
        if (!bytes.empty()) std::memcpy(block.get(), bytes.data(), bytes.size());
        blocks.push_back(std::move(block));
        return blocks.back().get();
    }
};

// Sizes that matter for these records, and any other now and then.
size_t RecordSize(FuzzedDataProvider& in) {
    static const size_t kSizes[] = {0, 1, 4, 8, 12, 16, 24, 28, 36, 40, 44, 72, 1028, 1064};
    if (in.ConsumeBool()) return kSizes[in.ConsumeIntegralInRange<size_t>(0, std::size(kSizes) - 1)];
    return in.ConsumeIntegralInRange<size_t>(0, 4096);
}

DWORD SomeNumber(FuzzedDataProvider& in) {
    static const DWORD kNumbers[] = {0, 1, 2, 4, 8, 36, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 320, 240, 1024, 768, 1025};
    if (in.ConsumeBool()) return kNumbers[in.ConsumeIntegralInRange<size_t>(0, std::size(kNumbers) - 1)];
    return in.ConsumeIntegral<DWORD>();
}

DWORD ConfigureFlags(FuzzedDataProvider& in) {
    static const DWORD kFlags[] = {VIDEO_CONFIGURE_GET,
                                   VIDEO_CONFIGURE_SET,
                                   VIDEO_CONFIGURE_QUERY | VIDEO_CONFIGURE_SET,
                                   VIDEO_CONFIGURE_QUERY | VIDEO_CONFIGURE_GET,
                                   VIDEO_CONFIGURE_QUERYSIZE | VIDEO_CONFIGURE_GET,
                                   VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_NOMINAL,
                                   VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_MIN,
                                   VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_MAX,
                                   VIDEO_CONFIGURE_CURRENT | VIDEO_CONFIGURE_SET};
    if (in.ConsumeBool()) return kFlags[in.ConsumeIntegralInRange<size_t>(0, std::size(kFlags) - 1)];
    return in.ConsumeIntegral<DWORD>();
}

// Opens an input may make (see Session::Open).
constexpr size_t kMostOpens = 6;

// A channel open through the multimedia layer, with the flags it was opened with.
struct Opened {
    HDRVR handle;
    DWORD flags;
};

struct Session {
    FuzzedDataProvider& in;
    Blocks blocks;
    std::vector<Opened> channels;
    std::unique_ptr<vctest::StreamLedger> ledger;
    size_t opens = 0;

    HDRVR Channel() {
        if (channels.empty()) return nullptr;
        return channels[in.ConsumeIntegralInRange<size_t>(0, channels.size() - 1)].handle;
    }

    void Open() {
        static const DWORD kFlags[] = {VIDEO_EXTERNALIN, VIDEO_IN, VIDEO_EXTERNALOUT, VIDEO_EXTERNALIN | VIDEO_IN, 0};
        const DWORD flags = in.ConsumeBool() ? kFlags[in.ConsumeIntegralInRange<size_t>(0, std::size(kFlags) - 1)]
                                             : in.ConsumeIntegral<DWORD>();
        // An open that builds a board is the most costly step by far. A few opens in one
        // input reach every channel kind, a second open of one, and a reopen after a close;
        // more only repeat them.
        if (opens == kMostOpens) return;
        ++opens;
        if (HDRVR h = vctest::OpenChannel(flags)) channels.push_back({h, flags});
    }

    void Close() {
        if (channels.empty()) return;
        const size_t i = in.ConsumeIntegralInRange<size_t>(0, channels.size() - 1);
        // A refused close keeps the layer's instance: the channel stays on the list, for
        // the end of the input to close as its client would.
        if (CloseDriver(channels[i].handle, 0, 0) != 0) channels.erase(channels.begin() + static_cast<long>(i));
    }

    LPARAM Record(size_t size) { return reinterpret_cast<LPARAM>(blocks.Make(in, size)); }
    LPARAM RecordOrNull(size_t size) { return in.ConsumeIntegralInRange(0, 7) == 0 ? 0 : Record(size); }

    void Configure(HDRVR h) {
        static const UINT kMessages[] = {DVM_PALETTE, DVM_FORMAT, DVM_PALETTERGB555};
        const UINT msg = kMessages[in.ConsumeIntegralInRange<size_t>(0, 2)];
        const DWORD flags = ConfigureFlags(in);
        LPARAM parms = 0;
        if (in.ConsumeIntegralInRange(0, 9) != 0) {
            auto record = std::make_unique<BYTE[]>(sizeof(VIDEOCONFIGPARMS));
            VIDEOCONFIGPARMS* c = reinterpret_cast<VIDEOCONFIGPARMS*>(record.get());
            *c = VIDEOCONFIGPARMS{};
            c->lpdwReturn = reinterpret_cast<LPDWORD>(RecordOrNull(4));
            c->dwSize1 = static_cast<DWORD>(RecordSize(in));
            c->lpData1 = reinterpret_cast<LPVOID>(RecordOrNull(c->dwSize1));
            c->dwSize2 = static_cast<DWORD>(RecordSize(in));
            c->lpData2 = reinterpret_cast<LPVOID>(RecordOrNull(c->dwSize2));
            parms = reinterpret_cast<LPARAM>(c);
            blocks.blocks.push_back(std::move(record));
        }
        SendDriverMessage(h, msg, static_cast<LPARAM>(flags), parms);
    }

    void Frame(HDRVR h) {
        auto record = std::make_unique<BYTE[]>(sizeof(VIDEOHDR));
        VIDEOHDR* header = reinterpret_cast<VIDEOHDR*>(record.get());
        *header = VIDEOHDR{};
        header->dwBufferLength = static_cast<DWORD>(in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 65536)
                                                                     : kFrameBytes);
        header->lpData = in.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : blocks.Make(in, header->dwBufferLength);
        header->dwFlags = in.ConsumeIntegral<DWORD>();
        // A single frame waits for its requests, so a kernel that never answers one would
        // block it for good: no faults here. Its frame comes from the manual clock, which a
        // helper thread advances until the frame is back.
        gControl->ClearFaults();
        gTicker->Start();
        SendDriverMessage(h, DVM_FRAME, reinterpret_cast<LPARAM>(header), sizeof(VIDEOHDR));
        gTicker->Stop();
        blocks.blocks.push_back(std::move(record));
    }

    void ErrorText(HDRVR h) {
        auto record = std::make_unique<BYTE[]>(sizeof(VIDEO_GETERRORTEXT_PARMS));
        auto* parms = reinterpret_cast<VIDEO_GETERRORTEXT_PARMS*>(record.get());
        *parms = VIDEO_GETERRORTEXT_PARMS{};
        parms->dwError = in.ConsumeIntegralInRange<DWORD>(0, 40);
        parms->dwLength = static_cast<DWORD>(in.ConsumeIntegralInRange<size_t>(0, 300));
        parms->lpText = in.ConsumeIntegralInRange(0, 7) == 0
                            ? nullptr
                            : reinterpret_cast<LPWSTR>(blocks.Make(in, parms->dwLength * sizeof(WCHAR)));
        SendDriverMessage(h, DVM_GETERRORTEXT, reinterpret_cast<LPARAM>(parms), 0);
        blocks.blocks.push_back(std::move(record));
    }

    void SettingsFile(HDRVR h) {
        const bool load = in.ConsumeBool();
        if (load) {
            const std::vector<BYTE> bytes = in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange<size_t>(0, 100));
            FILE* f = std::fopen(gSettingsFile.c_str(), "wb");
            if (!f) Finding("cannot write the settings file");
            if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        const DWORD flags = load ? VIDEO_CONFIGURE_GET : VIDEO_CONFIGURE_SET;
        SendDriverMessage(h, DVM_CONFIGURESTORAGE, reinterpret_cast<LPARAM>(gSettingsFile.c_str()),
                          static_cast<LPARAM>(in.ConsumeBool() ? flags : in.ConsumeIntegral<DWORD>()));
    }

    void StreamInit(HDRVR h) {
        if (!ledger) {
            const size_t count = in.ConsumeIntegralInRange<size_t>(1, 6);
            const DWORD bytes = in.ConsumeBool() ? kFrameBytes : in.ConsumeIntegralInRange<DWORD>(1, 65536);
            ledger = std::make_unique<vctest::StreamLedger>(count, bytes);
            ledger->channel = h;
            ledger->addAgainInCallback = in.ConsumeIntegralInRange(0, 3) == 0;
            ledger->resetsInCallback = in.ConsumeIntegralInRange(0, 7) == 0 ? 1 : 0;
        }
        static const DWORD kIntervals[] = {0, 1, 1000, 33367, 10000000, 10000001};
        const size_t opens = ledger->Opens();
        vctest::StreamInit(h, *ledger, kIntervals[in.ConsumeIntegralInRange<size_t>(0, std::size(kIntervals) - 1)]);
        // The callback's own adds go to the channel whose stream opened: an earlier one may
        // be closed by now, and a message to a closed handle answers 0 (taken, to the ledger).
        if (ledger->Opens() > opens) ledger->channel = h;
    }

    void AddBuffer(HDRVR h) {
        if (!ledger) return;
        const size_t i = in.ConsumeIntegralInRange<size_t>(0, ledger->Count() - 1);
        // Through any channel; the callback's own adds keep going to the stream's channel,
        // since this one may be closed before the stream ends (and a message to a closed
        // handle answers 0, which would count as taken).
        ledger->AddThrough(h, i, in.ConsumeBool() ? sizeof(VIDEOHDR) : in.ConsumeIntegral<DWORD>());
    }

    void Fault() {
        static const uint32_t kCodes[] = {
            ZELCAP_IOCTL_CONFIG_FORMAT,    ZELCAP_IOCTL_CONFIG_SOURCE,   ZELCAP_IOCTL_CONFIG_DISPLAY,
            ZELCAP_IOCTL_GET_OVERLAY_MODE, ZELCAP_IOCTL_GET_KEY_COLOUR,  ZELCAP_IOCTL_SET_OVERLAY_RECT,
            ZELCAP_IOCTL_SET_OVERLAY_OFFSET, ZELCAP_IOCTL_CAPTURE_ON,    ZELCAP_IOCTL_CAPTURE_OFF,
            ZELCAP_IOCTL_OVERLAY_ON,       ZELCAP_IOCTL_OVERLAY_OFF,     ZELCAP_IOCTL_STREAM_INIT,
            ZELCAP_IOCTL_STREAM_FINI,      ZELCAP_IOCTL_STREAM_START,    ZELCAP_IOCTL_STREAM_STOP,
            ZELCAP_IOCTL_STREAM_RESET,     ZELCAP_IOCTL_WAIT_ERROR,      ZELCAP_IOCTL_ADD_BUFFER,
            ZELCAP_IOCTL_GET_POSITION,     ZELCAP_IOCTL_CAP_TO_SYSBUF,   ZELCAP_IOCTL_PARTIAL_CAPTURE,
            ZELCAP_IOCTL_RELEASE_SYSBUF,   ZELCAP_IOCTL_SET_ALLOC_MEM};
        const uint32_t code = kCodes[in.ConsumeIntegralInRange<size_t>(0, std::size(kCodes) - 1)];
        // A request that only a cancellation ends costs the driver its whole bounded wait,
        // a second or two per input: the stream sweep walks those. Here pending lasts until
        // the stream's reset or finalisation, and only for the requests sent overlapped.
        static const vctest::FaultKind* const kKinds[] = {&vctest::kFaultKinds[0], &vctest::kFaultKinds[1],
                                                          &vctest::kFaultKinds[3], &vctest::kFaultKinds[4]};
        const vctest::FaultKind& kind = *kKinds[in.ConsumeIntegralInRange<size_t>(0, std::size(kKinds) - 1)];
        if (kind.action == ZELCAP_FAULT_PEND && !vctest::IsOverlappedRequest(code)) return;
        gControl->SetFault(code, kind.action, kind.status, in.ConsumeIntegralInRange<uint32_t>(0, 3));
    }

    void Other(HDRVR h) {
        static const UINT kMessages[] = {DVM_GETVIDEOAPIVER, DVM_SRC_RECT,          DVM_DST_RECT,
                                         DVM_GET_CHANNEL_CAPS, DVM_STREAM_GETERROR, DVM_STREAM_GETPOSITION,
                                         DVM_STREAM_START,   DVM_STREAM_STOP,       DVM_STREAM_RESET,
                                         DVM_STREAM_FINI,    DVM_STREAM_PREPAREHEADER, DVM_STREAM_UNPREPAREHEADER,
                                         DVM_UPDATE,         DRV_QUERYCONFIGURE,    DRV_ENABLE,
                                         DRV_DISABLE,        DRV_EXITSESSION,       DRV_POWER,
                                         DVM_CONFIGURESTORAGE, DRV_USER + 7,       DVM_STREAM_MSG_END};
        const UINT msg = kMessages[in.ConsumeIntegralInRange<size_t>(0, std::size(kMessages) - 1)];
        LPARAM p1 = 0, p2 = 0;
        switch (msg) {
        case DVM_GETVIDEOAPIVER: p1 = RecordOrNull(4); break;
        case DVM_SRC_RECT:
        case DVM_DST_RECT:
            p1 = RecordOrNull(sizeof(RECT));
            p2 = static_cast<LPARAM>(ConfigureFlags(in));
            break;
        case DVM_GET_CHANNEL_CAPS: {
            // The size given is the record's: a client that lies about it is on its own.
            const size_t size = RecordSize(in);
            p1 = RecordOrNull(size);
            p2 = static_cast<LPARAM>(size);
            break;
        }
        case DVM_STREAM_GETERROR:
            p1 = RecordOrNull(4);
            p2 = RecordOrNull(4);
            break;
        case DVM_STREAM_GETPOSITION: {
            const size_t size = in.ConsumeBool() ? sizeof(MMTIME) : RecordSize(in);
            p1 = RecordOrNull(size);
            p2 = static_cast<LPARAM>(size);
            break;
        }
        case DVM_CONFIGURESTORAGE: p2 = static_cast<LPARAM>(in.ConsumeIntegral<DWORD>()); break;  // no path
        default:
            p1 = static_cast<LPARAM>(SomeNumber(in));
            p2 = static_cast<LPARAM>(SomeNumber(in));
            break;
        }
        SendDriverMessage(h, msg, p1, p2);
    }

    void Step() {
        switch (in.ConsumeIntegralInRange(0, 15)) {
        case 0: Open(); break;
        case 1: Close(); break;
        case 2:
            // Closed through the driver's own message, and later again by the layer.
            if (HDRVR h = Channel()) SendDriverMessage(h, DRV_CLOSE, 0, 0);
            break;
        case 3:
            if (HDRVR h = Channel()) Configure(h);
            break;
        case 4:
            if (HDRVR h = Channel()) Frame(h);
            break;
        case 5:
            if (HDRVR h = Channel()) ErrorText(h);
            break;
        case 6:
            if (HDRVR h = Channel()) SettingsFile(h);
            break;
        case 7:
        case 8:
            if (HDRVR h = Channel()) StreamInit(h);
            break;
        case 9:
        case 10:
            if (HDRVR h = Channel()) AddBuffer(h);
            break;
        case 11: gControl->Tick(in.ConsumeIntegralInRange<uint32_t>(0, 4)); break;
        case 12: Fault(); break;
        default:
            if (HDRVR h = Channel()) Other(h);
            break;
        }
    }

    // Closes everything: the faults are cleared first, so that the kernel answers the
    // close; a channel's close ends its stream whatever the kernel answers.
    void End() {
        gControl->ClearFaults();
        for (const Opened& c : channels) SendDriverMessage(c.handle, DVM_STREAM_FINI, 0, 0);
        std::vector<Opened> refused;
        for (const Opened& c : channels)
            if (CloseDriver(c.handle, 0, 0) == 0) refused.push_back(c);
        channels.clear();
        // A close the driver refuses keeps the layer's instance, and here only a channel
        // that is no longer open is refused (closed by its own DRV_CLOSE, or by another
        // instance of the same channel id). Its client ends the instance as an
        // application would: the channel opened again through the same handle, then
        // closed. Left behind, each such instance would also make the input's allocations
        // outnumber its frees, and every such input would be run again for a leak search.
        for (const Opened& c : refused) {
            VIDEO_OPEN_PARMS parms{};
            parms.dwSize = sizeof parms;
            parms.fccType = mmioFOURCC('v', 'c', 'a', 'p');
            parms.dwVersion = VIDEOAPIVERSION;
            parms.dwFlags = c.flags;
            static const char16_t kNoParameters[] = u"";
            if (SendDriverMessage(c.handle, DRV_OPEN, reinterpret_cast<LPARAM>(kNoParameters),
                                  reinterpret_cast<LPARAM>(&parms)) == 0)
                Finding("a channel whose close was refused does not open again through its handle (error " +
                        std::to_string(parms.dwError) + ")");
            if (CloseDriver(c.handle, 0, 0) == 0) Finding("a channel opened again through its handle does not close");
        }
        if (ledger) Check(ledger->FinalProblems(), "stream buffers after every channel closed:");
        Check(vctest::CheckKernelIdle(gControl), "kernel after every channel closed:");
        Check(vctest::CheckRequestLengths(gControl), "kernel request log:");
        // Nothing an input did outlives it: with every channel closed the board is gone, so
        // the kernel device is free for an exclusive open, and the video memory is back.
        // (Seen directly: a channel opened to show it would build a whole board, the most
        // costly step of an input.)
        HANDLE device = CreateFileW(u"\\\\.\\zelcap", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (device == INVALID_HANDLE_VALUE)
            Finding("the kernel device is still held once every channel is closed (error " +
                    std::to_string(GetLastError()) + ")");
        CloseHandle(device);
        if (!platform::OffscreenBlocks().empty()) Finding("video memory is still held once every channel is closed");
        // An open that failed after taking the display's provider keeps it until the next
        // close: a channel opened and closed gives it back, so that the next input starts
        // as this one did (and nothing it allocated outlives it).
        if (platform::DciProviderOpenCount() != 0) {
            DWORD error = 0;
            HDRVR again = vctest::OpenChannel(VIDEO_IN, &error);
            if (!again) Finding("the capture channel does not open once every channel is closed (error " +
                                std::to_string(error) + ")");
            CloseDriver(again, 0, 0);
            if (platform::DciProviderOpenCount() != 0) Finding("a close does not give the display's provider back");
        }
        gControl->ClearLog();
        // The unit's renderers keep the moving parts of recent frames; dropped here, what
        // this input allocated is freed within it, and libFuzzer has no reason to search
        // for a leak (which runs the input twice more and walks the whole heap).
        gControl->ForgetPictures();
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One machine per fuzz process, provisioned once; removed at exit.
    static const auto machine = vctest::CreateFreshMachine();
    setenv(ZELCAP_REQUEST_LOG_ENV, "1", 1);  // the request-length check reads the kernel's log
    // The machine lives as long as this process: its registry needs no file.
    platform::KeepRegistryInMemory();
    std::atexit([] { vctest::RemoveMachine(machine); });
    vctest::ProvisionTestMachine();
    HKEY user = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Multimedia\\Video Capture\\zelcap", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &user, nullptr) != ERROR_SUCCESS)
        Finding("cannot store the capture size");
    for (auto [name, value] : {std::pair{u"Width", kFrameWidth}, std::pair{u"Height", kFrameHeight}})
        RegSetValueExW(user, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(user);
    gControl = vctest::KernelControl();
    if (!gControl) Finding("the kernel driver did not start");
    if (gControl->version < 4) Finding("the kernel's test control is older than this target");
    gTicker = new Ticker;  // never destroyed: its thread runs until the process ends
    gSettingsFile = (machine / "settings.cfg").string();
    // A configuration instance keeps the driver library loaded between inputs.
    if (!OpenDriver(u"msvideo", nullptr, 0)) Finding("the driver does not load");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    gControl->ClearFaults();
    gControl->ClearLog();
    gControl->SetManualClock(1);
    Session session{in, {}, {}, {}};
    for (int steps = 0; steps < 64 && in.remaining_bytes() > 0; ++steps) session.Step();
    session.End();
    // The platform's logs of escapes and message boxes would grow for the whole run, and
    // an input that leaves records behind looks like a leak.
    platform::ClearDisplayEscapeLog();
    platform::ClearMessageBoxLog();
    return 0;
}
