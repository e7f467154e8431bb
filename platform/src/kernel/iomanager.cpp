// The I/O manager: devices created by kernel driver modules, the files opened on
// them (CreateFileW on "\\.\Name"), and buffered device I/O control requests with
// and without OVERLAPPED.
//
// A request's state (the IRP, its system buffer, what to write back where) lives
// in a refcounted Request. The caller holds it while it waits, and the request
// holds itself from dispatch until IoCompleteRequest, so neither closing the
// handle nor the caller giving up on a pending request frees memory the driver
// still writes to. The request also holds its file (so the FILE_OBJECT the driver
// sees stays valid) and the caller's event object.
//
// A machine has one of each device, whichever process opens it: a process holds an
// flock on <machine>/devices/<NAME>.lock while it has the device open, exclusive (with
// its pid written there) while one of its opens does not share reading or writing, else
// shared. An open in another process that conflicts fails with ERROR_SHARING_VIOLATION,
// as one in this process does by the sharing rules; the kernel releases the lock when
// the last handle closes or the process dies.
//
// Completion writes in this order: the output into the caller's buffer, the
// OVERLAPPED's byte count, its status (a release store), then, under the wait
// lock, the request's completion and the caller's event. A thread woken by the
// event, or one that reads OVERLAPPED.Internal through GetOverlappedResult, sees
// the output.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "kernel/diskfile.h"
#include "kernel/kernel_modules.h"
#include "base/objects.h"
#include "platform/machine.h"
#include "win/ddk.h"
#include "win/winbase.h"

namespace platform {
namespace {

std::u16string FoldName(std::u16string_view name) {
    std::u16string folded(name);
    for (auto& c : folded)
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    return folded;
}

// Access kinds that sharing is checked for (generic rights and the file-specific
// read and write data rights).
constexpr DWORD kFileReadData = 0x0001;
constexpr DWORD kFileWriteData = 0x0002;

bool WantsRead(DWORD access) { return access & (GENERIC_READ | GENERIC_ALL | kFileReadData); }
bool WantsWrite(DWORD access) { return access & (GENERIC_WRITE | GENERIC_ALL | kFileWriteData); }
bool WantsDelete(DWORD access) { return access & (DELETE | GENERIC_ALL); }

struct Device {
    DEVICE_OBJECT object{};
    std::u16string name;
    std::unique_ptr<std::max_align_t[]> extension;
    // Sharing state of the files open on the device (under IoState::mutex).
    uint32_t openCount = 0, readers = 0, writers = 0, deleters = 0;
    uint32_t sharedRead = 0, sharedWrite = 0, sharedDelete = 0;
    // This process's hold on the device's lock file: one descriptor for all its opens,
    // exclusive while any of them does not share (under IoState::mutex).
    int lockFd = -1;
    uint32_t exclusiveHolds = 0, sharedHolds = 0;
};

struct IoState {
    std::mutex mutex;
    std::map<std::u16string, std::shared_ptr<Device>> byName;  // folded names
    std::map<const DEVICE_OBJECT*, std::shared_ptr<Device>> byObject;
    std::map<const DRIVER_OBJECT*, uint32_t> filesPerDriver;  // file objects alive
};

IoState& Io() {
    static IoState* state = new IoState;  // never destroyed: detached threads may complete requests at exit
    return *state;
}

struct Request;

class DeviceFile : public KernelObject, public std::enable_shared_from_this<DeviceFile> {
public:
    DeviceFile(std::shared_ptr<Device> device, DWORD access, DWORD share, DWORD flags)
        : KernelObject(ObjectKind::File), device_(std::move(device)) {
        object.DeviceObject = &device_->object;
        object.DesiredAccess = access;
        object.ShareAccess = share;
        object.Flags = flags;
        std::lock_guard lock(Io().mutex);
        ++Io().filesPerDriver[device_->object.DriverObject];
    }
    ~DeviceFile() override {
        ReleaseMachineLock();
        std::lock_guard lock(Io().mutex);
        auto it = Io().filesPerDriver.find(device_->object.DriverObject);
        if (it != Io().filesPerDriver.end() && --it->second == 0) Io().filesPerDriver.erase(it);
    }

    FILE_OBJECT object{};
    Device& device() const { return *device_; }
    bool overlapped() const { return object.Flags & FILE_FLAG_OVERLAPPED; }

