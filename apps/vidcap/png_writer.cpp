#include "png_writer.h"

#include <png.h>

#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "cli.h"
#include "platform/output_file.h"

namespace vidcap {

namespace {

struct PngFailure {
    std::string message;
    FILE* file = nullptr;
    int error = 0;  // errno of a failed write
};

void OnPngError(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    failure->message = message ? message : "libpng error";
    png_longjmp(png, 1);
}

void WriteData(png_structp png, png_bytep data, size_t length) {
    auto* failure = static_cast<PngFailure*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, failure->file) != length) {
        failure->error = errno ? errno : EIO;
        png_error(png, "write error");
    }
}

void FlushData(png_structp png) {
    auto* failure = static_cast<PngFailure*>(png_get_io_ptr(png));
    if (std::fflush(failure->file) != 0) {
        failure->error = errno ? errno : EIO;
        png_error(png, "write error");
    }
}

void OnPngWarning(png_structp, png_const_charp) {}

std::string WriteErrorText(const std::filesystem::path& path, int error) {
    if (error == ENOSPC) return path.string() + ": the disk is full (" + std::strerror(error) + ")";
    return path.string() + ": cannot write: " + std::strerror(error);
}

// Kept apart so that no local of the caller lives across the setjmp.
bool WriteImage(png_structp png, png_infop info, PngFailure* failure, uint32_t width, uint32_t height,
                const std::vector<pixfmt::Rgb>& topDown) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, failure, WriteData, FlushData);
    // One picture, written while the user waits: fast compression over the last few bytes.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < height; ++y)
        png_write_row(png, reinterpret_cast<png_const_bytep>(topDown.data() + size_t(y) * width));
    png_write_end(png, info);
    return true;
}

}  // namespace

void WritePng(const std::filesystem::path& path, uint32_t width, uint32_t height,
              const std::vector<pixfmt::Rgb>& topDown) {
    static_assert(sizeof(pixfmt::Rgb) == 3, "rows of Rgb are packed RGB bytes");
    // The rows are read straight from the pixels: a picture must have exactly its own.
    if (uint64_t(width) * height != topDown.size())
        throw Failure(path.string() + ": cannot write a " + std::to_string(width) + "x" + std::to_string(height) +
                      " picture from " + std::to_string(topDown.size()) + " pixels");
    // "-" is standard output, which stays open for the process.
    const bool toStdout = path == "-";
    // A file is written beside the path and renamed over it once whole: a failure leaves an
    // existing file as it was.
    std::optional<platform::OutputFile> out;
    FILE* file = stdout;
    if (!toStdout) {
        out.emplace(path);
        const int copy = out->fd() >= 0 ? ::dup(out->fd()) : -1;
        file = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
        if (!file) {
            const int error = out->fd() < 0 ? out->error() : errno;
            if (copy >= 0) ::close(copy);
            throw Failure(path.string() + ": cannot create: " + std::strerror(error));
        }
    }

    PngFailure failure;
    failure.file = file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, OnPngError, OnPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    const bool ok = png && info ? WriteImage(png, info, &failure, width, height, topDown) : false;
    if (!png || !info) failure.message = "out of memory";
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);

    // Write errors of the stream show up at the latest when it is flushed and closed.
    int error = failure.error;
    errno = 0;
    if (std::fflush(file) != 0 && error == 0) error = errno;
    if (!toStdout && std::fclose(file) != 0 && error == 0) error = errno;
    if (ok && error == 0 && out) error = out->Commit();
    if (!ok || error != 0) {
        if (toStdout) {
            if (error != 0) throw Failure(WriteErrorText("standard output", error));
            throw Failure("standard output: cannot write the PNG: " + failure.message);
        }
        if (out) out->Abandon();
        if (error != 0) throw Failure(WriteErrorText(path, error));
        throw Failure(path.string() + ": cannot write the PNG: " + failure.message);
    }
}

}  // namespace vidcap
