/*
 * Writes one video stream as an OpenDML AVI as frames arrive, keeping the offset and size of every
 * frame chunk per RIFF in memory so the indexes can be written later. The constructor writes
 * provisional headers at offset 0 with zero sizes. WriteFrame appends chunks at position_; on a
 * seekable file, when the next frame plus its indexes would pass the RIFF limit, it closes the
 * current RIFF with FinishRiff and opens an AVIX RIFF with StartRiff. Close finishes the last
 * RIFF, rewrites the headers from BuildHeaders with sizes, counts and super index filled in, and
 * commits the file. A non-seekable output gets only the provisional headers and the frames.
 */
#include "avi_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "win/mmsystem.h"

namespace vidcap {

namespace {

// Packs the four characters low byte first, so that Bytes::U32(Fourcc("RIFF")) emits R, I, F, F in
// that order.
constexpr uint32_t Fourcc(const char (&text)[5]) { return mmioFOURCC(text[0], text[1], text[2], text[3]); }

constexpr uint32_t kAvifHasIndex = 0x10;
constexpr uint32_t kAvifIsInterleaved = 0x100;
constexpr uint32_t kAviifKeyframe = 0x10;
constexpr uint8_t kAviIndexOfIndexes = 0;
constexpr uint8_t kAviIndexOfChunks = 1;

constexpr uint32_t kAvihSize = 56;
constexpr uint32_t kStrhSize = 56;
constexpr uint32_t kDmlhSize = 248;
constexpr uint32_t kIndexHeaderSize = 24;  // the fields before the entries of indx and ix00
constexpr uint32_t kIdx1EntrySize = 16;
constexpr uint32_t kIxEntrySize = 8;

// Assembles little-endian blocks: each wider writer splits into two narrower ones, low half first,
// so U32(0x11223344) appends 44 33 22 11. Headers and indexes are each built here and written with
// one WriteAt.
class Bytes {
public:
    void U8(uint8_t v) { data_.push_back(v); }
    void U16(uint16_t v) {
        U8(static_cast<uint8_t>(v));
        U8(static_cast<uint8_t>(v >> 8));
    }
    void U32(uint32_t v) {
        U16(static_cast<uint16_t>(v));
        U16(static_cast<uint16_t>(v >> 16));
    }
    void U64(uint64_t v) {
        U32(static_cast<uint32_t>(v));
        U32(static_cast<uint32_t>(v >> 32));
    }
    void Zeros(size_t n) { data_.insert(data_.end(), n, 0); }
    void Raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        data_.insert(data_.end(), b, b + n);
    }
    size_t size() const { return data_.size(); }
    std::vector<uint8_t>& data() { return data_; }

private:
    std::vector<uint8_t> data_;
};

std::string ErrorText(const std::filesystem::path& path, const char* what, int error) {
    return path.string() + ": " + what + ": " + std::strerror(error);
}

}  // namespace

AviWriter::AviWriter(const std::filesystem::path& path, const AviVideoFormat& format, uint64_t riffLimit)
    : path_(path), format_(format), riffLimit_(riffLimit == 0 ? kDefaultRiffLimit : riffLimit) {
    // A limit of 0 takes the default, and any larger limit is cut down to it.
    if (riffLimit_ > kDefaultRiffLimit) riffLimit_ = kDefaultRiffLimit;
    const uint32_t compression = format_.header.biCompression;
    // Uncompressed RGB and bitfield formats get the '00db' chunk id; every other compression value
    // gets '00dc'.
    chunkId_ = compression == BI_RGB || compression == BI_BITFIELDS ? Fourcc("00db") : Fourcc("00dc");
    if (path == "-") {
        fd_ = STDOUT_FILENO;
        ownsFd_ = false;
        // Error texts then read "standard output: ..." instead of "-".
        path_ = "standard output";
    } else {
        // Written beside the file and renamed over it once finalised: a failure leaves an
        // existing file as it was.
        out_ = std::make_unique<platform::OutputFile>(path);
        if (out_->fd() < 0) {
            const int error = out_->error();
            throw AviWriteError(ErrorText(path, "cannot create", error), error);
        }
        fd_ = out_->fd();
        ownsFd_ = false;
    }
    // Only a regular file written from its start can take the sizes and indexes at the end.
    struct stat st {};
    const int flags = ::fcntl(fd_, F_GETFL);
    // A descriptor opened for appending, or one not starting at offset 0, would not place the
    // offset-based writes where the headers and indexes say, so it is written as a stream.
    seekable_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ::lseek(fd_, 0, SEEK_CUR) == 0 && flags >= 0 &&
                !(flags & O_APPEND);
    Riff first;
    first.start = 0;
    riffs_.push_back(first);
    const std::vector<uint8_t> headers = BuildHeaders();
    // BuildHeaders ends with the 12 bytes 'LIST', size, 'movi', so size - 12 is the offset of the
    // movi LIST.
    riffs_.back().moviList = headers.size() - 12;
    WriteAt(0, headers.data(), headers.size(), "cannot write");
    position_ = headers.size();
}

