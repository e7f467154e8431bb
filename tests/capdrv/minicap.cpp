// A minimal capture driver for capcheck's own tests: it keeps the capture interface's
// contract with no hardware at all (a 160 x 120 RGB picture, one frame every 10 ms),
// so capcheck must pass it with the hardware checks skipped. Built again with
// MINICAP_FAULT set, each copy breaks one contract, and capcheck must catch it:
//   1  returns the second captured buffer twice
//   2  loses the last queued buffer on reset
//   3  answers 0 to a second DVM_STREAM_INIT
//   4  DVM_FORMAT GET writes a whole header into a buffer too short for it
//   5  DVM_STREAM_RESET never answers (capcheck's watchdog must end the run)
//   6  writes the next frame into the buffer it returned last as well (no longer its own)
//   7  closing the in channel with a stream initialised forgets the stream (no buffer
//      back, no MM_DRVM_CLOSE)
//   8  DVM_STREAM_RESET returns the buffers but leaves the stream running
//   9  DVM_GETVIDEOAPIVER answers 3
//  10  a second open of an open channel succeeds
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "win/windows.h"
#include "win/vfw.h"

#ifndef MINICAP_FAULT
// With 0 every fault branch has a constant false condition, so the default build keeps the
// contract.
#define MINICAP_FAULT 0
#endif

namespace {

using Clock = std::chrono::steady_clock;
// The instance id given to an open without an open record; DRV_CLOSE accepts it, and every other
// message for it goes to DefDriverProc.
constexpr DWORD_PTR kConfigInstance = 9999;
// The largest picture a format SET may ask for, and the destination rectangle reported for the
// external-in channel.
constexpr DWORD kMaxWidth = 640, kMaxHeight = 480;

// Indexed by error number; index 0 is refused in ErrorText, so only numbers 1 and 2 have a text.
const char16_t* const kErrorTexts[] = {
    nullptr,
    u"The capture device failed.",
    u"The format is not supported.",
};

// Created by DVM_STREAM_INIT and owned through g.stream until StreamFini deletes it; the worker
// thread delivers frames from the queue only while running is set.
struct Stream {
    VIDEO_STREAM_INIT_PARMS client{};
    std::thread worker;
    std::mutex mutex;            // the queue and the flags
    std::mutex delivery;         // held while a buffer goes back to the client
    // Notified on AddBuffer, start and quit; the worker also wakes every 10 ms on its own.
    std::condition_variable wake;
    std::deque<LPVIDEOHDR> queue;
    bool running = false, quit = false;
    Clock::time_point opened = Clock::now();
    int delivered = 0;
    LPVIDEOHDR returned = nullptr;  // the last buffer given back with a frame

    // Milliseconds since the stream was created, cut to 32 bits; used both as the capture time and
    // as the stream position.
    DWORD Now() const {
        return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened).count());
    }
    // Passes the high word of the client's flags as the callback kind, hVideo as the driver handle
    // and dwCallbackInst as the user value; the second parameter is always 0.
    void Callback(UINT message, DWORD_PTR param1) {
        DriverCallback(client.dwCallback, HIWORD(client.dwFlags), reinterpret_cast<HDRVR>(client.hVideo), message,
                       client.dwCallbackInst, param1, 0);
    }
};

// The one driver-wide state. open is indexed by instance id, which is the channel number, and
// DRV_CLOSE refuses ids above 4 before indexing it. stream is null whenever no stream is
// initialised.
struct Driver {
    bool open[5] = {};
    BITMAPINFOHEADER format{};
    WORD paletteEntries = 16;
    PALETTEENTRY palette[256] = {};
    RECT overlay{0, 0, 160, 120};
    Stream* stream = nullptr;
} g;

// Runs on DRV_LOAD. 160 x 120 at 3 bytes a pixel gives 57600 bytes, and the 16 grey entries step
// by 17 from 0 to 255.
void InitDefaults() {
    g.format = {};
    g.format.biSize = sizeof(BITMAPINFOHEADER);
    g.format.biWidth = 160;
    g.format.biHeight = 120;
    g.format.biPlanes = 1;
    g.format.biBitCount = 24;
    g.format.biCompression = BI_RGB;
    g.format.biSizeImage = 160 * 3 * 120;
    for (int i = 0; i < 16; ++i) g.palette[i] = {BYTE(i * 17), BYTE(i * 17), BYTE(i * 17), 0};
}

