// The 8-bit file functions: existing files by their 8-bit (UTF-8) Linux path.
// _lopen never creates a file and never shortens one; an HFILE is the file
// descriptor, valid only while this table holds it.
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "win/winbase.h"

namespace {

struct OpenFiles {
    std::mutex mutex;
    std::unordered_set<int> descriptors;
};

OpenFiles& Files() {
    static OpenFiles* files = new OpenFiles;  // never destroyed: files may be closed at exit
    return *files;
}

bool Known(HFILE file) {
    std::lock_guard lock(Files().mutex);
    return Files().descriptors.count(file) != 0;
}

DWORD ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOSPC: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_INVALID_NAME;
        default: return ERROR_GEN_FAILURE;
    }
}

constexpr UINT kTransferError = static_cast<UINT>(HFILE_ERROR);

}  // namespace

HFILE _lopen(LPCSTR lpPathName, int iReadWrite) {
    // The low two bits choose the access; the sharing bits above them are not enforced.
    int flags;
    switch (iReadWrite & 3) {
        case OF_READ: flags = O_RDONLY; break;
        case OF_WRITE: flags = O_WRONLY; break;
        case OF_READWRITE: flags = O_RDWR; break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return HFILE_ERROR;
    }
    if (lpPathName == nullptr || *lpPathName == '\0') {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return HFILE_ERROR;
    }
    const int fd = ::open(lpPathName, flags | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        SetLastError(ErrorFromErrno(errno));
        return HFILE_ERROR;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return HFILE_ERROR;
    }
    std::lock_guard lock(Files().mutex);
    Files().descriptors.insert(fd);
    return fd;
}

// A transfer needs a file opened here and a buffer for any bytes to move.
static bool TransferAllowed(HFILE hFile, const void* buffer, UINT bytes) {
    if (!Known(hFile)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (buffer == nullptr && bytes != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

UINT _lread(HFILE hFile, LPVOID lpBuffer, UINT uBytes) {
    if (!TransferAllowed(hFile, lpBuffer, uBytes)) return kTransferError;
    // Reads until the count is reached or the file ends.
    auto* out = static_cast<char*>(lpBuffer);
    UINT done = 0;
    while (done < uBytes) {
        const ssize_t n = ::read(hFile, out + done, uBytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SetLastError(ErrorFromErrno(errno));
            return kTransferError;
        }
        if (n == 0) break;
        done += static_cast<UINT>(n);
    }
    return done;
}

UINT _lwrite(HFILE hFile, LPCSTR lpBuffer, UINT uBytes) {
    if (!TransferAllowed(hFile, lpBuffer, uBytes)) return kTransferError;
    // A count of 0 writes nothing (it does not cut the file at the current position).
    UINT done = 0;
    while (done < uBytes) {
        const ssize_t n = ::write(hFile, lpBuffer + done, uBytes - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            SetLastError(n < 0 ? ErrorFromErrno(errno) : ERROR_WRITE_FAULT);
            return kTransferError;
        }
        done += static_cast<UINT>(n);
    }
    return done;
}

HFILE _lclose(HFILE hFile) {
    {
        std::lock_guard lock(Files().mutex);
        if (Files().descriptors.erase(hFile) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return HFILE_ERROR;
        }
    }
    if (::close(hFile) != 0 && errno != EINTR) {
        SetLastError(ErrorFromErrno(errno));
        return HFILE_ERROR;
    }
    return 0;
}
