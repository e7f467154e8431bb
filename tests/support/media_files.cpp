/*
 * Reads PNG pictures and AVI files for tests and checks AVI structure. ReadAvi loads the whole
 * file and ParseChunks splits it into a tree of RIFF chunks with their offsets; CheckAvi walks
 * that tree, comparing header fields, frame chunks and all three indexes (idx1, the indx super
 * index and each RIFF's ix00) against one another through gtest failures, and returns the frame
 * chunks in file order. HeadersOf pulls header fields from the same tree so a test can compare
 * them with what it asked for.
 */
#include "media_files.h"

#include <png.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace testmedia {

namespace fs = std::filesystem;
using pixfmt::Rgb;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---------------------------------------------------------------------------------
// PNG reading.



Picture ReadPng(const fs::path& path) {
    // On any failure the test gets a failure and an empty picture, never a partly filled one.
    Picture picture;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << ": not a readable PNG";
        return picture;
    }
    // Setting the format between begin and finish makes libpng convert any PNG to 8-bit RGB, one
    // Rgb per pixel, so the buffer holds width * height entries; stride 0 lets libpng use rows
    // packed with no padding.
    image.format = PNG_FORMAT_RGB;
    picture.width = image.width;
    picture.height = image.height;
    picture.pixels.resize(size_t(image.width) * image.height);
    if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr)) {
        ADD_FAILURE() << path << ": " << image.message;
        picture = {};
    }
    return picture;
}

// ---------------------------------------------------------------------------------
// AVI reading.

uint32_t Fourcc(const char (&s)[5]) {
    // Packs the four characters little-endian, first character in the low byte, which matches how
    // the ids appear when read as a 32-bit value from the file.
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}





// Parses chunks in [begin, end) into out, recursing into RIFF and LIST chunks; it answers false
// with a message on the first chunk that overruns its parent.
bool ParseChunks(const std::string& bytes, uint64_t begin, uint64_t end, std::vector<Chunk>& out, std::string& error) {
    uint64_t pos = begin;
    while (pos + 8 <= end) {
        Chunk c;
        std::memcpy(&c.id, bytes.data() + pos, 4);
        std::memcpy(&c.size, bytes.data() + pos + 4, 4);
        c.offset = pos;
        // Chunk data is padded to an even length, so a chunk of size 5 is followed by the next
        // chunk 8 + 5 + 1 = 14 bytes on.
        const uint64_t next = pos + 8 + c.size + (c.size & 1);
        // The bound check uses the size without the pad byte, so a last odd-sized chunk whose pad
        // is missing still parses.
        if (pos + 8 + c.size > end) {
            error = "chunk at " + std::to_string(pos) + " passes the end of its parent";
            return false;
        }
        if (c.id == Fourcc("RIFF") || c.id == Fourcc("LIST")) {
            if (c.size < 4) {
                error = "list without a form at " + std::to_string(pos);
                return false;
            }
            std::memcpy(&c.form, bytes.data() + pos + 8, 4);
            // A list's children start after its 8-byte header and 4-byte form and end with its
            // declared size.
            if (!ParseChunks(bytes, pos + 12, pos + 8 + c.size, c.children, error)) return false;
        }
        out.push_back(std::move(c));
        pos = next;
    }
    // After a loop that ended on the pad of a final odd chunk, pos is end + 1 and is accepted; any
    // other mismatch means trailing bytes too short for a chunk header.
    if (pos != end && !(pos == end + 1)) {
        error = "stray bytes at " + std::to_string(pos);
        return false;
    }
    return true;
}