int AviWriter::CloseFd() {
    // An OutputFile is closed through its own Close. A bare descriptor is closed only when owned,
    // so standard output stays open. fd_ becomes -1 so the destructor cannot close it a second
    // time.
    const int result = out_ ? out_->Close() : fd_ >= 0 && ownsFd_ ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
}

AviWriter::~AviWriter() {
    if (fd_ >= 0 && ownsFd_) ::close(fd_);
}

// Counts chunks across all RIFFs, so the zero-length places of lost frames are included.
uint64_t AviWriter::frames() const {
    uint64_t n = 0;
    for (const auto& riff : riffs_) n += riff.frames.size();
    return n;
}

void AviWriter::WriteAt(uint64_t offset, const void* data, size_t size, const char* what) {
    const auto* p = static_cast<const uint8_t*>(data);
    // A stream is written in order only (headers, then frames), so offsets need no seek.
    while (size > 0) {
        const ssize_t n = seekable_ ? ::pwrite(fd_, p, size, static_cast<off_t>(offset)) : ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            throw AviWriteError(ErrorText(path_, what, error), error);
        }
        // A write that makes no progress is reported as ENOSPC, so Close treats it like a full
        // disk instead of looping.
        if (n == 0) throw AviWriteError(ErrorText(path_, what, ENOSPC), ENOSPC);
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<size_t>(n);
    }
}

void AviWriter::Truncate(uint64_t size) {
    // Not every file can be truncated (a device, say); what lies past the end is then
    // beyond the RIFF sizes written and no reader looks at it.
    if (!seekable_) return;
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) { /* best effort */ }
}

// The room FinishRiff will need: an ix00 of 8 + 24 + 8 bytes per frame, plus, in the first RIFF,
// an idx1 of 8 + 16 bytes per frame. For 100 frames in the first RIFF, that is 832 + 1608 = 2440
// bytes.
uint64_t AviWriter::IndexBytes(const Riff& riff, size_t frames) const {
    uint64_t bytes = 8 + kIndexHeaderSize + uint64_t(kIxEntrySize) * frames;  // ix00
    if (&riff == &riffs_.front()) bytes += 8 + uint64_t(kIdx1EntrySize) * frames;  // idx1
    return bytes;
}

void AviWriter::WriteFrame(const void* data, uint32_t size) {
    if (closed_) throw AviWriteError(path_.string() + ": already closed", EBADF);
    // An 8-byte header plus the data padded to an even length: a 3-byte frame takes 12 bytes.
    const uint64_t chunk = 8 + uint64_t(size) + (size & 1);
    Riff* riff = &riffs_.back();
    // A split happens only on seekable output and never on an empty RIFF, so a frame larger than
    // the limit still gets a RIFF of its own. The test counts this frame plus the indexes for one
    // more frame.
    if (seekable_ && !riff->frames.empty() &&
        position_ - riff->start + chunk + IndexBytes(*riff, riff->frames.size() + 1) > riffLimit_) {
        // Two entries must stay free: one for the RIFF being finished and one for the RIFF that
        // follows. The throw therefore comes once 255 RIFFs are finished.
        if (superIndex_.size() + 2 > kSuperIndexEntries)
            throw AviWriteError(path_.string() + ": the AVI file's index is full", EFBIG);
        const uint64_t restart = position_;
        const size_t finished = superIndex_.size();
        try {
            FinishRiff();
            StartRiff();
        } catch (const AviWriteError&) {
            // The RIFF stays open as it was; Close finishes it.
            if (superIndex_.size() > finished) {
                superIndex_.pop_back();
                riffs_.back().riffSize = riffs_.back().moviSize = 0;
            }
            position_ = restart;
            // Cuts away the partly written ix00, idx1 or AVIX header beyond the last whole frame.
            Truncate(position_);
            throw;
        }
        riff = &riffs_.back();
    }
    uint8_t head[8];
    const uint32_t id = chunkId_;
    std::memcpy(head, &id, 4);
    std::memcpy(head + 4, &size, 4);
    try {
        WriteAt(position_, head, sizeof head, "cannot write");
        WriteAt(position_ + 8, data, size, "cannot write");
        if (size & 1) {
            const uint8_t pad = 0;
            WriteAt(position_ + 8 + size, &pad, 1, "cannot write");
        }
    } catch (const AviWriteError&) {
        // Truncating at the chunk start removes a partial chunk. position_ is not advanced and the
        // frame is not recorded, so the next frame reuses this offset.
        Truncate(position_);
        throw;
    }
    riff->frames.push_back({position_, size});
    position_ += chunk;
}

