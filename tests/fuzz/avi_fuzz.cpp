// Fuzz target: what the AVI writer takes from a capture — the driver's format (any header:
// sizes, bit counts, compressions, image sizes, a palette and masks of any length), the
// frame timing, the RIFF size limit, and frames of any length and lost frames. After each
// input the file is whole: its RIFFs cover it exactly, every frame written is there in
// order with its bytes, the first RIFF's old index lists its frames, and the headers
// count them all.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "avi_writer.h"
#include "win/mmsystem.h"
#include "finding.h"

namespace {

// Temporary directory made once by LLVMFuzzerInitialize and removed at exit; each input writes
// clip.avi into it and deletes it afterwards.
std::filesystem::path gDir;

// The array of five takes a four-letter literal with its terminator, and only the four letters are
// packed.
uint32_t Fourcc(const char (&s)[5]) { return mmioFOURCC(s[0], s[1], s[2], s[3]); }

// Holds the whole written file in memory; U32 reports a finding for any read that would pass the
// end before it copies the four bytes.
struct Reader {
    std::string bytes;
    uint32_t U32(uint64_t at) const {
        uint32_t v = 0;
        if (at + 4 > bytes.size()) Finding("a chunk header past the end of the file");
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    }
};

// What the check expects of one frame: its length and its first byte, with fill 0 for a lost
// frame, which has no bytes.
struct Written {
    uint32_t size;
    uint8_t fill;
};

// The frames inside [begin, end) of a movi list, in order.
void MoviFrames(const Reader& file, uint64_t begin, uint64_t end, uint32_t frameId, std::vector<Written>& out,
                std::vector<uint64_t>& offsets) {
    // Chunks follow one another with an 8-byte header and data padded to an even length: a 5-byte
    // frame moves the cursor 8 + 5 + 1 = 14 bytes.
    for (uint64_t at = begin; at < end;) {
        if (end - at < 8) Finding("a movi list ends inside a chunk header");
        const uint32_t id = file.U32(at), size = file.U32(at + 4);
        if (size > end - at - 8) Finding("a chunk passes the end of its movi list");
        if (id == frameId) {
            // The writer side fills every byte of a frame with the same value, so the first byte
            // is enough to tell frames apart; a zero-length chunk stands for a lost frame.
            out.push_back({size, size ? static_cast<uint8_t>(file.bytes[at + 8]) : uint8_t(0)});
            offsets.push_back(at);
        } else if (id != Fourcc("ix00")) {
            Finding("an unknown chunk in a movi list");
        }
        at += 8 + uint64_t(size) + (size & 1);
    }
}

// Walks the RIFFs back to back from offset 0, gathers the frames of every movi list in order,
// takes the idx1 entry count and the dmlh total from the first RIFF only, then compares all of
// them with what was written.
void CheckFile(const std::filesystem::path& path, const std::vector<Written>& frames, uint32_t frameId) {
    Reader file;
    {
        std::ifstream in(path, std::ios::binary);
        file.bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<Written> found;
    std::vector<uint64_t> offsets;
    uint32_t firstRiffFrames = 0, idx1Entries = 0, totalInHeaders = 0;
    bool first = true;
    for (uint64_t at = 0; at < file.bytes.size();) {
        if (file.U32(at) != Fourcc("RIFF")) Finding("the file goes on after its RIFFs");
        // No padding is added after a RIFF: the next one must start exactly at end, and the last
        // must end at the file's end.
        const uint64_t end = at + 8 + file.U32(at + 4);
        if (end > file.bytes.size()) Finding("a RIFF passes the end of the file");
        if (file.U32(at + 8) != (first ? Fourcc("AVI ") : Fourcc("AVIX"))) Finding("a RIFF of the wrong form");
        bool movi = false;
        for (uint64_t c = at + 12; c < end;) {
            if (end - c < 8) Finding("a RIFF ends inside a chunk header");
            const uint32_t id = file.U32(c), size = file.U32(c + 4);
            if (size > end - c - 8) Finding("a chunk passes the end of its RIFF");
            // The size check comes first so the list type is never read from a list too short to
            // hold one.
            if (id == Fourcc("LIST") && size >= 4 && file.U32(c + 8) == Fourcc("movi")) {
                const size_t before = found.size();
                MoviFrames(file, c + 12, c + 8 + size, frameId, found, offsets);
                // Only the first RIFF's frames are compared with idx1, which never indexes the
                // AVIX parts.
                if (first) firstRiffFrames = static_cast<uint32_t>(found.size() - before);
                movi = true;
            } else if (id == Fourcc("LIST") && size >= 256 && file.U32(c + 8) == Fourcc("hdrl") && first) {
                // dmlh, which counts every frame, is the last chunk of the header list.
                const uint64_t dmlh = c + 8 + size - (8 + 248);
                // The dmlh chunk takes an 8-byte header and 248 data bytes, so it starts 256 bytes
                // before the list ends, and its first data word, at +8, is the frame total.
                if (file.U32(dmlh) != Fourcc("dmlh")) Finding("no dmlh where the header list ends");
                totalInHeaders = file.U32(dmlh + 8);
            } else if (id == Fourcc("idx1") && first) {
                // Each idx1 entry takes 16 bytes, so a 48-byte idx1 lists 3 frames.
                idx1Entries = size / 16;
            }
            c += 8 + uint64_t(size) + (size & 1);
        }
        // An AVIX RIFF needs a movi list as much as the first one does.
        if (!movi) Finding("a RIFF without its movi list");
        first = false;
        at = end;
    }
    if (found.size() != frames.size())
        Finding(std::to_string(frames.size()) + " frames written, " + std::to_string(found.size()) + " in the file");
    for (size_t i = 0; i < frames.size(); ++i)
        if (found[i].size != frames[i].size || found[i].fill != frames[i].fill)
            Finding("frame " + std::to_string(i) + " is not the one written");
    if (idx1Entries != firstRiffFrames) Finding("the old index does not list the first RIFF's frames");
    if (totalInHeaders != frames.size()) Finding("the headers count another number of frames");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // mkdtemp replaces the XXXXXX in place, hence a writable copy of the pattern, with /dev/shm
    // taken first when it exists.
    char pattern[] = "/tmp/avi_fuzz.XXXXXX";
    std::string base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/avi_fuzz.XXXXXX" : pattern;
    if (!mkdtemp(base.data())) Finding("no temporary directory");
    gDir = base;
    // The error_code overload keeps a failed removal at exit from throwing.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(gDir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // Edge values (zero, signs, 16- and 32-bit limits) are mixed with arbitrary ones by the side
    // and number helpers below.
    static const int32_t kSides[] = {0, 1, -1, 2, 160, 320, -240, 65535, 65536, 0x7FFFFFFF, INT32_MIN};
    static const uint16_t kBits[] = {0, 1, 4, 8, 15, 16, 24, 32, 0xFFFF};
    static const uint32_t kCompressions[] = {BI_RGB, BI_BITFIELDS, mmioFOURCC('Y', 'U', 'Y', '2'),
                                             mmioFOURCC('U', 'Y', 'V', 'Y'), 0xFFFFFFFF};
    static const uint32_t kNumbers[] = {0, 1, 2, 3, 25, 30000, 33367, 1000000, 0x7FFFFFFF, 0xFFFFFFF8, 0xFFFFFFFF};
    auto side = [&] {
        return in.ConsumeBool() ? kSides[in.ConsumeIntegralInRange<size_t>(0, std::size(kSides) - 1)]
                                : in.ConsumeIntegral<int32_t>();
    };
    auto number = [&] {
        return in.ConsumeBool() ? kNumbers[in.ConsumeIntegralInRange<size_t>(0, std::size(kNumbers) - 1)]
                                : in.ConsumeIntegral<uint32_t>();
    };

    vidcap::AviVideoFormat format;
    format.header.biSize = sizeof(BITMAPINFOHEADER);
    format.header.biWidth = side();
    format.header.biHeight = side();
    format.header.biPlanes = in.ConsumeBool() ? 1 : in.ConsumeIntegral<uint16_t>();
    format.header.biBitCount = kBits[in.ConsumeIntegralInRange<size_t>(0, std::size(kBits) - 1)];
    format.header.biCompression = in.ConsumeBool()
                                      ? kCompressions[in.ConsumeIntegralInRange<size_t>(0, std::size(kCompressions) - 1)]
                                      : in.ConsumeIntegral<uint32_t>();
    // A small biSizeImage lets case 1 below write frames of exactly the declared image size.
    format.header.biSizeImage = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 4096) : number();
    format.header.biClrUsed = number();
    // Up to 300 palette entries, more than an 8-bit palette holds; only the first byte of each
    // comes from the input.
    format.palette.resize(in.ConsumeIntegralInRange<size_t>(0, 300));
    for (auto& c : format.palette) c = {in.ConsumeIntegral<uint8_t>(), 0, 0, 0};
    format.masks.resize(in.ConsumeIntegralInRange<size_t>(0, 4));
    for (auto& m : format.masks) m = number();
    format.microSecPerFrame = number();
    format.rate = number();
    format.scale = number();
    // A limit of at most 64 KiB forces frames to spill into many AVIX RIFFs within one input.
    const uint64_t riffLimit = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint64_t>(0, 1 << 16)
                                                : vidcap::AviWriter::kDefaultRiffLimit;
    // Must match the chunk id the writer uses: uncompressed formats give 00db and all others 00dc,
    // and CheckFile treats any other id as a finding.
    const uint32_t frameId = format.header.biCompression == BI_RGB || format.header.biCompression == BI_BITFIELDS
                                 ? Fourcc("00db")
                                 : Fourcc("00dc");

    const std::filesystem::path path = gDir / "clip.avi";
    std::vector<Written> written;
    {
        vidcap::AviWriter writer(path, format, riffLimit);
        std::vector<uint8_t> frame;
        const uint32_t count = in.ConsumeIntegralInRange<uint32_t>(0, 64);
        for (uint32_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
            uint32_t bytes = 0;
            switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0: bytes = 0; break;  // a lost frame's place
            // When biSizeImage is 0, this case also gives 0 bytes and so writes a lost frame.
            case 1: bytes = format.header.biSizeImage <= 4096 ? format.header.biSizeImage : 1; break;
            default: bytes = in.ConsumeIntegralInRange<uint32_t>(1, 4097); break;
            }
            // The fill changes with the frame's place, so swapped frames show: i = 0 gives 1, i =
            // 1 gives 38, and i = 7 gives 260, which wraps to 4.
            const uint8_t fill = static_cast<uint8_t>(i * 37 + 1);
            frame.assign(bytes, fill);
            try {
                if (bytes == 0)
                    writer.WriteDropped();
                else
                    writer.WriteFrame(frame.data(), bytes);
            } catch (const vidcap::AviWriteError& e) {
                // A full super index is the one refusal a good disk gives; the file keeps
                // every frame before it.
                if (e.error() != EFBIG) Finding(std::string("a frame was refused: ") + e.what());
                // A refused frame is left out of written, since the file must not hold it.
                continue;
            }
            // A lost frame is expected as a zero-length chunk, which MoviFrames records with fill
            // 0.
            written.push_back({bytes, bytes ? fill : uint8_t(0)});
        }
        // Lost frames count here too, so the writer's total must equal every accepted call.
        if (writer.frames() != written.size()) Finding("the writer counts another number of frames");
        writer.Close();
        if (writer.framesGivenUp() != 0) Finding("frames given up without a full disk");
    }
    CheckFile(path, written, frameId);
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return 0;
}
