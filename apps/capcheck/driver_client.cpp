/*
 * Drives a video capture driver through OpenDriver and SendDriverMessage, tracing every call with
 * its message and answer turned into readable names. Each driver call runs under a watchdog thread
 * that reports a hang when the call outlasts a fixed limit. A Channel owns one driver handle, and
 * Guarded buffers keep guard bytes past their end so checks can count overruns. A StreamClient
 * collects the callbacks the driver sends while streaming so tests can wait on them. Buffers and
 * clients live in arenas that are never freed, so their addresses stay valid for the whole
 * process.
 */
#include "driver_client.h"

#include <cstring>
#include <deque>
#include <map>

#include "platform/machine.h"

namespace capcheck {

// Formats as lowercase hex with a 0x prefix, so 255 gives "0xff". Twenty-four bytes hold the
// prefix, 16 digits and the terminator.
std::string Hex(uint64_t value) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// Codes missing from the table are labelled "answer", so 99 gives "answer (99)" and 0 gives
// "DV_ERR_OK (0)".
std::string ErrorName(LRESULT error) {
    static const std::map<LRESULT, const char*> names = {
        {DV_ERR_OK, "DV_ERR_OK"},
        {DV_ERR_NONSPECIFIC, "DV_ERR_NONSPECIFIC"},
        {DV_ERR_BADFORMAT, "DV_ERR_BADFORMAT"},
        {DV_ERR_STILLPLAYING, "DV_ERR_STILLPLAYING"},
        {DV_ERR_UNPREPARED, "DV_ERR_UNPREPARED"},
        {DV_ERR_SYNC, "DV_ERR_SYNC"},
        {DV_ERR_TOOMANYCHANNELS, "DV_ERR_TOOMANYCHANNELS"},
        {DV_ERR_NOTDETECTED, "DV_ERR_NOTDETECTED"},
        {DV_ERR_BADINSTALL, "DV_ERR_BADINSTALL"},
        {DV_ERR_CREATEPALETTE, "DV_ERR_CREATEPALETTE"},
        {DV_ERR_SIZEFIELD, "DV_ERR_SIZEFIELD"},
        {DV_ERR_PARAM1, "DV_ERR_PARAM1"},
        {DV_ERR_PARAM2, "DV_ERR_PARAM2"},
        {DV_ERR_CONFIG1, "DV_ERR_CONFIG1"},
        {DV_ERR_CONFIG2, "DV_ERR_CONFIG2"},
        {DV_ERR_FLAGS, "DV_ERR_FLAGS"},
        {DV_ERR_NOTSUPPORTED, "DV_ERR_NOTSUPPORTED"},
        {DV_ERR_NOMEM, "DV_ERR_NOMEM"},
        {DV_ERR_ALLOCATED, "DV_ERR_ALLOCATED"},
        {DV_ERR_BADDEVICEID, "DV_ERR_BADDEVICEID"},
        {DV_ERR_INVALHANDLE, "DV_ERR_INVALHANDLE"},
        {DV_ERR_BADERRNUM, "DV_ERR_BADERRNUM"},
        {DV_ERR_NO_BUFFERS, "DV_ERR_NO_BUFFERS"},
    };
    auto it = names.find(error);
    return std::string(it != names.end() ? it->second : "answer") + " (" + std::to_string(error) + ")";
}

// Unknown messages fall back to "message N" with the decimal value.
std::string MessageName(UINT message) {
    static const std::map<UINT, const char*> names = {
        {DRV_OPEN, "DRV_OPEN"},
        {DRV_CLOSE, "DRV_CLOSE"},
        {DVM_GETERRORTEXT, "DVM_GETERRORTEXT"},
        {DVM_GETVIDEOAPIVER, "DVM_GETVIDEOAPIVER"},
        {DVM_PALETTE, "DVM_PALETTE"},
        {DVM_FORMAT, "DVM_FORMAT"},
        {DVM_PALETTERGB555, "DVM_PALETTERGB555"},
        {DVM_SRC_RECT, "DVM_SRC_RECT"},
        {DVM_DST_RECT, "DVM_DST_RECT"},
        {DVM_DIALOG, "DVM_DIALOG"},
        {DVM_CONFIGURESTORAGE, "DVM_CONFIGURESTORAGE"},
        {DVM_GET_CHANNEL_CAPS, "DVM_GET_CHANNEL_CAPS"},
        {DVM_UPDATE, "DVM_UPDATE"},
        {DVM_FRAME, "DVM_FRAME"},
        {DVM_STREAM_ADDBUFFER, "DVM_STREAM_ADDBUFFER"},
        {DVM_STREAM_FINI, "DVM_STREAM_FINI"},
        {DVM_STREAM_GETERROR, "DVM_STREAM_GETERROR"},
        {DVM_STREAM_GETPOSITION, "DVM_STREAM_GETPOSITION"},
        {DVM_STREAM_INIT, "DVM_STREAM_INIT"},
        {DVM_STREAM_PREPAREHEADER, "DVM_STREAM_PREPAREHEADER"},
        {DVM_STREAM_RESET, "DVM_STREAM_RESET"},
        {DVM_STREAM_START, "DVM_STREAM_START"},
        {DVM_STREAM_STOP, "DVM_STREAM_STOP"},
        {DVM_STREAM_UNPREPAREHEADER, "DVM_STREAM_UNPREPAREHEADER"},
    };
    auto it = names.find(message);
    return it != names.end() ? it->second : "message " + std::to_string(message);
}

// ---- watchdog ----

Watchdog::Watchdog(Report& report, std::chrono::seconds limit)
    : report_(report), limit_(limit), thread_([this] { Run(); }) {}

// quit_ is set under the lock and then notified, so Run wakes whether it waits on an empty map or
// on a deadline. join then blocks until Run has returned.
Watchdog::~Watchdog() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

// The pre-increment gives each armed call its own token. The notify makes Run rescan, because the
// new deadline may be the earliest.
uint64_t Watchdog::Arm(std::string what) {
    std::lock_guard lock(mutex_);
    const uint64_t token = ++next_;
    calls_[token] = {Clock::now() + limit_, std::move(what)};
    changed_.notify_all();
    return token;
}

// Erasing a token that is not present does nothing. There is no notify here, so Run may still wake
// at the removed deadline and simply rescan.
void Watchdog::Disarm(uint64_t token) {
    std::lock_guard lock(mutex_);
    calls_.erase(token);
}

void Watchdog::Run() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        if (calls_.empty()) {
            changed_.wait(lock);
            continue;
        }
        // A linear scan finds the earliest deadline, because calls_ is keyed by token, not by
        // deadline.
        auto first = calls_.begin();
        for (auto it = calls_.begin(); it != calls_.end(); ++it)
            if (it->second.deadline < first->second.deadline) first = it;
        // The name is copied and the lock released before reporting, so AbortHang never runs while
        // holding the mutex that Arm and Disarm need.
        if (Clock::now() >= first->second.deadline) {
            const std::string what = first->second.what;
            lock.unlock();
            report_.AbortHang("no answer to " + what + " within " + std::to_string(limit_.count()) +
                              " s: the driver hangs");
        }
        const Clock::time_point deadline = first->second.deadline;
        // Sleeps until the earliest deadline or until Arm or the destructor notifies, then loops
        // to rescan.
        changed_.wait_until(lock, deadline);
    }
}