// Fails the test on every broken rule it finds but keeps going where it can; it returns early,
// with the frames gathered so far, only when a chunk that later checks need is missing.
std::vector<FrameRef> CheckAvi(const AviFile& avi) {
    std::vector<FrameRef> frames;
    EXPECT_FALSE(avi.riffs.empty());
    if (avi.riffs.empty()) return frames;
    const Chunk& first = avi.riffs[0];
    EXPECT_EQ(first.id, Fourcc("RIFF"));
    EXPECT_EQ(first.form, Fourcc("AVI "));
    const Chunk* hdrl = first.Find(Fourcc("LIST"), Fourcc("hdrl"));
    if (!hdrl) {
        ADD_FAILURE() << "no hdrl";
        return frames;
    }
    const Chunk* avih = hdrl->Find(Fourcc("avih"));
    const Chunk* strl = hdrl->Find(Fourcc("LIST"), Fourcc("strl"));
    const Chunk* odml = hdrl->Find(Fourcc("LIST"), Fourcc("odml"));
    if (!avih || !strl || !odml) {
        ADD_FAILURE() << "avih, strl or odml missing";
        return frames;
    }
    const Chunk* strh = strl->Find(Fourcc("strh"));
    const Chunk* strf = strl->Find(Fourcc("strf"));
    const Chunk* indx = strl->Find(Fourcc("indx"));
    const Chunk* dmlh = odml->Find(Fourcc("dmlh"));
    if (!strh || !strf || !indx || !dmlh) {
        ADD_FAILURE() << "strh, strf, indx or dmlh missing";
        return frames;
    }
    // Both headers are the fixed 56-byte AVI main and stream headers; the offsets used below
    // assume that layout.
    EXPECT_EQ(avih->size, 56u);
    EXPECT_EQ(strh->size, 56u);
    EXPECT_EQ(avi.U32(strh->offset + 8), Fourcc("vids"));
    EXPECT_EQ(avi.U32(avih->offset + 8 + 24), 1u) << "streams";
    const uint64_t bih = strf->offset + 8;
    const uint32_t imageSize = avi.U32(bih + 20);
    const uint32_t compression = avi.U32(bih + 16);
    // Uncompressed frames (BI_RGB 0 or BI_BITFIELDS 3) are 00db chunks; anything else is 00dc.
    const uint32_t chunkId = compression == 0 || compression == 3 ? Fourcc("00db") : Fourcc("00dc");
    EXPECT_EQ(avi.U32(avih->offset + 8 + 32), avi.U32(bih + 4)) << "avih width";
    EXPECT_EQ(avi.U32(avih->offset + 8 + 36), avi.U32(bih + 8)) << "avih height";

    // Each RIFF: 'AVI ' first, then 'AVIX'; a movi list of frames and one ix00.
    std::vector<std::vector<FrameRef>> perRiff;
    // One entry per RIFF, null when that RIFF has no ix00, so the indx checks below can skip it.
    std::vector<const Chunk*> ix00s;
    for (size_t r = 0; r < avi.riffs.size(); ++r) {
        const Chunk& riff = avi.riffs[r];
        EXPECT_EQ(riff.id, Fourcc("RIFF"));
        if (r > 0) {
            EXPECT_EQ(riff.form, Fourcc("AVIX")) << "RIFF " << r;
        }
        const Chunk* movi = riff.Find(Fourcc("LIST"), Fourcc("movi"));
        if (!movi) {
            ADD_FAILURE() << "RIFF " << r << " has no movi list";
            return frames;
        }
        std::vector<FrameRef> list;
        const Chunk* ix = nullptr;
        for (const auto& c : movi->children) {
            if (c.id == Fourcc("ix00")) {
                EXPECT_EQ(ix, nullptr) << "two ix00 in RIFF " << r;
                ix = &c;
                continue;
            }
            EXPECT_EQ(c.id, chunkId) << "chunk at " << c.offset;
            // A frame chunk of size 0 stands for a lost frame; every other frame must be exactly
            // biSizeImage bytes.
            EXPECT_TRUE(c.size == imageSize || c.size == 0) << "frame chunk of " << c.size << " bytes at " << c.offset;
            list.push_back({c.id, c.offset + 8, c.size});
        }
        EXPECT_NE(ix, nullptr) << "RIFF " << r << " has no ix00";
        ix00s.push_back(ix);
        frames.insert(frames.end(), list.begin(), list.end());
        perRiff.push_back(std::move(list));
    }

    // Counts: avih the first RIFF's frames, strh and dmlh all of them.
    EXPECT_EQ(avi.U32(avih->offset + 8 + 16), perRiff[0].size()) << "avih total frames";
    // strh's stream length (offset 32) and dmlh's total must count the frames of every RIFF, not
    // only the first.
    EXPECT_EQ(avi.U32(strh->offset + 8 + 32), frames.size()) << "strh length";
    EXPECT_EQ(avi.U32(dmlh->offset + 8), frames.size()) << "dmlh total frames";

    // idx1: the first RIFF's frames, offsets from the 'movi' word, key frames.
    const Chunk* idx1 = first.Find(Fourcc("idx1"));
    if (!idx1) {
        ADD_FAILURE() << "no idx1";
    } else {
        const Chunk* movi = first.Find(Fourcc("LIST"), Fourcc("movi"));
        EXPECT_EQ(idx1->size, 16 * perRiff[0].size());
        // The index check stops at whichever is shorter, the frames or the idx1 entries, so a
        // short idx1 does not read past it.
        for (size_t i = 0; i < perRiff[0].size() && 16 * i + 16 <= idx1->size; ++i) {
            const uint64_t e = idx1->offset + 8 + 16 * i;
            EXPECT_EQ(avi.U32(e), chunkId);
            // A lost frame of size 0 must not carry the key-frame flag 0x10; every other frame
            // must.
            EXPECT_EQ(avi.U32(e + 4) & 0x10, perRiff[0][i].size ? 0x10u : 0u) << "key frame flag, none on a lost frame";
            // idx1 offsets count from the 'movi' form word: with the movi list at 1000 the word is
            // at 1008, an entry offset of 4 names a chunk at 1012 and its data at 1020.
            EXPECT_EQ(movi->offset + 8 + avi.U32(e + 8) + 8, perRiff[0][i].dataOffset) << "idx1 entry " << i;
            EXPECT_EQ(avi.U32(e + 12), perRiff[0][i].size);
        }
    }

    // indx: one entry per RIFF pointing at its ix00, whose entries point at its frames.
    const uint64_t ind = indx->offset + 8;
    // The super index has 4 longs per entry, index type 0 at byte 3, and entries of 16 bytes from
    // offset 24: 64-bit chunk offset, size and duration.
    EXPECT_EQ(avi.U16(ind), 4u) << "indx longs per entry";
    EXPECT_EQ(avi.bytes[ind + 3], 0) << "indx: an index of indexes";
    EXPECT_EQ(avi.U32(ind + 4), avi.riffs.size()) << "indx entries in use";
    EXPECT_EQ(avi.U32(ind + 8), chunkId);
    for (size_t r = 0; r < avi.riffs.size() && r < avi.U32(ind + 4); ++r) {
        const uint64_t e = ind + 24 + 16 * r;
        const Chunk* ix = ix00s[r];
        if (!ix) continue;
        EXPECT_EQ(avi.U64(e), ix->offset) << "indx entry " << r;
        // An indx entry's size covers the whole ix00 chunk, its 8-byte header included, and its
        // duration is that RIFF's frame count.
        EXPECT_EQ(avi.U32(e + 8), ix->size + 8) << "indx entry " << r;
        EXPECT_EQ(avi.U32(e + 12), perRiff[r].size()) << "indx entry " << r << " duration";
        const uint64_t h = ix->offset + 8;
        EXPECT_EQ(avi.U16(h), 2u);
        // The ix00 has 2 longs per entry and index type 1; its 8-byte entries from offset 24 are
        // relative to the 64-bit base at offset 12.
        EXPECT_EQ(avi.bytes[h + 3], 1) << "ix00: an index of chunks";
        if (avi.U32(h + 4) != perRiff[r].size()) {
            ADD_FAILURE() << "ix00 of RIFF " << r << " has " << avi.U32(h + 4) << " entries for " << perRiff[r].size()
                          << " frames";
            continue;
        }
        EXPECT_EQ(avi.U32(h + 8), chunkId);
        const uint64_t base = avi.U64(h + 12);
        for (size_t i = 0; i < perRiff[r].size(); ++i) {
            EXPECT_EQ(base + avi.U32(h + 24 + 8 * i), perRiff[r][i].dataOffset) << "ix00 RIFF " << r << " entry " << i;
            // The entry size must equal the frame size with the high bit clear, which marks each
            // frame, a lost one too, as a key frame.
            EXPECT_EQ(avi.U32(h + 28 + 8 * i), perRiff[r][i].size) << "key frame, full size";
        }
    }
    return frames;
}