// Fills at most the smaller of the buffer and the image with the low byte of the time: a 4096-byte
// buffer takes 4096 bytes, a 100000-byte one takes 57600.
DWORD Render(LPVIDEOHDR header, DWORD time) {
    const DWORD bytes = std::min(header->dwBufferLength, g.format.biSizeImage);
    std::memset(header->lpData, static_cast<int>(time & 0xFF), bytes);
    header->dwBytesUsed = bytes;
    header->dwTimeCaptured = time;
    return bytes;
}

// The mutex is released before delivery is taken, so the order is always delivery and then mutex,
// as in Halt, and AddBuffer and start are not held up while a Halt waits on delivery.
void Work(Stream* s) {
    std::unique_lock lock(s->mutex);
    while (!s->quit) {
        s->wake.wait_for(lock, std::chrono::milliseconds(10));
        if (s->quit || !s->running || s->queue.empty()) continue;
        lock.unlock();
        std::lock_guard deliver(s->delivery);
        lock.lock();
        // Stopped or reset while this thread waited: nothing goes back.
        if (!s->running || s->queue.empty()) continue;
        LPVIDEOHDR header = s->queue.front();
        s->queue.pop_front();
        // Render and the callback run without the mutex, so a function callback that queues a
        // buffer again does not block on it; delivery stays held, so Halt returns only after this
        // buffer has gone back.
        lock.unlock();
        Render(header, s->Now());
        if (MINICAP_FAULT == 6 && s->returned)
            std::memset(s->returned->lpData, 0x5A, std::min<DWORD>(s->returned->dwBufferLength, 64));
        // A filled buffer is flagged done and key frame; buffers handed back unfilled by
        // ReturnQueue get only VHDR_DONE.
        header->dwFlags |= VHDR_DONE | VHDR_KEYFRAME;
        s->returned = header;
        s->Callback(MM_DRVM_DATA, reinterpret_cast<DWORD_PTR>(header));
        if (MINICAP_FAULT == 1 && ++s->delivered == 2) s->Callback(MM_DRVM_DATA, reinterpret_cast<DWORD_PTR>(header));
        lock.lock();
    }
}

// Returns every queued buffer with VHDR_DONE, in order.
void ReturnQueue(Stream* s, bool reset) {
    // The queue is taken whole under the lock and emptied, so the worker finds nothing more; the
    // callbacks run after the lock is released.
    std::deque<LPVIDEOHDR> queue;
    {
        std::lock_guard lock(s->mutex);
        queue.swap(s->queue);
    }
    if (MINICAP_FAULT == 2 && reset && !queue.empty()) queue.pop_back();
    for (LPVIDEOHDR header : queue) {
        header->dwFlags |= VHDR_DONE;
        s->Callback(MM_DRVM_DATA, reinterpret_cast<DWORD_PTR>(header));
    }
}

// Once this returns, no delivery is under way, and the worker starts no new one until running is
// set again, because it checks running again after taking delivery.
void Halt(Stream* s) {
    {
        std::lock_guard lock(s->mutex);
        s->running = false;
    }
    std::lock_guard deliver(s->delivery);  // a delivery under way ends first
}

// The client's record is copied, so it need not outlive the call. MM_DRVM_OPEN goes out before the
// worker starts, so it comes before any MM_DRVM_DATA; a second init is refused with
// DV_ERR_ALLOCATED.
DWORD StreamInit(LPVIDEO_STREAM_INIT_PARMS parms) {
    if (!parms) return DV_ERR_PARAM1;
    if (g.stream) return MINICAP_FAULT == 3 ? DV_ERR_OK : DV_ERR_ALLOCATED;
    auto* s = new Stream;
    s->client = *parms;
    g.stream = s;
    s->Callback(MM_DRVM_OPEN, 0);
    s->worker = std::thread(Work, s);
    return DV_ERR_OK;
}

