// Overlapped I/O on files: a request either completes at once or is pending
// (ERROR_IO_PENDING); either way GetOverlappedResult gives its outcome, the OVERLAPPED
// carries its status and byte count, and its event is set when it ends.
#include <cstring>
#include <vector>

#include "conformance.h"

namespace conf {
namespace {

constexpr DWORD kFileSize = 4096;
constexpr ULONG_PTR kStatusPending = 0x103;

BYTE PatternAt(DWORD offset) { return static_cast<BYTE>(offset * 7 + offset / 256); }

// Starts a read or write at `offset` and waits for it through GetOverlappedResult.
// Answers the byte count, or -1 with *error set; *startedOk tells whether the call
// answered as it may (done, or pending).
long long Transfer(HANDLE file, bool write, void* buffer, DWORD bytes, DWORD offset, HANDLE event, DWORD* error,
                   bool* startedOk) {
    OVERLAPPED ov{};
    ov.Offset = offset;
    ov.hEvent = event;
    BOOL ok = write ? WriteFile(file, buffer, bytes, nullptr, &ov) : ReadFile(file, buffer, bytes, nullptr, &ov);
    *error = ok ? 0 : GetLastError();
    *startedOk = ok || *error == ERROR_IO_PENDING;
    if (!ok && *error != ERROR_IO_PENDING) return -1;
    DWORD done = 0;
    if (!GetOverlappedResult(file, &ov, &done, TRUE)) {
        *error = GetLastError();
        return -1;
    }
    if (ov.Internal == kStatusPending || ov.InternalHigh != done) {
        *error = 0xFFFF;  // the record does not tell the outcome
        return -1;
    }
    return done;
}

}  // namespace

void FileChecks() {
    const WString path = ScratchFile("overlapped.bin");
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Check("files.create", false, "error " + std::to_string(GetLastError()));
        return;
    }
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);  // set: a started request resets it

    std::vector<BYTE> pattern(kFileSize);
    for (DWORD i = 0; i < kFileSize; ++i) pattern[i] = PatternAt(i);
    DWORD error = 0;
    bool started = false;
    long long n = Transfer(file, true, pattern.data(), kFileSize, 0, event, &error, &started);
    Covers({"CreateFileW", "GetOverlappedResult"});
    // Either answer is right for the start of a file write: done at once, or pending.
    Setup("files.write_started", started, "error " + std::to_string(error));
    Equal("files.write_result", n, kFileSize);
    Equal("files.event_set_at_end", WaitForSingleObject(event, 0), WAIT_OBJECT_0);

    // Reads at the OVERLAPPED's offset, short at the end of the file, and none past it.
    struct Read {
        const char* id;
        DWORD offset, bytes;
        long long want;
    };
    const Read reads[] = {
        {"files.read_at_offset", 1000, 100, 100},
        {"files.read_short_at_end", kFileSize - 96, 200, 96},
    };
    for (const Read& r : reads) {
        std::vector<BYTE> buffer(r.bytes, 0);
        n = Transfer(file, false, buffer.data(), r.bytes, r.offset, event, &error, &started);
        const bool same = n == r.want && std::memcmp(buffer.data(), pattern.data() + r.offset, r.bytes > n ? n : r.bytes) == 0;
        Check(r.id, started && same, "bytes " + std::to_string(n) + ", error " + std::to_string(error));
    }
    BYTE past[16];
    n = Transfer(file, false, past, sizeof past, kFileSize + 100, event, &error, &started);
    Check("files.read_past_end_eof", n == -1 && error == ERROR_HANDLE_EOF,
          "bytes " + std::to_string(n) + ", error " + std::to_string(error));

    // Without an event the file handle itself tells the end.
    BYTE small[8] = {};
    n = Transfer(file, false, small, sizeof small, 8, nullptr, &error, &started);
    Check("files.read_without_event", n == 8 && std::memcmp(small, pattern.data() + 8, 8) == 0);

    // Several requests outstanding at once, each with its own event, all complete.
    constexpr int kRequests = 4;
    OVERLAPPED ovs[kRequests] = {};
    HANDLE events[kRequests];
    BYTE buffers[kRequests][256];
    bool allStarted = true;
    for (int i = 0; i < kRequests; ++i) {
        events[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ovs[i].Offset = static_cast<DWORD>(i * 1024);
        ovs[i].hEvent = events[i];
        if (!ReadFile(file, buffers[i], 256, nullptr, &ovs[i]) && GetLastError() != ERROR_IO_PENDING) allStarted = false;
    }
    DWORD all = WaitForMultipleObjects(kRequests, events, TRUE, 5000);
    bool allRight = allStarted && all == WAIT_OBJECT_0;
    for (int i = 0; i < kRequests; ++i) {
        DWORD done = 0;
        allRight = allRight && GetOverlappedResult(file, &ovs[i], &done, FALSE) && done == 256 &&
                   std::memcmp(buffers[i], pattern.data() + i * 1024, 256) == 0;
        CloseHandle(events[i]);
    }
    Check("files.several_outstanding", allRight, "wait " + std::to_string(all));

    // The first handle shares nothing: a second open is refused.
    SetLastError(0);
    HANDLE second = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                0, nullptr);
    Fails("files.sharing_violation", second == INVALID_HANDLE_VALUE, GetLastError(), ERROR_SHARING_VIOLATION);
    if (second != INVALID_HANDLE_VALUE) CloseHandle(second);
    CloseHandle(file);
    file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);

    // Closing the handle does not lose a request in flight: it still ends, with its bytes.
    {
        HANDLE closing = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED, nullptr);
        OVERLAPPED inFlight{};
        inFlight.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        BYTE buffer[512];
        BOOL begun = closing != INVALID_HANDLE_VALUE &&
                     (ReadFile(closing, buffer, sizeof buffer, nullptr, &inFlight) || GetLastError() == ERROR_IO_PENDING);
        if (closing != INVALID_HANDLE_VALUE) CloseHandle(closing);
        const DWORD ended = WaitForSingleObject(inFlight.hEvent, 5000);
        Check("files.close_while_pending",
              begun && ended == WAIT_OBJECT_0 && inFlight.Internal == 0 && inFlight.InternalHigh == sizeof buffer,
              "wait " + std::to_string(ended) + ", status " + std::to_string(inFlight.Internal) + ", " +
                  std::to_string(inFlight.InternalHigh) + " bytes");
        CloseHandle(inFlight.hEvent);
    }

    // A request still pending: GetOverlappedResult without waiting says so.
    OVERLAPPED pending{};
    pending.Internal = kStatusPending;
    DWORD done = 0;
    SetLastError(0);
    BOOL ok = GetOverlappedResult(file, &pending, &done, FALSE);
    Fails("files.incomplete_without_wait", !ok, GetLastError(), ERROR_IO_INCOMPLETE);
    CloseHandle(file);

    // A handle opened without FILE_FLAG_OVERLAPPED: the OVERLAPPED's offset is used, the
    // call returns when done and the file pointer follows; at the end of the file a read
    // at an offset fails, one at the file pointer reads nothing.
    file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    OVERLAPPED at{};
    at.Offset = 2048;
    at.hEvent = event;
    ResetEvent(event);
    BYTE four[4] = {};
    DWORD got = 0;
    ok = ReadFile(file, four, 4, &got, &at);
    Check("files.synchronous_with_offset", ok && got == 4 && std::memcmp(four, pattern.data() + 2048, 4) == 0 &&
                                               WaitForSingleObject(event, 0) == WAIT_OBJECT_0);
    got = 99;
    OVERLAPPED end{};
    end.Offset = kFileSize;
    ok = ReadFile(file, four, 4, &got, nullptr);
    Check("files.pointer_follows_offset_read", ok && got == 4 && std::memcmp(four, pattern.data() + 2052, 4) == 0);
    SetLastError(0);
    ok = ReadFile(file, four, 4, &got, &end);
    Fails("files.synchronous_offset_at_end", !ok, GetLastError(), ERROR_HANDLE_EOF);
    ok = ReadFile(file, four, 4, &got, nullptr);
    Check("files.synchronous_pointer_at_end", ok && got == 0);
    SetLastError(0);
    ok = WriteFile(file, four, 4, &got, nullptr);
    Fails("files.write_needs_access", !ok, GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(file);

    // Opening: CREATE_NEW on an existing file, OPEN_EXISTING on a missing one.
    SetLastError(0);
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, CREATE_NEW, 0, nullptr);
    Fails("files.create_new_exists", h == INVALID_HANDLE_VALUE, GetLastError(), ERROR_FILE_EXISTS);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    const WString missing = ScratchFile("missing.bin");
    SetLastError(0);
    h = CreateFileW(missing.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    Fails("files.open_missing", h == INVALID_HANDLE_VALUE, GetLastError(), ERROR_FILE_NOT_FOUND);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    CloseHandle(event);
}

}  // namespace conf
