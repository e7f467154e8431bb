// An uncompressed AVI file with one video stream, written frame by frame as frames
// arrive, with the OpenDML extension so that files past 1 GiB stay valid:
//
//   RIFF 'AVI '  hdrl (avih, strl (strh, strf, indx super index), odml (dmlh))
//                movi (00db/00dc frames ..., ix00 standard index)
//                idx1 (the frames of this first RIFF, for older readers)
//   RIFF 'AVIX'  movi (frames ..., ix00)           one more for every RIFF limit passed
//
// RGB frames are '00db' chunks, YUV frames (a FOURCC compression) '00dc' chunks. A frame
// that was lost keeps its place in the timeline as a chunk of length 0 (readers repeat the
// previous frame there).
//
// An output that cannot seek (a pipe, standard output on one) gets the same headers once,
// with the sizes and frame counts left 0 ("unknown", to be read to the end), then the
// frames: it can be read while it is written, but it has no index (no seeking in it, and
// readers learn its length only at its end).
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/output_file.h"
#include "win/wingdi.h"

namespace vidcap {

struct AviVideoFormat {
    BITMAPINFOHEADER header{};     // biSizeImage is the size of every frame
    std::vector<RGBQUAD> palette;  // the colour table of an 8-bit format
    std::vector<uint32_t> masks;   // red, green, blue masks of a BI_BITFIELDS format
    uint32_t microSecPerFrame = 0; // nominal frame interval
    uint32_t rate = 0, scale = 1;  // frames per second = rate / scale
};

// A failed write or open; error is the errno value.
class AviWriteError : public std::runtime_error {
public:
    AviWriteError(const std::string& message, int error) : std::runtime_error(message), error_(error) {}
    int error() const { return error_; }

private:
    int error_;
};

class AviWriter {
public:
    static constexpr uint64_t kDefaultRiffLimit = uint64_t(1) << 30;  // 1 GiB per RIFF
    static constexpr uint32_t kSuperIndexEntries = 256;

    // Creates the file (beside the path, renamed over it when Close succeeds; a file that
    // is not finalised is removed and an existing one stays as it was) and writes the
    // headers; "-" is standard output.
    // riffLimit bounds the size of each RIFF; a RIFF always takes at least one frame.
    AviWriter(const std::filesystem::path& path, const AviVideoFormat& format,
              uint64_t riffLimit = kDefaultRiffLimit);
    ~AviWriter();
    AviWriter(const AviWriter&) = delete;
    AviWriter& operator=(const AviWriter&) = delete;

    // Appends one frame of size bytes. After a failure the file ends after the last
    // whole frame again, and Close still finalises what was written.
    void WriteFrame(const void* data, uint32_t size);
    // Appends the place of a lost frame: a chunk of length 0.
    void WriteDropped() { WriteFrame(nullptr, 0); }

    // Writes the indexes and the final headers and closes the file. When the disk cannot
    // take the indexes, frames are given up from the end until they fit. Throws when not
    // even that succeeds.
    void Close();

    bool seekable() const { return seekable_; }    // false: written as a stream, without index
    uint64_t frames() const;                       // frames in the file, lost ones included
    uint64_t bytes() const { return position_; }   // file size so far
    uint32_t riffCount() const { return static_cast<uint32_t>(riffs_.size()); }
    uint64_t framesGivenUp() const { return framesGivenUp_; }  // dropped by Close for lack of space

private:
    struct Frame {
        uint64_t chunkOffset;  // the chunk header's offset in the file
        uint32_t size;
    };
    struct Riff {
        uint64_t start = 0;      // offset of 'RIFF'
        uint64_t moviList = 0;   // offset of the movi 'LIST'
        std::vector<Frame> frames;
        uint32_t riffSize = 0, moviSize = 0;  // once finished
    };
    struct SuperIndexEntry {
        uint64_t offset;
        uint32_t size;
        uint32_t duration;
    };

    std::vector<uint8_t> BuildHeaders() const;
    uint64_t IndexBytes(const Riff& riff, size_t frames) const;
    void FinishRiff();   // throws AviWriteError; writes nothing lasting on failure
    void StartRiff();    // an 'AVIX' RIFF at the current position
    void WriteAt(uint64_t offset, const void* data, size_t size, const char* what);
    int CloseFd();  // closes the file unless it is standard output; answers close's result
    void PutInPlace();  // the finalised file replaces the target (throws AviWriteError)
    void Truncate(uint64_t size);

    std::filesystem::path path_;
    AviVideoFormat format_;
    uint64_t riffLimit_;
    uint32_t chunkId_;
    std::unique_ptr<platform::OutputFile> out_;  // null for standard output
    int fd_ = -1;
    bool ownsFd_ = true;
    bool seekable_ = true;
    uint64_t position_ = 0;
    std::vector<Riff> riffs_;
    std::vector<SuperIndexEntry> superIndex_;
    uint64_t framesGivenUp_ = 0;
    bool closed_ = false;
};

}  // namespace vidcap
