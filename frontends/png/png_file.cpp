/*
 * Writes 8-bit RGB PNG files with libpng, from rows lying in memory or rows made one at a time.
 * Write checks the rows, opens the destination (standard output, or a platform::OutputFile reached
 * through a duplicated descriptor), and gives libpng a Sink whose callbacks record libpng's
 * message or a failed write's errno. WriteImage runs under setjmp, so a libpng error turns into a
 * false return. Once the libpng structures are destroyed, Write flushes and closes the stream,
 * calls Commit only when all went well and Abandon otherwise, and reports the first errno, or else
 * libpng's message.
 */
#include "png_file.h"

#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/output_file.h"

namespace pngfile {

namespace {

// Shared by the callbacks through libpng's error and io pointers; Write reads it once libpng is
// done.
struct Sink {
    FILE* file = nullptr;
    std::string message;  // libpng's own complaint
    int error = 0;        // errno of a failed write
};

// libpng's error handler must not return, so this jumps back to the setjmp in WriteImage.
void OnError(png_structp png, png_const_charp message) {
    auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
    sink->message = message ? message : "libpng error";
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

void WriteData(png_structp png, png_bytep data, size_t length) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, sink->file) != length) {
        // A short write that leaves errno at 0 still counts as failed, reported as EIO.
        sink->error = errno ? errno : EIO;
        png_error(png, "write error");
    }
}

void FlushData(png_structp png) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    if (std::fflush(sink->file) != 0) {
        sink->error = errno ? errno : EIO;
        png_error(png, "write error");
    }
}

std::string ErrorText(const std::string& name, int error) {
    if (error == ENOSPC) return name + ": the disk is full (" + std::strerror(error) + ")";
    return name + ": cannot write: " + std::strerror(error);
}

// Kept apart so that no local of the caller lives across the setjmp; `row` is the
// caller's, sized for one converted row.
bool WriteImage(png_structp png, png_infop info, Sink* sink, const Rows& rows, png_bytep row) {
    // A longjmp from OnError lands here and answers false; png_destroy_write_struct in Write frees
    // what was made.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, sink, WriteData, FlushData);
    // One picture, written while the user waits: fast compression over the last few bytes.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, rows.width, rows.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < rows.height; ++y) {
        if (rows.make) {
            rows.make(y, row);
            png_write_row(png, row);
            continue;
        }
        const uint8_t* source = rows.top + size_t(y) * rows.stride;
        if (rows.pixels == Pixels::Rgb) {
            png_write_row(png, source);
            continue;
        }
        // Xrgb32 to RGB: the word 0x00112233 gives the bytes 0x11, 0x22, 0x33, whatever the byte
        // order in memory.
        for (uint32_t x = 0; x < rows.width; ++x) {
            uint32_t word;
            std::memcpy(&word, source + size_t(x) * 4, 4);
            row[3 * size_t(x)] = uint8_t(word >> 16);
            row[3 * size_t(x) + 1] = uint8_t(word >> 8);
            row[3 * size_t(x) + 2] = uint8_t(word);
        }
        png_write_row(png, row);
    }
    png_write_end(png, info);
    return true;
}

}  // namespace

std::string Write(const std::filesystem::path& path, const Rows& rows) {
    const bool toStdout = path == "-";
    const std::string name = toStdout ? "standard output" : path.string();
    const size_t pixelBytes = rows.pixels == Pixels::Rgb ? 3 : 4;
    // Rows must hold their pixels; libpng itself refuses the sizes PNG cannot hold.
    if (rows.height != 0 && !rows.make && (rows.top == nullptr || rows.stride < size_t(rows.width) * pixelBytes))
        return name + ": cannot write the PNG: the picture's rows are shorter than its width";
    // Empty only when Rgb rows in memory go to libpng as they are; otherwise one converted row,
    // e.g. 1920 bytes for a width of 640.
    std::vector<png_byte> row(rows.pixels == Pixels::Rgb && !rows.make ? 0 : size_t(rows.width) * 3);

    // "-" is standard output, which stays open for the process.
    std::optional<platform::OutputFile> out;
    FILE* file = stdout;
    if (!toStdout) {
        out.emplace(path);
        // fclose then closes only the copy, and the OutputFile keeps its own descriptor for Commit
        // or Abandon.
        const int copy = out->fd() >= 0 ? ::dup(out->fd()) : -1;
        file = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
        if (!file) {
            const int error = out->fd() < 0 ? out->error() : errno;
            if (copy >= 0) ::close(copy);
            return name + ": cannot create: " + std::strerror(error);
        }
    }

    Sink sink;
    sink.file = file;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, OnError, OnWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    const bool ok = png && info ? WriteImage(png, info, &sink, rows, row.data()) : false;
    // Without the structures WriteImage never ran, so ok is false and this message is reported.
    if (!png || !info) sink.message = "out of memory";
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);

    // Write errors of the stream show up at the latest when it is flushed and closed.
    int error = sink.error;
    // Cleared so that a failing flush that sets no errno is reported as EIO, not as an older
    // errno.
    errno = 0;
    if (std::fflush(file) != 0 && error == 0) error = errno ? errno : EIO;
    if (!toStdout && std::fclose(file) != 0 && error == 0) error = errno ? errno : EIO;
    if (ok && error == 0 && out) error = out->Commit();
    if (ok && error == 0) return {};
    if (out) out->Abandon();
    // A write errno takes precedence over libpng's message, which then reads only "write error".
    if (error != 0) return ErrorText(name, error);
    return name + ": cannot write the PNG: " + sink.message;
}

}  // namespace pngfile
