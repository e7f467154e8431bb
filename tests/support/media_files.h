// Readers of the files the capture application writes, for its tests: PNG pictures
// and AVI files (the RIFF tree, with a check that the whole structure is consistent).
#pragma once
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pixfmt/pixfmt.h"

namespace testmedia {

std::string ReadFile(const std::filesystem::path& path);

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<pixfmt::Rgb> pixels;  // top-down
    pixfmt::Rgb at(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
};

// Fails the test (and answers an empty picture) when the file is no readable PNG.
Picture ReadPng(const std::filesystem::path& path);

uint32_t Fourcc(const char (&s)[5]);

struct Chunk {
    uint32_t id = 0, size = 0, form = 0;  // form: of RIFF and LIST
    uint64_t offset = 0;                  // of the chunk header
    std::vector<Chunk> children;
    const Chunk* Find(uint32_t wantedId, uint32_t wantedForm = 0) const {
        for (const auto& c : children)
            if (c.id == wantedId && (wantedForm == 0 || c.form == wantedForm)) return &c;
        return nullptr;
    }
};

struct AviFile {
    std::string bytes;
    std::vector<Chunk> riffs;
    uint32_t U32(uint64_t offset) const {
        uint32_t v;
        std::memcpy(&v, bytes.data() + offset, 4);
        return v;
    }
    uint16_t U16(uint64_t offset) const {
        uint16_t v;
        std::memcpy(&v, bytes.data() + offset, 2);
        return v;
    }
    uint64_t U64(uint64_t offset) const { return U32(offset) | uint64_t(U32(offset + 4)) << 32; }
};

// Parses chunks in [begin, end); fails on a chunk that passes its parent's end.
bool ParseChunks(const std::string& bytes, uint64_t begin, uint64_t end, std::vector<Chunk>& out, std::string& error);

struct FrameRef {
    uint32_t id;
    uint64_t dataOffset;
    uint32_t size;  // 0: the place of a lost frame
};

// Checks that an AVI's structure is whole and consistent: the RIFF tree covers the
// file, every frame chunk has the strf image size (or 0, a lost frame's place), the
// idx1, ix00 and indx indexes point at the frames, and the frame counts agree. Answers
// the frames in order.
std::vector<FrameRef> CheckAvi(const AviFile& avi);

// Reads and parses an AVI; fails the test when its chunks do not nest.
std::optional<AviFile> ReadAvi(const std::filesystem::path& path);

// The parts of the headers the tests compare.
struct AviHeaders {
    uint32_t microSecPerFrame, width, height, scale, rate, handler, length;
    uint32_t biWidth, biHeight, bitCount, compression, sizeImage, clrUsed;
    std::vector<uint32_t> extra;  // what follows the header in strf, as 32-bit words
};
AviHeaders HeadersOf(const AviFile& avi);

}  // namespace testmedia