void AviWriter::FinishRiff() {
    Riff& riff = riffs_.back();
    const bool first = riffs_.size() == 1;
    // The ix00 goes right after the last frame, inside the movi list; this is why moviSize is
    // measured to its end.
    const uint64_t ixOffset = position_;

    // The standard index of this RIFF's frames, inside its movi list.
    Bytes ix;
    const uint32_t n = static_cast<uint32_t>(riff.frames.size());
    ix.U32(Fourcc("ix00"));
    ix.U32(kIndexHeaderSize + kIxEntrySize * n);
    ix.U16(2);  // longs per entry
    ix.U8(0);   // sub type
    ix.U8(kAviIndexOfChunks);
    ix.U32(n);
    ix.U32(chunkId_);
    ix.U64(riff.start);  // base offset
    ix.U32(0);
    for (const auto& frame : riff.frames) {
        // An entry counts from the RIFF start and points past the 8-byte chunk header: a chunk at
        // riff.start + 100 is entered as 108.
        ix.U32(static_cast<uint32_t>(frame.chunkOffset + 8 - riff.start));  // offset of the data
        ix.U32(frame.size);                                                  // bit 31 clear: a key frame
    }
    WriteAt(ixOffset, ix.data().data(), ix.size(), "cannot write the index");
    uint64_t end = ixOffset + ix.size();
    // Counts from the 'movi' word to the end of ix00, leaving out the LIST id and size fields.
    const uint32_t moviSize = static_cast<uint32_t>(end - (riff.moviList + 8));

    if (first) {
        // The old index, offsets counted from the 'movi' word.
        Bytes idx1;
        idx1.U32(Fourcc("idx1"));
        idx1.U32(kIdx1EntrySize * n);
        const uint64_t moviWord = riff.moviList + 8;
        for (const auto& frame : riff.frames) {
            idx1.U32(chunkId_);
            idx1.U32(frame.size ? kAviifKeyframe : 0);  // a lost frame's place holds no picture
            // Entries point at the chunk header and count from the 'movi' word: the first frame,
            // at moviList + 12, is entered as 4.
            idx1.U32(static_cast<uint32_t>(frame.chunkOffset - moviWord));
            idx1.U32(frame.size);
        }
        WriteAt(end, idx1.data().data(), idx1.size(), "cannot write the index");
        end += idx1.size();
    }
    // Excludes the 'RIFF' id and size words; for the first RIFF it also spans idx1.
    const uint32_t riffSize = static_cast<uint32_t>(end - (riff.start + 8));
    if (!first) {
        // The first RIFF's sizes go out with the final headers.
        WriteAt(riff.start + 4, &riffSize, 4, "cannot write");
        WriteAt(riff.moviList + 4, &moviSize, 4, "cannot write");
    }
    riff.riffSize = riffSize;
    riff.moviSize = moviSize;
    // The entry records where this RIFF's ix00 lies, its byte length, and the RIFF's frame count
    // as its duration.
    superIndex_.push_back({ixOffset, static_cast<uint32_t>(ix.size()), n});
    // The next AVIX RIFF starts right after the indexes.
    position_ = end;
}

