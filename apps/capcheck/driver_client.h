// How the checker reaches a capture driver: through the multimedia layer only
// (OpenDriver, SendDriverMessage, CloseDriver, DriverCallback), as any application
// does. Every message goes through Channel::Send, which traces it with --verbose and
// runs under the watchdog, so that a driver that never answers ends the run with a
// FAIL line instead of hanging it.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "report.h"
#include "win/windows.h"
#include "win/vfw.h"

namespace capcheck {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string ErrorName(LRESULT error);        // "DV_ERR_SIZEFIELD (10)"
std::string MessageName(UINT message);       // "DVM_FORMAT"
std::string Hex(uint64_t value);

// Ends the run with a FAIL line when one driver call takes longer than the limit.
class Watchdog {
public:
    Watchdog(Report& report, std::chrono::seconds limit);
    ~Watchdog();
    // Calls may nest (a message sent from inside a callback while another waits):
    // each Arm answers a token for its Disarm, and the earliest deadline counts.
    uint64_t Arm(std::string what);
    void Disarm(uint64_t token);
    std::chrono::seconds limit() const { return limit_; }

private:
    void Run();
    Report& report_;
    std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool quit_ = false;
    uint64_t next_ = 0;
    struct Call {
        Clock::time_point deadline;
        std::string what;
    };
    std::map<uint64_t, Call> calls_;
    std::thread thread_;
};

// The driver under test and the run's shared settings.
struct Target {
    std::u16string driver;  // an installable-driver name or a library path
    std::string display;
    Report* report = nullptr;
    Watchdog* watchdog = nullptr;
};

// The channel types of the open record.
struct ChannelType {
    DWORD flags;
    const char* name;  // "in", "external-in", ...
};
extern const ChannelType kChannelTypes[4];
const char* ChannelTypeName(DWORD flags);

// One open instance of the driver. Closed by the destructor unless abandoned.
class Channel {
public:
    // Opens with a "vcap" record for the given channel flags. Null when the open fails;
    // *error gets the record's error field.
    static std::unique_ptr<Channel> Open(Target& target, DWORD flags, DWORD* error = nullptr);
    // Opens with the caller's record (or none: the configuration instance).
    static std::unique_ptr<Channel> OpenWith(Target& target, VIDEO_OPEN_PARMS* parms, const char* name);
    ~Channel();

    LRESULT Send(UINT message, LPARAM param1 = 0, LPARAM param2 = 0);
    template <class T>
    LRESULT Send(UINT message, T* param1, LPARAM param2 = 0) {
        return Send(message, reinterpret_cast<LPARAM>(param1), param2);
    }
    template <class T, class U>
    LRESULT Send(UINT message, T* param1, U* param2) {
        return Send(message, reinterpret_cast<LPARAM>(param1), reinterpret_cast<LPARAM>(param2));
    }
    // CloseDriver's answer.
    LRESULT Close();
    // The driver's state is damaged past repair (a header linked into its queue twice):
    // never send it anything again, not even the close, which would hang.
    void Abandon() { abandoned_ = true; }
    bool abandoned() const { return abandoned_; }

    HDRVR handle() const { return handle_; }
    const char* name() const { return name_; }
    Target& target() { return target_; }

private:
    Channel(Target& target, HDRVR handle, const char* name) : target_(target), handle_(handle), name_(name) {}
    Target& target_;
    HDRVR handle_;
    const char* name_;
    bool abandoned_ = false;
};

// ---- memory the driver writes into ----

// A block with a guard zone after it: whatever the driver writes past the size it was
// given lands in the guard, where it is seen, instead of in someone else's memory.
class Guarded {
public:
    static constexpr size_t kGuard = 256;
    static constexpr uint8_t kFill = 0xA5;
    explicit Guarded(size_t size, uint8_t fill = 0xC3);
    uint8_t* data() { return bytes_.data(); }
    size_t size() const { return size_; }
    // Bytes past the size that the driver changed (0 = guard intact).
    size_t Overrun() const;
    // Bytes inside the block that differ from the fill.
    size_t Written(uint8_t fill = 0xC3) const;

private:
    size_t size_;
    std::vector<uint8_t> bytes_;
};

// A capture buffer: its VIDEOHDR and its data, with a guard zone after the data. Lives
// until the process ends (a driver may return it late, and the kernel may still hold it).
struct Buffer {
    VIDEOHDR header{};
    std::unique_ptr<Guarded> data;
    int number = 0;  // in the order of creation
};
Buffer* NewBuffer(DWORD length);
// The header ready to be added again: flags and bytes used cleared.
void Rearm(Buffer* buffer);

// ---- stream client ----

struct Event {
    UINT message;
    VIDEOHDR* header;  // MM_DRVM_DATA
    DWORD flags, bytesUsed, timeCaptured;
    DWORD_PTR param1;
    uint64_t sequence;
};

// A client of a stream with a function callback that records every callback. The
// hook, when set, runs on the driver's callback thread after the record is taken.
class StreamClient {
public:
    VIDEO_STREAM_INIT_PARMS Parms(const Channel& channel, DWORD microSecPerFrame = 33367);
    std::vector<Event> Events();
    std::vector<Event> Data();
    size_t Count(UINT message);
    // Waits until pred holds for the events; false on time-out.
    bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& pred, milliseconds patience);
    bool WaitForData(size_t count, milliseconds patience);
    void SetHook(std::function<void(UINT, VIDEOHDR*)> hook);
    void Clear();

private:
    static void CALLBACK Proc(HDRVR, UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2);
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
    std::function<void(UINT, VIDEOHDR*)> hook_;
    uint64_t sequence_ = 0;
};

// A client that lives until the process ends: a driver may call back until its channel
// closes, and a driver that refused to end its stream calls back from the close.
StreamClient& NewClient();

}  // namespace capcheck