    // Records the open in the device's sharing state unless it conflicts with the
    // files already open there.
    bool AcquireShareAccess();
    void ReleaseShareAccess();
    // The same across the processes of the machine (see the top of this file).
    bool AcquireMachineLock();
    void ReleaseMachineLock();

    void AddPending(Request* request) {
        std::lock_guard lock(pendingMutex_);
        pending_.push_back(request);
    }
    void RemovePending(Request* request) {
        std::lock_guard lock(pendingMutex_);
        std::erase(pending_, request);
    }
    std::vector<std::shared_ptr<Request>> Pending();

    void HandleClosed() override;

private:
    std::shared_ptr<Device> device_;
    bool shareCounted_ = false;
    enum class Hold { None, Shared, Exclusive } hold_ = Hold::None;
    std::mutex pendingMutex_;
    std::vector<Request*> pending_;  // requests dispatched and not completed
};

// The system buffer of a request: small ones (every record of the capture protocol)
// live inside the request, larger ones on the heap.
class SystemBuffer {
public:
    void Resize(size_t size) {
        size_ = size;
        if (size > inline_.size()) large_.resize(size);
    }
    std::byte* data() { return size_ == 0 ? nullptr : size_ <= inline_.size() ? inline_.data() : large_.data(); }
    size_t size() const { return size_; }

private:
    std::array<std::byte, 128> inline_;
    std::vector<std::byte> large_;
    size_t size_ = 0;
};

// Requests come and go at the rate of frames: the memory of those that ended is kept
// (a few blocks of the one size that std::allocate_shared asks for) for the next ones.
class RequestMemory {
public:
    static void* Take(size_t size) {
        RequestMemory& pool = Instance();
        {
            std::lock_guard lock(pool.mutex_);
            if (size == pool.blockSize_ && pool.count_ > 0) return pool.free_[--pool.count_];
        }
        return ::operator new(size);
    }
    static void Give(void* block, size_t size) {
        RequestMemory& pool = Instance();
        {
            std::lock_guard lock(pool.mutex_);
            if (pool.blockSize_ == 0) pool.blockSize_ = size;
            if (size == pool.blockSize_ && pool.count_ < pool.free_.size()) {
                pool.free_[pool.count_++] = block;
                return;
            }
        }
        ::operator delete(block);
    }

private:
    static RequestMemory& Instance() {
        static RequestMemory* pool = new RequestMemory;  // never destroyed: requests may end at exit
        return *pool;
    }
    std::mutex mutex_;
    size_t blockSize_ = 0;
    std::array<void*, 16> free_{};
    size_t count_ = 0;
};

template <typename T>
struct RequestAllocator {
    using value_type = T;
    RequestAllocator() = default;
    template <typename U>
    RequestAllocator(const RequestAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(RequestMemory::Take(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { RequestMemory::Give(p, n * sizeof(T)); }
    template <typename U>
    bool operator==(const RequestAllocator<U>&) const {
        return true;
    }
};

struct Request : Waitable, std::enable_shared_from_this<Request> {
    explicit Request(std::shared_ptr<DeviceFile> file, UCHAR major) : file(std::move(file)) {
        irp.MajorFunction = major;
        irp.FileObject = &this->file->object;
        irp.PlatformPrivate = this;
    }

    IRP irp{};
    std::shared_ptr<DeviceFile> file;
    SystemBuffer systemBuffer;
    void* output = nullptr;  // the caller's output buffer
    ULONG outputSize = 0;
    OVERLAPPED* overlapped = nullptr;
    std::shared_ptr<EventObject> event;
    DWORD issuingThread = 0;

    std::shared_ptr<Request> self;  // the driver's reference, from dispatch to completion
    std::atomic<bool> completing{false};
    std::atomic<PDRIVER_CANCEL> cancelRoutine{nullptr};

    // Under WaitMutex().
    bool completed = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;

    bool IsSignalledLocked() const override { return completed; }
};

bool DeviceFile::AcquireShareAccess() {
    const DWORD access = object.DesiredAccess, share = object.ShareAccess;
    const bool read = WantsRead(access), write = WantsWrite(access), del = WantsDelete(access);
    if (!read && !write && !del) return true;  // opens for neither reading, writing nor deleting never conflict
    const bool shareRead = share & FILE_SHARE_READ, shareWrite = share & FILE_SHARE_WRITE,
               shareDelete = share & FILE_SHARE_DELETE;
    Device& d = *device_;
    std::lock_guard lock(Io().mutex);
    if ((read && d.sharedRead < d.openCount) || (write && d.sharedWrite < d.openCount) ||
        (del && d.sharedDelete < d.openCount) || (d.readers && !shareRead) || (d.writers && !shareWrite) ||
        (d.deleters && !shareDelete))
        return false;
    ++d.openCount;
    d.readers += read, d.writers += write, d.deleters += del;
    d.sharedRead += shareRead, d.sharedWrite += shareWrite, d.sharedDelete += shareDelete;
    shareCounted_ = true;
    return true;
}

void DeviceFile::ReleaseShareAccess() {
    if (!shareCounted_) return;
    shareCounted_ = false;
    const DWORD access = object.DesiredAccess, share = object.ShareAccess;
    Device& d = *device_;
    std::lock_guard lock(Io().mutex);
    --d.openCount;
    d.readers -= WantsRead(access), d.writers -= WantsWrite(access), d.deleters -= WantsDelete(access);
    d.sharedRead -= bool(share & FILE_SHARE_READ), d.sharedWrite -= bool(share & FILE_SHARE_WRITE),
        d.sharedDelete -= bool(share & FILE_SHARE_DELETE);
}

std::filesystem::path DeviceLockFile(std::u16string_view name) {
    return MachineDirectory() / "devices" / (ToUtf8(FoldName(name)) + ".lock");
}

bool DeviceFile::AcquireMachineLock() {
    const DWORD access = object.DesiredAccess, share = object.ShareAccess;
    if (!WantsRead(access) && !WantsWrite(access) && !WantsDelete(access)) return true;
    const bool exclusive = !(share & FILE_SHARE_READ) || !(share & FILE_SHARE_WRITE);
    Device& d = *device_;
    std::lock_guard lock(Io().mutex);
    if (d.lockFd < 0) {
        const std::filesystem::path path = DeviceLockFile(d.name);
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return true;  // a machine that keeps no lock files (read-only) has no other user to keep out
        if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
            ::close(fd);
            return false;
        }
        d.lockFd = fd;
    } else if (exclusive && d.exclusiveHolds == 0) {
        // Converting may drop the shared lock on the way; take it back when it fails.
        if (::flock(d.lockFd, LOCK_EX | LOCK_NB) != 0) {
            if (::flock(d.lockFd, LOCK_SH | LOCK_NB) != 0) { /* another process took the device meanwhile */ }
            return false;
        }
    }
    if (exclusive && d.exclusiveHolds == 0) {
        // Who holds the device, for the messages of the processes it keeps out.
        char text[32];
        const int n = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(::getpid()));
        if (::ftruncate(d.lockFd, 0) == 0 && ::pwrite(d.lockFd, text, static_cast<size_t>(n), 0) != n) { /* best effort */ }
    }
    ++(exclusive ? d.exclusiveHolds : d.sharedHolds);
    hold_ = exclusive ? Hold::Exclusive : Hold::Shared;
    return true;
}

void DeviceFile::ReleaseMachineLock() {
    if (hold_ == Hold::None) return;
    Device& d = *device_;
    std::lock_guard lock(Io().mutex);
    --(hold_ == Hold::Exclusive ? d.exclusiveHolds : d.sharedHolds);
    hold_ = Hold::None;
    if (d.lockFd < 0) return;
    if (d.exclusiveHolds + d.sharedHolds == 0) {
        ::close(d.lockFd);  // drops the flock
        d.lockFd = -1;
    } else if (d.exclusiveHolds == 0) {
        if (::flock(d.lockFd, LOCK_SH) != 0) { /* keeps the exclusive lock, which is still safe */ }
    }
}

std::vector<std::shared_ptr<Request>> DeviceFile::Pending() {
    std::lock_guard lock(pendingMutex_);
    std::vector<std::shared_ptr<Request>> requests;
    for (Request* r : pending_) requests.push_back(r->shared_from_this());
    return requests;
}

// The completion proper; the caller has won request.completing.
void FinishRequest(Request& request) {
    auto keep = std::move(request.self);
    const NTSTATUS status = request.irp.IoStatus.Status;
    ULONG_PTR bytes = 0;
    if (!NT_ERROR(status)) {
        bytes = std::min<ULONG_PTR>({request.irp.IoStatus.Information, request.outputSize, request.systemBuffer.size()});
        if (bytes) std::memcpy(request.output, request.systemBuffer.data(), bytes);
    }
    if (OVERLAPPED* ov = request.overlapped) {
        ov->InternalHigh = bytes;
        std::atomic_ref<ULONG_PTR>(ov->Internal).store(static_cast<ULONG>(status), std::memory_order_release);
    }
    request.file->RemovePending(&request);
    SignalLock lock;
    request.status = status;
    request.information = bytes;
    request.completed = true;
    request.WakeWaitersLocked();
    if (request.event) request.event->SetLocked();  // last
}

// Hands the request to the driver. Answers the dispatch routine's status; a
// request the routine did not pend is complete when this returns.
NTSTATUS Dispatch(const std::shared_ptr<Request>& request) {
    DEVICE_OBJECT* device = request->irp.FileObject->DeviceObject;
    const UCHAR major = request->irp.MajorFunction;
    PDRIVER_DISPATCH routine = device->DriverObject ? device->DriverObject->MajorFunction[major] : nullptr;
    request->self = request;
    request->file->AddPending(request.get());
    NTSTATUS status;
    if (routine) {
        status = routine(device, &request->irp);
    } else {
        // Opening and closing need no driver code; anything else is refused.
        status = major == IRP_MJ_DEVICE_CONTROL ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
        request->irp.IoStatus.Information = 0;
    }
    if (status != STATUS_PENDING && !request->completing.exchange(true)) {
        request->irp.IoStatus.Status = status;
        FinishRequest(*request);
    }
    return status;
}

// Sends a request and waits for its completion; answers its final status.
NTSTATUS SendAndWait(const std::shared_ptr<Request>& request) {
    Dispatch(request);
    WaitFor(*request, INFINITE);
    return request->status;
}

// The handle is gone: the driver cleans up the file (completing what it still holds
// of it), the sharing state forgets it, and the driver closes it. Requests still
// pending after that keep the file object until they complete.
void DeviceFile::HandleClosed() {
    auto self = shared_from_this();
    SendAndWait(std::make_shared<Request>(self, IRP_MJ_CLEANUP));
    ReleaseShareAccess();
    ReleaseMachineLock();
    SendAndWait(std::make_shared<Request>(self, IRP_MJ_CLOSE));
}

std::shared_ptr<DeviceFile> ReferenceFile(HANDLE handle) {
    return ReferenceHandleAs<DeviceFile>(handle, ObjectKind::File);
}

}  // namespace

namespace io {

bool DriverHasOpenFiles(const DRIVER_OBJECT* driver) {
    std::lock_guard lock(Io().mutex);
    return Io().filesPerDriver.count(driver) != 0;
}

void DeleteDriverDevices(const DRIVER_OBJECT* driver) {
    std::vector<DEVICE_OBJECT*> devices;
    {
        std::lock_guard lock(Io().mutex);
        for (auto& [object, device] : Io().byObject)
            if (object->DriverObject == driver) devices.push_back(&device->object);
    }
    for (DEVICE_OBJECT* device : devices) IoDeleteDevice(device);
}

}  // namespace io
long DeviceHolderProcess(std::u16string_view deviceName) {
    const int fd = ::open(DeviceLockFile(deviceName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    long pid = 0;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        char text[32] = {};
        if (::pread(fd, text, sizeof text - 1, 0) > 0) pid = std::strtol(text, nullptr, 10);
        if (pid <= 0) pid = -1;  // held, by a process that did not say
    }
    ::close(fd);
    return pid;
}

}  // namespace platform

using namespace platform;

// ---- kernel side ----

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG deviceExtensionSize, LPCWSTR name, DEVICE_OBJECT** device) {
    if (driver == nullptr || device == nullptr) return STATUS_INVALID_PARAMETER;
    auto record = std::make_shared<Device>();
    if (name) record->name = name;
    record->object.DriverObject = driver;
    record->object.Name = name ? record->name.c_str() : nullptr;
    if (deviceExtensionSize) {
        const size_t units = (deviceExtensionSize + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
        record->extension.reset(new std::max_align_t[units]());
        record->object.DeviceExtension = record->extension.get();
    }
    IoState& io = Io();
    std::lock_guard lock(io.mutex);
    if (name) {
        auto [it, inserted] = io.byName.emplace(FoldName(record->name), record);
        if (!inserted) return STATUS_OBJECT_NAME_COLLISION;
    }
    io.byObject.emplace(&record->object, record);
    *device = &record->object;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(DEVICE_OBJECT* device) {
    // Files still open on the device keep its object (and extension) alive; it can
    // no longer be opened.
    std::shared_ptr<Device> record;
    IoState& io = Io();
    std::lock_guard lock(io.mutex);
    auto it = io.byObject.find(device);
    if (it == io.byObject.end()) return;
    record = std::move(it->second);
    io.byObject.erase(it);
    if (device->Name) {
        auto named = io.byName.find(FoldName(record->name));
        if (named != io.byName.end() && named->second == record) io.byName.erase(named);
    }
}

void IoMarkIrpPending(IRP* irp) {}

PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL cancelRoutine) {
    return static_cast<Request*>(irp->PlatformPrivate)->cancelRoutine.exchange(cancelRoutine);
}

void IoCompleteRequest(IRP* irp, int priorityBoost) {
    auto* request = static_cast<Request*>(irp->PlatformPrivate);
    if (request->completing.exchange(true)) return;  // completed already (a driver fault)
    FinishRequest(*request);
}

DWORD RtlNtStatusToDosError(NTSTATUS status) {
    switch (status) {
        case STATUS_SUCCESS: return ERROR_SUCCESS;
        case STATUS_PENDING: return ERROR_IO_PENDING;
        case STATUS_END_OF_FILE: return ERROR_HANDLE_EOF;
        case STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
        case STATUS_INVALID_DEVICE_REQUEST: return ERROR_INVALID_FUNCTION;
        case STATUS_NOT_IMPLEMENTED: return ERROR_INVALID_FUNCTION;
        case STATUS_CANCELLED: return ERROR_OPERATION_ABORTED;
        case STATUS_UNSUCCESSFUL: return ERROR_GEN_FAILURE;
        case STATUS_NOT_SUPPORTED: return ERROR_NOT_SUPPORTED;
        case STATUS_DEVICE_BUSY: return ERROR_BUSY;
        case STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
        case STATUS_BUFFER_OVERFLOW: return ERROR_MORE_DATA;
        case STATUS_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
        case STATUS_NO_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
        case STATUS_INSUFFICIENT_RESOURCES: return ERROR_NOT_ENOUGH_MEMORY;
        case STATUS_NO_SUCH_DEVICE: return ERROR_FILE_NOT_FOUND;
        case STATUS_OBJECT_NAME_NOT_FOUND: return ERROR_FILE_NOT_FOUND;
        case STATUS_OBJECT_NAME_COLLISION: return ERROR_ALREADY_EXISTS;
        case STATUS_SHARING_VIOLATION: return ERROR_SHARING_VIOLATION;
        case STATUS_DEVICE_NOT_READY: return ERROR_NOT_READY;
        default: return ERROR_GEN_FAILURE;
    }
}

// ---- user side ----

HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE hTemplateFile) {
    if (lpFileName == nullptr || dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    constexpr std::u16string_view kDevicePrefix = u"\\\\.\\";
    const std::u16string_view path(lpFileName);
    if (!path.starts_with(kDevicePrefix))
        return diskfile::Open(path, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes);
    const std::u16string_view name = path.substr(kDevicePrefix.size());
    if (name.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    BootMachine();

    std::shared_ptr<Device> device;
    {
        std::lock_guard lock(Io().mutex);
        auto it = Io().byName.find(FoldName(name));
        if (it != Io().byName.end()) device = it->second;
    }
    if (!device) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<DeviceFile>(device, dwDesiredAccess, dwShareMode, dwFlagsAndAttributes);
    if (!file->AcquireShareAccess()) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    if (!file->AcquireMachineLock()) {
        file->ReleaseShareAccess();
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    const NTSTATUS status = SendAndWait(std::make_shared<Request>(file, IRP_MJ_CREATE));
    if (!NT_SUCCESS(status)) {
        file->ReleaseShareAccess();
        file->ReleaseMachineLock();
        SetLastError(RtlNtStatusToDosError(status));
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return InsertHandle(std::move(file));
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    auto file = ReferenceFile(hDevice);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((nInBufferSize && !lpInBuffer) || (nOutBufferSize && !lpOutBuffer)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The control code says which access the handle needs.
    const DWORD requiredAccess = (dwIoControlCode >> 14) & 3;
    if (((requiredAccess & FILE_READ_ACCESS) && !WantsRead(file->object.DesiredAccess)) ||
        ((requiredAccess & FILE_WRITE_ACCESS) && !WantsWrite(file->object.DesiredAccess))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::shared_ptr<EventObject> event;
    if (lpOverlapped && lpOverlapped->hEvent) {
        event = ReferenceEvent(lpOverlapped->hEvent);
        if (!event) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }

    auto request = std::allocate_shared<Request>(RequestAllocator<Request>(), file, IRP_MJ_DEVICE_CONTROL);
    request->irp.IoControlCode = dwIoControlCode;
    request->irp.InputBufferLength = nInBufferSize;
    request->irp.OutputBufferLength = nOutBufferSize;
    request->systemBuffer.Resize(std::max(nInBufferSize, nOutBufferSize));
    if (nInBufferSize) std::memcpy(request->systemBuffer.data(), lpInBuffer, nInBufferSize);
    // The rest, which only the output uses, starts as zeros.
    if (nOutBufferSize > nInBufferSize)
        std::memset(request->systemBuffer.data() + nInBufferSize, 0, nOutBufferSize - nInBufferSize);
    request->irp.SystemBuffer = request->systemBuffer.data();
    request->output = lpOutBuffer;
    request->outputSize = nOutBufferSize;
    request->overlapped = lpOverlapped;
    request->event = event;
    request->issuingThread = GetCurrentThreadId();
    if (lpOverlapped) {
        lpOverlapped->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
        lpOverlapped->InternalHigh = 0;
        if (event) event->Reset();
    }

    const NTSTATUS dispatched = Dispatch(request);
    if (dispatched == STATUS_PENDING && lpOverlapped && file->overlapped()) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    WaitFor(*request, INFINITE);
    if (lpBytesReturned) *lpBytesReturned = static_cast<DWORD>(request->information);
    if (!NT_SUCCESS(request->status)) {
        SetLastError(RtlNtStatusToDosError(request->status));
        return FALSE;
    }
    return TRUE;
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait) {
    if (diskfile::IsDiskFile(hFile)) return diskfile::GetOverlappedResult(hFile, lpOverlapped, lpNumberOfBytesTransferred, bWait);
    auto file = ReferenceFile(hFile);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (lpOverlapped == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto status = [&] {
        return static_cast<NTSTATUS>(std::atomic_ref<ULONG_PTR>(lpOverlapped->Internal).load(std::memory_order_acquire));
    };
    if (status() == STATUS_PENDING) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // Wait as the caller asked, on its event (which consumes an auto-reset one); when
        // there is none, or the event was set for something else, wait for the request itself.
        if (lpOverlapped->hEvent && WaitForSingleObject(lpOverlapped->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
        if (status() == STATUS_PENDING) {
            std::shared_ptr<Request> pending;
            for (auto& request : file->Pending())
                if (request->overlapped == lpOverlapped) pending = request;
            if (pending) WaitFor(*pending, INFINITE);
        }
    }
    const NTSTATUS final = status();
    if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    if (final == STATUS_PENDING) {  // no such request on this handle
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    if (!NT_SUCCESS(final)) {
        SetLastError(RtlNtStatusToDosError(final));
        return FALSE;
    }
    return TRUE;
}

BOOL CancelIo(HANDLE hFile) {
    if (diskfile::IsDiskFile(hFile)) return TRUE;  // its requests end on their own, soon
    auto file = ReferenceFile(hFile);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Cancels the requests this thread issued on the handle and that the driver
    // can cancel; the driver completes each with STATUS_CANCELLED.
    const DWORD thread = GetCurrentThreadId();
    for (auto& request : file->Pending()) {
        if (request->issuingThread != thread) continue;
        if (PDRIVER_CANCEL routine = request->cancelRoutine.exchange(nullptr))
            routine(request->irp.FileObject->DeviceObject, &request->irp);
    }
    return TRUE;
}