// The worker is joined before the remaining buffers go back, so none is delivered twice, and every
// buffer comes back before MM_DRVM_CLOSE.
DWORD StreamFini() {
    Stream* s = g.stream;
    if (!s) return DV_ERR_NONSPECIFIC;
    Halt(s);
    {
        std::lock_guard lock(s->mutex);
        s->quit = true;
    }
    s->wake.notify_all();
    s->worker.join();
    ReturnQueue(s, false);
    s->Callback(MM_DRVM_CLOSE, 0);
    g.stream = nullptr;
    delete s;
    return DV_ERR_OK;
}

// Needs an initialised stream and a buffer with data and a length; a header already in the queue
// is refused rather than queued twice.
DWORD AddBuffer(LPVIDEOHDR header) {
    Stream* s = g.stream;
    if (!s) return DV_ERR_NONSPECIFIC;
    if (!header || !header->lpData || header->dwBufferLength == 0) return DV_ERR_PARAM1;
    std::lock_guard lock(s->mutex);
    if (std::find(s->queue.begin(), s->queue.end(), header) != s->queue.end()) return DV_ERR_PARAM1;
    s->queue.push_back(header);
    s->wake.notify_all();
    return DV_ERR_OK;
}

// Reached only for the in channel; every stream message except INIT answers DV_ERR_NONSPECIFIC
// when no stream exists.
DWORD InStream(UINT message, LPARAM p1, LPARAM p2) {
    Stream* s = g.stream;
    switch (message) {
        case DVM_STREAM_INIT: return StreamInit(reinterpret_cast<LPVIDEO_STREAM_INIT_PARMS>(p1));
        case DVM_STREAM_FINI: return StreamFini();
        case DVM_STREAM_ADDBUFFER: return AddBuffer(reinterpret_cast<LPVIDEOHDR>(p1));
        case DVM_STREAM_GETERROR:
            if (p1) *reinterpret_cast<LPDWORD>(p1) = DV_ERR_OK;
            if (p2) *reinterpret_cast<LPDWORD>(p2) = 0;
            return DV_ERR_OK;
        case DVM_STREAM_GETPOSITION: {
            // The size is checked before the stream, so a wrong size gives DV_ERR_SIZEFIELD even
            // with no stream.
            if (p2 != LPARAM(sizeof(MMTIME))) return DV_ERR_SIZEFIELD;
            if (!s) return DV_ERR_NONSPECIFIC;
            if (!p1) return DV_ERR_PARAM1;
            auto* time = reinterpret_cast<LPMMTIME>(p1);
            time->wType = TIME_MS;
            time->u.ms = s->Now();
            return DV_ERR_OK;
        }
        case DVM_STREAM_START:
            if (!s) return DV_ERR_NONSPECIFIC;
            {
                std::lock_guard lock(s->mutex);
                s->running = true;
            }
            s->wake.notify_all();
            return DV_ERR_OK;
        case DVM_STREAM_STOP:
            if (!s) return DV_ERR_NONSPECIFIC;
            Halt(s);
            return DV_ERR_OK;
        // Stops the stream and hands back every queued buffer, but the stream stays initialised,
        // and buffers added afterwards wait for another start.
        case DVM_STREAM_RESET:
            if (!s) return DV_ERR_NONSPECIFIC;
            while (MINICAP_FAULT == 5) std::this_thread::sleep_for(std::chrono::seconds(1));
            {
                // Read before Halt clears it.
                const bool running = s->running;
                Halt(s);
                ReturnQueue(s, true);
                if (MINICAP_FAULT == 8 && running) {
                    std::lock_guard lock(s->mutex);
                    s->running = true;
                }
            }
            return DV_ERR_OK;
        default: return DV_ERR_NOTSUPPORTED;
    }
}

// Captures one frame without the stream; it is refused while a stream is running. Time 0 makes
// every filled byte 0.
DWORD Frame(LPVIDEOHDR header) {
    if (!header) return DV_ERR_PARAM1;
    if (!header->lpData || header->dwBufferLength == 0) return DV_ERR_PARAM1;
    if (g.stream) {
        std::lock_guard lock(g.stream->mutex);
        if (g.stream->running) return DV_ERR_NONSPECIFIC;
    }
    Render(header, 0);
    header->dwFlags |= VHDR_DONE;
    return DV_ERR_OK;
}