void AviWriter::StartRiff() {
    Bytes head;
    head.U32(Fourcc("RIFF"));
    head.U32(0);  // patched when the RIFF is finished
    head.U32(Fourcc("AVIX"));
    head.U32(Fourcc("LIST"));
    head.U32(0);
    head.U32(Fourcc("movi"));
    Riff riff;
    riff.start = position_;
    // The 'RIFF', size and 'AVIX' words come first; frames follow at start + 24.
    riff.moviList = position_ + 12;
    WriteAt(position_, head.data().data(), head.size(), "cannot write");
    riffs_.push_back(riff);
    position_ += head.size();
}

void AviWriter::Close() {
    if (closed_) return;
    closed_ = true;
    if (!seekable_) {
        // Nothing can be patched in a stream: the headers' zero sizes say "read to the end".
        const int result = CloseFd();
        if (result != 0) {
            const int error = errno;
            throw AviWriteError(ErrorText(path_, "cannot close", error), error);
        }
        PutInPlace();
        return;
    }
    // Finish the last RIFF; without room for its indexes, give up frames from the end.
    for (;;) {
        Riff& riff = riffs_.back();
        // The frame end is recomputed on each pass so that an index half-written by a failed
        // attempt is overwritten. An empty RIFF ends right after its 'movi' word.
        const uint64_t framesEnd = riff.frames.empty() ? riff.moviList + 12
                                                       : riff.frames.back().chunkOffset + 8 +
                                                             riff.frames.back().size + (riff.frames.back().size & 1);
        position_ = framesEnd;
        try {
            FinishRiff();
            break;
        } catch (const AviWriteError& e) {
            // Only out-of-space errors are met by shrinking; any other error closes the file and
            // is rethrown.
            if (e.error() != ENOSPC && e.error() != EFBIG && e.error() != EDQUOT) {
                CloseFd();
                throw;
            }
            // Each pass gives up the last frame's chunk along with its index entries, then retries
            // FinishRiff from the new end.
            Truncate(framesEnd);
            if (!riff.frames.empty()) {
                riff.frames.pop_back();
                ++framesGivenUp_;
            } else if (riffs_.size() > 1) {
                // An empty extension RIFF is left out altogether.
                position_ = riff.start;
                riffs_.pop_back();
                Truncate(position_);
                break;
            } else {
                CloseFd();
                throw;
            }
        }
    }
    try {
        // The length matches the provisional headers, so this overwrite ends exactly where the
        // movi data begins.
        const std::vector<uint8_t> headers = BuildHeaders();
        WriteAt(0, headers.data(), headers.size(), "cannot write the headers");
    } catch (const AviWriteError&) {
        CloseFd();
        throw;
    }
    // Cuts off whatever earlier failed attempts left past the final end.
    Truncate(position_);
    const int result = CloseFd();
    if (result != 0) {
        const int error = errno;
        throw AviWriteError(ErrorText(path_, "cannot close", error), error);
    }
    PutInPlace();
}

void AviWriter::PutInPlace() {
    // Standard output has nothing to commit.
    if (!out_) return;
    const int error = out_->Commit();
    if (error != 0) throw AviWriteError(ErrorText(path_, "cannot put the file in place", error), error);
}