// ---- channels ----

const ChannelType kChannelTypes[4] = {
    {VIDEO_EXTERNALIN, "external-in"},
    {VIDEO_EXTERNALOUT, "external-out"},
    {VIDEO_IN, "in"},
    {VIDEO_OUT, "out"},
};

// Only an exact flag value matches, so combined or unknown flags give the generic "channel".
const char* ChannelTypeName(DWORD flags) {
    for (const auto& type : kChannelTypes)
        if (type.flags == flags) return type.name;
    return "channel";
}

namespace {

// Runs one call to the driver under the watchdog, traced with --verbose.
template <class F>
LRESULT Guard(Target& target, const std::string& what, F&& call) {
    // Without a watchdog the token is 0 and Disarm is skipped, so the call just runs unguarded.
    const uint64_t token = target.watchdog ? target.watchdog->Arm(what) : 0;
    const LRESULT answer = call();
    if (target.watchdog) target.watchdog->Disarm(token);
    return answer;
}

}  // namespace

std::unique_ptr<Channel> Channel::OpenWith(Target& target, VIDEO_OPEN_PARMS* parms, const char* name) {
    const std::string what = std::string("DRV_OPEN (") + name + ")";
    HDRVR handle = nullptr;
    // OpenDriver returns a handle rather than an LRESULT, so the lambda stores the handle and
    // returns a dummy 0 for Guard.
    Guard(target, what, [&] {
        handle = OpenDriver(target.driver.c_str(), nullptr, reinterpret_cast<LPARAM>(parms));
        return LRESULT(0);
    });
    // parms may be null, in which case the trace shows "flags none" and omits dwError.
    target.report->Trace(std::string(name) + ": OpenDriver(" + target.display + ", flags " +
                         (parms ? Hex(parms->dwFlags) : std::string("none")) + ") -> " +
                         (handle ? "opened" : "refused") +
                         (parms ? ", dwError " + ErrorName(parms->dwError) : std::string()));
    if (!handle) return nullptr;
    return std::unique_ptr<Channel>(new Channel(target, handle, name));
}