// QUERYSIZE answers the header size. GET needs room for a whole header, and SET takes exactly one
// header: 16- or 24-bit RGB, one plane, 1 to 640 by 1 to 480.
DWORD Format(DWORD flags, LPVIDEOCONFIGPARMS parms) {
    if (!parms) return DV_ERR_PARAM2;
    switch (flags) {
        case VIDEO_CONFIGURE_QUERYSIZE:
        case VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_QUERYSIZE:
            if (!parms->lpdwReturn) return DV_ERR_PARAM1;
            *parms->lpdwReturn = sizeof(BITMAPINFOHEADER);
            return DV_ERR_OK;
        case VIDEO_CONFIGURE_GET:
        case VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_CURRENT:
            if (!parms->lpData1) return DV_ERR_PARAM1;
            if (MINICAP_FAULT == 4) {
                std::memcpy(parms->lpData1, &g.format, sizeof g.format);
                return DV_ERR_OK;
            }
            if (parms->dwSize1 < sizeof(BITMAPINFOHEADER)) return DV_ERR_SIZEFIELD;
            std::memcpy(parms->lpData1, &g.format, sizeof g.format);
            return DV_ERR_OK;
        case VIDEO_CONFIGURE_SET:
        case VIDEO_CONFIGURE_SET | VIDEO_CONFIGURE_CURRENT: {
            if (!parms->lpData1) return DV_ERR_PARAM1;
            if (parms->dwSize1 != sizeof(BITMAPINFOHEADER)) return DV_ERR_SIZEFIELD;
            BITMAPINFOHEADER h;
            std::memcpy(&h, parms->lpData1, sizeof h);
            if (h.biSize != sizeof h) return DV_ERR_PARAM2;
            if (h.biPlanes != 1 || h.biCompression != BI_RGB || (h.biBitCount != 16 && h.biBitCount != 24))
                return DV_ERR_BADFORMAT;
            if (h.biWidth <= 0 || DWORD(h.biWidth) > kMaxWidth || h.biHeight <= 0 || DWORD(h.biHeight) > kMaxHeight)
                return DV_ERR_BADFORMAT;
            // Rows are padded to 4 bytes: 161 pixels at 24 bits give (3864 + 31) / 32 * 4 = 484
            // bytes a row, 58080 for 120 rows. Render then fills that many bytes.
            h.biSizeImage = DWORD((h.biWidth * h.biBitCount + 31) / 32 * 4 * h.biHeight);
            g.format = h;
            return DV_ERR_OK;
        }
        // Answers that GET and SET are supported, without looking at the record.
        case VIDEO_CONFIGURE_QUERY | VIDEO_CONFIGURE_SET:
        case VIDEO_CONFIGURE_QUERY | VIDEO_CONFIGURE_GET: return DV_ERR_OK;
        default: return DV_ERR_NOTSUPPORTED;
    }
}