std::vector<uint8_t> AviWriter::BuildHeaders() const {
    const BITMAPINFOHEADER& bih = format_.header;
    const uint32_t width = static_cast<uint32_t>(bih.biWidth);
    // A top-down height is negative; the most negative one has no positive twin in 32 bits.
    const uint32_t height = static_cast<uint32_t>(bih.biHeight < 0 ? -int64_t(bih.biHeight) : bih.biHeight);
    const uint32_t frameSize = bih.biSizeImage;
    const uint64_t total = frames();
    const Riff& first = riffs_.front();
    const uint32_t firstFrames = static_cast<uint32_t>(first.frames.size());
    const uint32_t interval = format_.microSecPerFrame;
    const uint32_t maxBytesPerSec =
        interval ? static_cast<uint32_t>(std::min<uint64_t>(0xFFFFFFFFu, (uint64_t(frameSize) * 1000000 + interval - 1) /
                                                                             interval))
                 : 0;
    const uint32_t strfSize =
        static_cast<uint32_t>(sizeof(BITMAPINFOHEADER) + 4 * format_.masks.size() + 4 * format_.palette.size());
    // All kSuperIndexEntries 16-byte slots are always reserved, so the header block keeps one
    // length for the file's whole life and can be rewritten in place.
    const uint32_t indxSize = kIndexHeaderSize + 16 * kSuperIndexEntries;
    const uint32_t strlSize = 4 + (8 + kStrhSize) + (8 + strfSize) + (8 + indxSize);
    const uint32_t odmlSize = 4 + 8 + kDmlhSize;
    const uint32_t hdrlSize = 4 + (8 + kAvihSize) + (8 + strlSize) + (8 + odmlSize);

    Bytes b;
    b.U32(Fourcc("RIFF"));
    // Stays 0 until Close finishes the first RIFF, and stays 0 on a stream.
    b.U32(first.riffSize);
    b.U32(Fourcc("AVI "));

    b.U32(Fourcc("LIST"));
    b.U32(hdrlSize);
    b.U32(Fourcc("hdrl"));

    b.U32(Fourcc("avih"));
    b.U32(kAvihSize);
    b.U32(interval);
    b.U32(maxBytesPerSec);
    b.U32(0);  // padding granularity
    // A stream carries no index, so only the interleaved flag is set there.
    b.U32(seekable_ ? kAvifHasIndex | kAvifIsInterleaved : kAvifIsInterleaved);
    b.U32(firstFrames);  // frames of the first RIFF; dmlh has them all
    b.U32(0);            // initial frames
    b.U32(1);            // streams
    // One frame plus its 8-byte chunk header.
    b.U32(frameSize + 8);
    b.U32(width);
    b.U32(height);
    b.Zeros(16);

    b.U32(Fourcc("LIST"));
    b.U32(strlSize);
    b.U32(Fourcc("strl"));

    b.U32(Fourcc("strh"));
    b.U32(kStrhSize);
    b.U32(Fourcc("vids"));
    // Uncompressed formats name the 'DIB ' handler; others name their compression FOURCC.
    b.U32(bih.biCompression == BI_RGB || bih.biCompression == BI_BITFIELDS ? Fourcc("DIB ") : bih.biCompression);
    b.U32(0);  // flags
    b.U16(0);  // priority
    b.U16(0);  // language
    b.U32(0);  // initial frames
    b.U32(format_.scale);
    b.U32(format_.rate);
    b.U32(0);  // start
    b.U32(static_cast<uint32_t>(total));
    b.U32(frameSize + 8);
    b.U32(0xFFFFFFFFu);  // quality: default
    b.U32(0);            // sample size: varies (video)
    b.U16(0);
    b.U16(0);
    b.U16(static_cast<uint16_t>(width));
    b.U16(static_cast<uint16_t>(height));

    b.U32(Fourcc("strf"));
    b.U32(strfSize);
    BITMAPINFOHEADER stored = bih;
    // biClrUsed is set to the number of palette entries actually written after the header, so a
    // reader finds the colour table that follows.
    stored.biClrUsed = static_cast<DWORD>(format_.palette.size());
    stored.biClrImportant = 0;
    b.Raw(&stored, sizeof stored);
    for (uint32_t mask : format_.masks) b.U32(mask);
    for (const auto& colour : format_.palette) b.Raw(&colour, sizeof colour);

    // The super index: one entry per RIFF, each pointing at that RIFF's ix00.
    b.U32(Fourcc("indx"));
    b.U32(indxSize);
    b.U16(4);  // longs per entry
    b.U8(0);
    b.U8(kAviIndexOfIndexes);
    // Only the used slots are counted; the rest are zero-filled.
    b.U32(static_cast<uint32_t>(superIndex_.size()));
    b.U32(chunkId_);
    b.Zeros(12);
    for (uint32_t i = 0; i < kSuperIndexEntries; ++i) {
        if (i < superIndex_.size()) {
            b.U64(superIndex_[i].offset);
            b.U32(superIndex_[i].size);
            b.U32(superIndex_[i].duration);
        } else {
            b.Zeros(16);
        }
    }

    b.U32(Fourcc("LIST"));
    b.U32(odmlSize);
    b.U32(Fourcc("odml"));
    b.U32(Fourcc("dmlh"));
    b.U32(kDmlhSize);
    b.U32(static_cast<uint32_t>(total));
    b.Zeros(kDmlhSize - 4);

    b.U32(Fourcc("LIST"));
    // Stays 0 until the first RIFF is finished.
    b.U32(first.moviSize);
    b.U32(Fourcc("movi"));
    return std::move(b.data());
}

}  // namespace vidcap
