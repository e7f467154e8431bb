// Output files written beside their target and renamed over it on success.
#include "platform/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace platform {

OutputFile::OutputFile(const std::filesystem::path& target) : target_(target) {
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            error_ = EISDIR;
            return;
        }
        // A device or a pipe: written as it is, without O_TRUNC, and never removed.
        inPlace_ = true;
        writing_ = target;
        fd_ = ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) error_ = errno;
        return;
    }
    const std::filesystem::path directory = target.has_parent_path() ? target.parent_path() : ".";
    std::string name = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
    fd_ = ::mkstemp(name.data());
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
    writing_ = name;
    // The new file gets the mode the target has, or that of a file made for it.
    mode_t mode = 0;
    if (exists) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    ::fchmod(fd_, mode);
}

OutputFile::~OutputFile() {
    if (!done_) Abandon();
}

int OutputFile::Close() {
    if (fd_ < 0) return 0;
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
}

int OutputFile::Commit() {
    if (done_) return EINVAL;
    if (writing_.empty()) return error_ != 0 ? error_ : EBADF;
    if (Close() != 0) {
        const int error = errno;
        Abandon();
        return error;
    }
    done_ = true;
    if (inPlace_) return 0;
    if (::rename(writing_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        ::unlink(writing_.c_str());
        return error;
    }
    return 0;
}

void OutputFile::Abandon() {
    Close();
    // Only the temporary file this object made is removed.
    if (!done_ && !inPlace_ && !writing_.empty()) ::unlink(writing_.c_str());
    done_ = true;
}

int WriteOutputFile(const std::filesystem::path& target, const void* data, size_t size) {
    OutputFile out(target);
    if (out.fd() < 0) return out.error();
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(out.fd(), p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return out.Commit();
}

}  // namespace platform
