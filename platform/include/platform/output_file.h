// An output file of a program (a picture, a PNG, an AVI, a settings file): written to a
// temporary file beside its target and renamed over the target on success, so that a
// failure leaves an existing file as it was and a program never removes or truncates a
// path it did not create. A target that exists and is no regular file (a device, a
// pipe) is written in place: never truncated, renamed over nor removed.
#pragma once
#include <cstddef>
#include <filesystem>

#define PLATFORM_CXX_API __attribute__((visibility("default")))

namespace platform {

class PLATFORM_CXX_API OutputFile {
public:
    explicit OutputFile(const std::filesystem::path& target);
    ~OutputFile();  // a file not committed is abandoned
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The descriptor to write to, or -1 when the file could not be made (error() says why).
    int fd() const { return fd_; }
    int error() const { return error_; }
    const std::filesystem::path& target() const { return target_; }
    // The path being written: the temporary file, or the target when written in place.
    const std::filesystem::path& writing() const { return writing_; }
    bool inPlace() const { return inPlace_; }

    // Closes the descriptor (once); answers 0, or -1 with errno set.
    int Close();
    // Closes and renames the temporary file over the target; answers 0 or an errno value
    // (the temporary file is then removed and the target stays as it was).
    int Commit();
    // Closes and removes the temporary file; the target stays as it was.
    void Abandon();

private:
    std::filesystem::path target_, writing_;
    int fd_ = -1;
    int error_ = 0;
    bool inPlace_ = false;
    bool done_ = false;
};

// Writes a whole output at once through an OutputFile; answers 0 or an errno value.
PLATFORM_CXX_API int WriteOutputFile(const std::filesystem::path& target, const void* data, size_t size);

}  // namespace platform