// Fills the open parameters for the 'vcap' type. The driver's dwError is copied out even when the
// open is refused and null is returned.
std::unique_ptr<Channel> Channel::Open(Target& target, DWORD flags, DWORD* error) {
    VIDEO_OPEN_PARMS parms{};
    parms.dwSize = sizeof parms;
    parms.fccType = mmioFOURCC('v', 'c', 'a', 'p');
    parms.dwVersion = VIDEOAPIVERSION;
    parms.dwFlags = flags;
    auto channel = OpenWith(target, &parms, ChannelTypeName(flags));
    if (error) *error = parms.dwError;
    return channel;
}

// Closes only when a handle is still held and the channel was not abandoned. Close nulls the
// handle, so an explicit Close followed by destruction never closes twice.
Channel::~Channel() {
    if (handle_ && !abandoned_) Close();
}

LRESULT Channel::Send(UINT message, LPARAM param1, LPARAM param2) {
    const std::string what = MessageName(message) + " on " + name_;
    // The answer is traced with both parameters in hex and its error name.
    const LRESULT answer = Guard(target_, what, [&] { return SendDriverMessage(handle_, message, param1, param2); });
    target_.report->Trace(std::string(name_) + ": " + MessageName(message) + "(" + Hex(uint64_t(param1)) + ", " +
                          Hex(uint64_t(param2)) + ") -> " + ErrorName(answer));
    return answer;
}

LRESULT Channel::Close() {
    // Returns 0 without calling the driver once the channel is already closed.
    if (!handle_) return 0;
    const LRESULT answer =
        Guard(target_, std::string("DRV_CLOSE on ") + name_, [&] { return CloseDriver(handle_, 0, 0); });
    target_.report->Trace(std::string(name_) + ": CloseDriver -> " + std::to_string(answer));
    handle_ = nullptr;
    return answer;
}

// ---- memory ----

Guarded::Guarded(size_t size, uint8_t fill) : size_(size), bytes_(size + kGuard, kFill) {
    // bytes_ starts as size + kGuard bytes of kFill. Only the first size bytes are overwritten
    // with fill, so the guard tail keeps kFill for Overrun to check.
    std::memset(bytes_.data(), fill, size);
}

// Counts guard bytes that no longer equal kFill. A driver writing 3 differing bytes past the end
// yields 3.
size_t Guarded::Overrun() const {
    size_t changed = 0;
    for (size_t i = size_; i < bytes_.size(); ++i) changed += bytes_[i] != kFill;
    return changed;
}

// Counts payload bytes the driver changed from fill, which shows how much it actually wrote.
size_t Guarded::Written(uint8_t fill) const {
    size_t changed = 0;
    for (size_t i = 0; i < size_; ++i) changed += bytes_[i] != fill;
    return changed;
}

Buffer* NewBuffer(DWORD length) {
    // Never freed: see Buffer.
    static std::mutex mutex;
    // The deque is allocated with new and never deleted, so buffers the driver may still touch are
    // not destroyed at exit.
    static std::deque<std::unique_ptr<Buffer>>* arena = new std::deque<std::unique_ptr<Buffer>>;
    std::lock_guard lock(mutex);
    auto buffer = std::make_unique<Buffer>();
    buffer->data = std::make_unique<Guarded>(length);
    buffer->header.lpData = buffer->data->data();
    buffer->header.dwBufferLength = length;
    // Numbers are 1-based in creation order across all buffers ever made.
    buffer->number = static_cast<int>(arena->size()) + 1;
    arena->push_back(std::move(buffer));
    return arena->back().get();
}