// The palette record is a 2-byte version (0x300), a 2-byte entry count and then 4 bytes per entry:
// 16 entries take 68 bytes and 256 take 1028. A SET of 0 entries is accepted.
DWORD Palette(DWORD flags, LPVIDEOCONFIGPARMS parms) {
    if (!parms) return DV_ERR_PARAM2;
    const DWORD size = 4 + 4 * DWORD(g.paletteEntries);
    switch (flags) {
        case VIDEO_CONFIGURE_QUERYSIZE:
        case VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_QUERYSIZE:
            if (!parms->lpdwReturn) return DV_ERR_PARAM1;
            *parms->lpdwReturn = size;
            return DV_ERR_OK;
        case VIDEO_CONFIGURE_GET:
        case VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_CURRENT: {
            if (!parms->lpData1) return DV_ERR_PARAM1;
            if (parms->dwSize1 < size) return DV_ERR_SIZEFIELD;
            auto* out = static_cast<BYTE*>(parms->lpData1);
            const WORD version = 0x300;
            std::memcpy(out, &version, 2);
            std::memcpy(out + 2, &g.paletteEntries, 2);
            std::memcpy(out + 4, g.palette, 4 * g.paletteEntries);
            return DV_ERR_OK;
        }
        case VIDEO_CONFIGURE_SET:
        case VIDEO_CONFIGURE_SET | VIDEO_CONFIGURE_CURRENT: {
            if (!parms->lpData1) return DV_ERR_PARAM1;
            if (parms->dwSize1 < 4) return DV_ERR_SIZEFIELD;
            const auto* in = static_cast<const BYTE*>(parms->lpData1);
            WORD entries;
            std::memcpy(&entries, in + 2, 2);
            if (entries > 256) return DV_ERR_PARAM1;
            if (parms->dwSize1 < 4 + 4 * DWORD(entries)) return DV_ERR_SIZEFIELD;
            g.paletteEntries = entries;
            std::memcpy(g.palette, in + 4, 4 * entries);
            return DV_ERR_OK;
        }
        case VIDEO_CONFIGURE_QUERY | VIDEO_CONFIGURE_SET:
        case VIDEO_CONFIGURE_QUERY | VIDEO_CONFIGURE_GET: return DV_ERR_OK;
        default: return DV_ERR_NOTSUPPORTED;
    }
}

// Only three cases are answered: the in channel's source rectangle is the current picture size;
// external in's destination is 640 x 480; external out stores any SET that is not inverted, an
// empty one included.
DWORD Rectangle(DWORD_PTR channel, UINT message, LPRECT rect, DWORD flags) {
    if (!rect) return DV_ERR_PARAM1;
    const bool get = flags == (VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_CURRENT) ||
                     flags == (VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_MAX);
    if (channel == VIDEO_IN && message == DVM_SRC_RECT && get) {
        *rect = {0, 0, g.format.biWidth, g.format.biHeight};
        return DV_ERR_OK;
    }
    if (channel == VIDEO_EXTERNALIN && message == DVM_DST_RECT && get) {
        *rect = {0, 0, LONG(kMaxWidth), LONG(kMaxHeight)};
        return DV_ERR_OK;
    }
    if (channel == VIDEO_EXTERNALOUT && (flags & VIDEO_CONFIGURE_SET)) {
        if (rect->right < rect->left || rect->bottom < rect->top) return DV_ERR_PARAM1;
        g.overlay = *rect;
        return DV_ERR_OK;
    }
    return DV_ERR_NOTSUPPORTED;
}

// Copies at most dwLength - 1 characters and always adds a terminator, which is why a length of 0
// is refused; with dwLength 5, four characters and a 0 are written.
DWORD ErrorText(LPVIDEO_GETERRORTEXT_PARMS parms) {
    if (!parms || !parms->lpText) return DV_ERR_PARAM1;
    if (parms->dwLength == 0) return DV_ERR_SIZEFIELD;
    if (parms->dwError == 0 || parms->dwError >= std::size(kErrorTexts)) return DV_ERR_BADERRNUM;
    const std::u16string_view text = kErrorTexts[parms->dwError];
    const size_t n = std::min<size_t>(text.size(), parms->dwLength - 1);
    std::copy_n(text.data(), n, parms->lpText);
    parms->lpText[n] = 0;
    return DV_ERR_OK;
}

// The record must be at least 36 bytes; only external out reports overlay, and every alignment
// field is 1.
DWORD Caps(DWORD_PTR channel, LPCHANNEL_CAPS caps, DWORD size) {
    if (!caps) return DV_ERR_PARAM1;
    if (size < sizeof(CHANNEL_CAPS)) return DV_ERR_SIZEFIELD;
    *caps = {channel == VIDEO_EXTERNALOUT ? VCAPS_OVERLAY : 0u, 1, 1, 1, 1, 1, 1, 1, 1};
    return DV_ERR_OK;
}

