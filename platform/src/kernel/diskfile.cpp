// Files of the host's file system.
//
// A request on a handle opened with FILE_FLAG_OVERLAPPED runs on a thread of its own,
// which holds the file and the caller's event until it ends; the caller keeps its
// buffer and OVERLAPPED alive until then, as on the original platform. Completion
// writes the byte count, then the status (a release store), then sets the event and
// the file handle, so whoever sees either sees the data. The file handle is a waitable
// object: reset when a request starts, set when one ends.
//
// Share modes are kept per file (device and inode) among the opens of this process, by
// the rules of the devices' opens, from the open until its handle is closed.
#include "kernel/diskfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/objects.h"
#include "platform/machine.h"
#include "win/ddk.h"

namespace platform::diskfile {
namespace {

constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | 0x0001;   // FILE_READ_DATA
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | 0x0002; // FILE_WRITE_DATA

// The opens of one file: how many, how many read, write and delete, and how many share
// each of these.
struct ShareState {
    uint32_t opens = 0, readers = 0, writers = 0, deleters = 0;
    uint32_t sharedRead = 0, sharedWrite = 0, sharedDelete = 0;
};

struct Shares {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, ShareState> byFile;
};

Shares& TheShares() {
    static Shares* shares = new Shares;  // lives for the process: requests may end at exit
    return *shares;
}

bool Reads(DWORD access) { return access & kReadRights; }
bool Writes(DWORD access) { return access & kWriteRights; }
bool Deletes(DWORD access) { return access & (DELETE | GENERIC_ALL); }

// Records an open unless it conflicts with the opens of the file already made.
bool AcquireShare(std::pair<dev_t, ino_t> file, DWORD access, DWORD share) {
    const bool read = Reads(access), write = Writes(access), del = Deletes(access);
    if (!read && !write && !del) return true;  // such opens never conflict
    const bool shareRead = share & FILE_SHARE_READ, shareWrite = share & FILE_SHARE_WRITE,
               shareDelete = share & FILE_SHARE_DELETE;
    Shares& shares = TheShares();
    std::lock_guard lock(shares.mutex);
    ShareState& s = shares.byFile[file];
    if ((read && s.sharedRead < s.opens) || (write && s.sharedWrite < s.opens) || (del && s.sharedDelete < s.opens) ||
        (s.readers && !shareRead) || (s.writers && !shareWrite) || (s.deleters && !shareDelete)) {
        if (s.opens == 0) shares.byFile.erase(file);
        return false;
    }
    ++s.opens;
    s.readers += read, s.writers += write, s.deleters += del;
    s.sharedRead += shareRead, s.sharedWrite += shareWrite, s.sharedDelete += shareDelete;
    return true;
}

void ReleaseShare(std::pair<dev_t, ino_t> file, DWORD access, DWORD share) {
    const bool read = Reads(access), write = Writes(access), del = Deletes(access);
    if (!read && !write && !del) return;
    Shares& shares = TheShares();
    std::lock_guard lock(shares.mutex);
    auto it = shares.byFile.find(file);
    if (it == shares.byFile.end()) return;
    ShareState& s = it->second;
    --s.opens;
    s.readers -= read, s.writers -= write, s.deleters -= del;
    s.sharedRead -= bool(share & FILE_SHARE_READ), s.sharedWrite -= bool(share & FILE_SHARE_WRITE),
        s.sharedDelete -= bool(share & FILE_SHARE_DELETE);
    if (s.opens == 0) shares.byFile.erase(it);
}

class DiskFile : public KernelObject, public Waitable {
public:
    DiskFile(int fd, std::pair<dev_t, ino_t> id, DWORD access, DWORD share, DWORD flags)
        : KernelObject(ObjectKind::DiskFile), fd(fd), access(access), flags(flags), id_(id), share_(share) {}
    ~DiskFile() override { ::close(fd); }
    void HandleClosed() override { ReleaseShare(id_, access, share_); }

    const int fd;
    const DWORD access;
    const DWORD flags;
    bool Overlapped() const { return flags & FILE_FLAG_OVERLAPPED; }

    bool IsSignalledLocked() const override { return signalled_; }
    Waitable* AsWaitable() override { return this; }
    void SetSignal(bool on) {
        SignalLock lock;
        signalled_ = on;
        if (on) WakeWaitersLocked();
    }

private:
    const std::pair<dev_t, ino_t> id_;
    const DWORD share_;
    bool signalled_ = true;
};

std::shared_ptr<DiskFile> Reference(HANDLE handle) { return ReferenceHandleAs<DiskFile>(handle, ObjectKind::DiskFile); }

DWORD ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EEXIST: return ERROR_FILE_EXISTS;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return ERROR_ACCESS_DENIED;
        case ENOSPC: return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        default: return ERROR_GEN_FAILURE;
    }
}

// One transfer at `offset` (or at the file pointer when offset < 0). Answers the status
// and the byte count.
NTSTATUS Transfer(int fd, bool write, void* buffer, DWORD bytes, long long offset, bool endIsError, DWORD* done) {
    *done = 0;
    size_t total = 0;
    while (total < bytes) {
        auto* at = static_cast<char*>(buffer) + total;
        const size_t left = bytes - total;
        ssize_t n = offset < 0 ? (write ? ::write(fd, at, left) : ::read(fd, at, left))
                               : (write ? ::pwrite(fd, at, left, offset + static_cast<off_t>(total))
                                        : ::pread(fd, at, left, offset + static_cast<off_t>(total)));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == ENOSPC ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
        if (n == 0) break;  // the end of the file
        total += static_cast<size_t>(n);
    }
    *done = static_cast<DWORD>(total);
    if (!write && total == 0 && bytes > 0 && endIsError) return STATUS_END_OF_FILE;
    return STATUS_SUCCESS;
}