// The parse errors become a test failure and an empty result; a file that cannot be read reaches
// the parser as empty and gives an AVI with no RIFFs.
std::optional<AviFile> ReadAvi(const fs::path& path) {
    AviFile avi;
    avi.bytes = ReadFile(path);
    std::string error;
    if (!ParseChunks(avi.bytes, 0, avi.bytes.size(), avi.riffs, error)) {
        ADD_FAILURE() << path << ": " << error;
        return std::nullopt;
    }
    return avi;
}



// Reads fixed offsets in the first RIFF's headers; hdrl, avih, strl, strh and strf must all be
// present, since their pointers are used without a check.
AviHeaders HeadersOf(const AviFile& avi) {
    AviHeaders h{};
    const Chunk* hdrl = avi.riffs[0].Find(Fourcc("LIST"), Fourcc("hdrl"));
    const Chunk* avih = hdrl->Find(Fourcc("avih"));
    const Chunk* strl = hdrl->Find(Fourcc("LIST"), Fourcc("strl"));
    const Chunk* strh = strl->Find(Fourcc("strh"));
    const Chunk* strf = strl->Find(Fourcc("strf"));
    h.microSecPerFrame = avi.U32(avih->offset + 8);
    h.width = avi.U32(avih->offset + 8 + 32);
    h.height = avi.U32(avih->offset + 8 + 36);
    h.handler = avi.U32(strh->offset + 8 + 4);
    h.scale = avi.U32(strh->offset + 8 + 20);
    h.rate = avi.U32(strh->offset + 8 + 24);
    h.length = avi.U32(strh->offset + 8 + 32);
    const uint64_t b = strf->offset + 8;
    h.biWidth = avi.U32(b + 4);
    h.biHeight = avi.U32(b + 8);
    h.bitCount = avi.U16(b + 14);
    h.compression = avi.U32(b + 16);
    h.sizeImage = avi.U32(b + 20);
    h.clrUsed = avi.U32(b + 32);
    // Whatever follows the 40-byte bitmap header in strf, such as the bit masks of a BI_BITFIELDS
    // format, is returned as whole DWORDs.
    for (uint32_t off = 40; off + 4 <= strf->size; off += 4) h.extra.push_back(avi.U32(b + off));
    return h;
}


}  // namespace testmedia