// Messages for any channel come first; channels other than in answer only INIT and FINI, and only
// with OK.
DWORD Message(DWORD_PTR channel, UINT message, LPARAM p1, LPARAM p2) {
    switch (message) {
        case DVM_GETERRORTEXT: return ErrorText(reinterpret_cast<LPVIDEO_GETERRORTEXT_PARMS>(p1));
        case DVM_GET_CHANNEL_CAPS: return Caps(channel, reinterpret_cast<LPCHANNEL_CAPS>(p1), DWORD(p2));
        case DVM_DIALOG: return DV_ERR_NOTSUPPORTED;
        case DVM_SRC_RECT:
        case DVM_DST_RECT: return Rectangle(channel, message, reinterpret_cast<LPRECT>(p1), DWORD(p2));
        case DVM_UPDATE: return channel == VIDEO_EXTERNALOUT ? DV_ERR_OK : DV_ERR_NOTSUPPORTED;
        default: break;
    }
    if (channel != VIDEO_IN) {
        if (message == DVM_STREAM_INIT || message == DVM_STREAM_FINI) return DV_ERR_OK;  // capture or overlay on, off
        return DV_ERR_NOTSUPPORTED;
    }
    switch (message) {
        case DVM_FORMAT: return Format(DWORD(p1), reinterpret_cast<LPVIDEOCONFIGPARMS>(p2));
        case DVM_PALETTE: return Palette(DWORD(p1), reinterpret_cast<LPVIDEOCONFIGPARMS>(p2));
        case DVM_FRAME: return Frame(reinterpret_cast<LPVIDEOHDR>(p1));
        default:
            if (message >= DVM_STREAM_MSG_START && message <= DVM_STREAM_MSG_END) return InStream(message, p1, p2);
            return DV_ERR_NOTSUPPORTED;
    }
}

}  // namespace

// DVM_GETVIDEOAPIVER is answered before any instance check, so any id, 0 and the configuration
// instance included, gets it.
extern "C" __attribute__((visibility("default"))) LRESULT DriverProc(DWORD_PTR id, HDRVR driver, UINT message,
                                                                     LPARAM p1, LPARAM p2) {
    if (message == DVM_GETVIDEOAPIVER) {
        if (!p1) return DV_ERR_PARAM1;
        *reinterpret_cast<LPDWORD>(p1) = MINICAP_FAULT == 9 ? 3 : VIDEOAPIVERSION;
        return DV_ERR_OK;
    }
    switch (message) {
        case DRV_LOAD:
            InitDefaults();
            return 1;
        case DRV_FREE:
        case DRV_ENABLE:
        case DRV_DISABLE:
        case DRV_INSTALL: return 1;
        case DRV_OPEN: {
            auto* open = reinterpret_cast<LPVIDEO_OPEN_PARMS>(p2);
            if (!open) return kConfigInstance;
            if (open->fccType != mmioFOURCC('v', 'c', 'a', 'p')) return 0;
            // The low four bits of dwFlags choose the channel, and that number becomes the
            // instance id that later calls pass back as id.
            const DWORD channel = open->dwFlags & 15;
            if (channel != VIDEO_EXTERNALIN && channel != VIDEO_EXTERNALOUT && channel != VIDEO_IN) {
                open->dwError = DV_ERR_BADDEVICEID;
                return 0;
            }
            if (g.open[channel] && MINICAP_FAULT != 10) {
                open->dwError = DV_ERR_ALLOCATED;
                return 0;
            }
            g.open[channel] = true;
            open->dwError = DV_ERR_OK;
            return channel;
        }
        case DRV_CLOSE:
            if (id == 0 || id == kConfigInstance) return 1;
            // Closing the in channel ends its stream through StreamFini, which hands back the
            // buffers and sends MM_DRVM_CLOSE.
            if (id > 4 || !g.open[id]) return 0;
            // The stream leaks with its thread still waiting: never ended, never deleted.
            if (id == VIDEO_IN && g.stream) {
                if (MINICAP_FAULT == 7) g.stream = nullptr;
                else StreamFini();
            }
            g.open[id] = false;
            return 1;
        default:
            // Anything else for instance 0 or the configuration instance goes to DefDriverProc; an
            // open channel's messages go to Message.
            if (id == 0 || id == kConfigInstance) return DefDriverProc(id, driver, message, p1, p2);
            return Message(id, message, p1, p2);
    }
}