// Clears the fields the driver fills, so the buffer can be queued again. lpData and dwBufferLength
// are kept.
void Rearm(Buffer* buffer) {
    buffer->header.dwFlags = 0;
    buffer->header.dwBytesUsed = 0;
    buffer->header.dwTimeCaptured = 0;
}

// ---- stream client ----

VIDEO_STREAM_INIT_PARMS StreamClient::Parms(const Channel& channel, DWORD microSecPerFrame) {
    // Routes the driver's callbacks to Proc with this client as the instance value. The client
    // must therefore outlive the stream, which NewClient ensures.
    VIDEO_STREAM_INIT_PARMS parms{};
    parms.dwMicroSecPerFrame = microSecPerFrame;
    parms.dwCallback = reinterpret_cast<DWORD_PTR>(&StreamClient::Proc);
    parms.dwCallbackInst = reinterpret_cast<DWORD_PTR>(this);
    parms.dwFlags = CALLBACK_FUNCTION;
    parms.hVideo = reinterpret_cast<DWORD_PTR>(channel.handle());
    return parms;
}

void CALLBACK StreamClient::Proc(HDRVR, UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR) {
    auto* self = reinterpret_cast<StreamClient*>(user);
    // Header fields are copied at callback time, so each Event records the values as they were
    // when that callback arrived.
    Event event{message, nullptr, 0, 0, 0, param1, 0};
    if (message == MM_DRVM_DATA && param1 != 0) {
        event.header = reinterpret_cast<VIDEOHDR*>(param1);
        event.flags = event.header->dwFlags;
        event.bytesUsed = event.header->dwBytesUsed;
        event.timeCaptured = event.header->dwTimeCaptured;
    }
    // The hook is copied under the lock and called only after unlocking and notifying, so a hook
    // can call SetHook or Events without deadlocking.
    std::function<void(UINT, VIDEOHDR*)> hook;
    {
        std::lock_guard lock(self->mutex_);
        event.sequence = ++self->sequence_;
        self->events_.push_back(event);
        hook = self->hook_;
    }
    self->changed_.notify_all();
    if (hook) hook(message, event.header);
}

// Returns a copy, so callers can iterate while callbacks keep appending.
std::vector<Event> StreamClient::Events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Event> StreamClient::Data() {
    std::vector<Event> data;
    for (const Event& e : Events())
        if (e.message == MM_DRVM_DATA) data.push_back(e);
    return data;
}

size_t StreamClient::Count(UINT message) {
    size_t n = 0;
    for (const Event& e : Events()) n += e.message == message;
    return n;
}

bool StreamClient::WaitUntil(const std::function<bool(const std::vector<Event>&)>& pred, milliseconds patience) {
    std::unique_lock lock(mutex_);
    // pred runs under the lock on the live events. The result is false only if patience runs out
    // while pred is still false.
    return changed_.wait_for(lock, patience, [&] { return pred(events_); });
}

bool StreamClient::WaitForData(size_t count, milliseconds patience) {
    return WaitUntil(
        [count](const std::vector<Event>& events) {
            size_t n = 0;
            // Counts every data event since the last Clear, not just new ones.
            for (const Event& e : events) n += e.message == MM_DRVM_DATA;
            return n >= count;
        },
        patience);
}

void StreamClient::SetHook(std::function<void(UINT, VIDEOHDR*)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

StreamClient& NewClient() {
    static std::mutex mutex;
    // Clients are never freed, so the instance pointer a driver holds stays valid even for late
    // callbacks.
    static auto* clients = new std::deque<std::unique_ptr<StreamClient>>;
    std::lock_guard lock(mutex);
    clients->push_back(std::make_unique<StreamClient>());
    return *clients->back();
}

void StreamClient::Clear() {
    std::lock_guard lock(mutex_);
    // Only the events are dropped. sequence_ keeps counting, so sequence numbers stay unique
    // across clears.
    events_.clear();
}

}  // namespace capcheck