void Finish(LPOVERLAPPED overlapped, NTSTATUS status, DWORD done) {
    overlapped->InternalHigh = done;
    std::atomic_ref<ULONG_PTR>(overlapped->Internal).store(static_cast<ULONG_PTR>(status), std::memory_order_release);
}

BOOL Request(HANDLE handle, bool write, void* buffer, DWORD bytes, LPDWORD done, LPOVERLAPPED overlapped) {
    auto file = Reference(handle);
    if (!file) {
        SetLastError(ReferenceHandle(handle) ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(file->access & (write ? kWriteRights : kReadRights))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if ((bytes && !buffer) || (file->Overlapped() && !overlapped)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (done) *done = 0;
    std::shared_ptr<EventObject> event;
    if (overlapped && overlapped->hEvent) {
        event = ReferenceEvent(overlapped->hEvent);
        if (!event) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    const long long offset =
        overlapped ? static_cast<long long>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset) : -1;
    if (overlapped) {
        overlapped->InternalHigh = 0;
        overlapped->Internal = static_cast<ULONG_PTR>(STATUS_PENDING);
        if (event) event->Reset();
    }

    if (file->Overlapped()) {
        file->SetSignal(false);
        std::thread([file, event, write, buffer, bytes, offset, overlapped] {
            DWORD n = 0;
            const NTSTATUS status = Transfer(file->fd, write, buffer, bytes, offset, true, &n);
            Finish(overlapped, status, n);
            if (event) event->Set();
            file->SetSignal(true);
        }).detach();
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }

    DWORD n = 0;
    const NTSTATUS status = Transfer(file->fd, write, buffer, bytes, offset, overlapped != nullptr, &n);
    if (overlapped) {
        // A synchronous handle's file pointer follows every transfer, one at a given offset too.
        ::lseek(file->fd, static_cast<off_t>(offset) + n, SEEK_SET);
        Finish(overlapped, status, n);
        if (event) event->Set();
    }
    if (done) *done = n;
    if (status != STATUS_SUCCESS) {
        SetLastError(RtlNtStatusToDosError(status));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // namespace

HANDLE Open(std::u16string_view path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    std::string name = ToUtf8(path);
    for (char& c : name)
        if (c == '\\') c = '/';
    if (name.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const bool reads = Reads(access), writes = Writes(access);
    int mode = writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY;
    switch (disposition) {
        case CREATE_NEW: mode |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: mode |= O_CREAT; break;  // truncated once the share modes allow the open
        case OPEN_ALWAYS: mode |= O_CREAT; break;
        case TRUNCATE_EXISTING:
            if (!writes) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            break;
        default: break;  // OPEN_EXISTING
    }
    struct stat before {};
    const bool existed = ::stat(name.c_str(), &before) == 0;
    if (existed && S_ISDIR(before.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = ::open(name.c_str(), mode | O_CLOEXEC, 0666);
    if (fd < 0) {
        DWORD error = ErrorFromErrno(errno);
        // A missing folder on the way is another error than a missing file.
        if (error == ERROR_FILE_NOT_FOUND && !std::filesystem::is_directory(std::filesystem::path(name).parent_path()))
            error = ERROR_PATH_NOT_FOUND;
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    struct stat opened {};
    ::fstat(fd, &opened);
    const std::pair<dev_t, ino_t> id{opened.st_dev, opened.st_ino};
    if (!AcquireShare(id, access, share)) {
        ::close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && ::ftruncate(fd, 0) != 0) {
        const DWORD error = ErrorFromErrno(errno);
        ReleaseShare(id, access, share);
        ::close(fd);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = InsertHandle(std::make_shared<DiskFile>(fd, id, access, share, flags));
    // Opening a file that was there with a disposition that may create one says so.
    SetLastError(existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                       : ERROR_SUCCESS);
    return handle;
}

bool IsDiskFile(HANDLE handle) { return Reference(handle) != nullptr; }

BOOL GetOverlappedResult(HANDLE handle, LPOVERLAPPED overlapped, LPDWORD bytes, BOOL wait) {
    auto file = Reference(handle);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!overlapped) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto status = [&] {
        return static_cast<NTSTATUS>(std::atomic_ref<ULONG_PTR>(overlapped->Internal).load(std::memory_order_acquire));
    };
    if (status() == STATUS_PENDING && wait) {
        // The caller's event when it gave one, else the file handle; either may be set for
        // another request, so look again after each wake.
        if (overlapped->hEvent && WaitForSingleObject(overlapped->hEvent, INFINITE) == WAIT_FAILED) return FALSE;
        while (status() == STATUS_PENDING) WaitFor(*file, 10);
    }
    const NTSTATUS final = status();
    if (bytes) *bytes = static_cast<DWORD>(overlapped->InternalHigh);
    if (final == STATUS_PENDING) {
        SetLastError(ERROR_IO_INCOMPLETE);
        return FALSE;
    }
    if (final != STATUS_SUCCESS) {
        SetLastError(RtlNtStatusToDosError(final));
        return FALSE;
    }
    return TRUE;
}

}  // namespace platform::diskfile

using namespace platform;

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped) {
    return diskfile::Request(hFile, false, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               LPOVERLAPPED lpOverlapped) {
    return diskfile::Request(hFile, true, const_cast<void*>(lpBuffer), nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                             lpOverlapped);
}
