// End-to-end tests of the vidcap application: each test runs the built program on a
// machine of its own in a fresh temporary directory and checks what it writes: PNG
// pictures against the test pattern, AVI files against their structure, registry-backed
// settings through the driver, and the exit status and messages of failures.
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pixfmt/pixfmt.h"

#ifndef VIDCAP_EXE
#error "VIDCAP_EXE (the vidcap program) is not defined"
#endif

namespace {

namespace fs = std::filesystem;
using pixfmt::Rgb;

// ---------------------------------------------------------------------------------
// Running vidcap.

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

struct RunOptions {
    std::map<std::string, std::string> env;
    std::optional<rlim_t> fileSizeLimit;
    // Called with the child's pid while it runs; the run then waits for it.
    std::function<void(pid_t)> whileRunning;
};

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

RunResult RunProgram(const std::vector<std::string>& args, const fs::path& scratch, const RunOptions& options = {}) {
    const fs::path outFile = scratch / "stdout.txt", errFile = scratch / "stderr.txt";
    std::vector<std::string> argv = {VIDCAP_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) _exit(125);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
        if (options.fileSizeLimit) {
            rlimit limit{*options.fileSizeLimit, *options.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        execv(cargs[0], cargs.data());
        _exit(126);
    }
    RunResult result;
    if (pid < 0) return result;
    if (options.whileRunning) options.whileRunning(pid);
    // A hung program is ended so that the test fails instead of timing out.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFile(outFile);
    result.err = ReadFile(errFile);
    return result;
}

std::string Show(const RunResult& r) {
    return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------------------------
// PNG reading.

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<Rgb> pixels;  // top-down
    Rgb at(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
};

Picture ReadPng(const fs::path& path) {
    Picture picture;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << path << ": not a readable PNG";
        return picture;
    }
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
// The test pattern: the composite input's colour bars, sampled at bar centres away from
// the counter and moving box, where neither filters nor overlays change the picture.

int Distance(Rgb a, Rgb b) {
    return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
}

std::vector<std::pair<uint32_t, uint32_t>> BarSamplePoints(uint32_t width, uint32_t height) {
    std::vector<std::pair<uint32_t, uint32_t>> points;
    for (uint32_t bar = 0; bar < 8; ++bar) {
        const uint32_t x = (2 * bar + 1) * width / 16;
        for (uint32_t y : {height / 4, height / 2, 2 * height / 3})
            if (pixfmt::IsStaticPoint(x, y, width, height)) points.emplace_back(x, y);
    }
    return points;
}

// Every sample matches the expected colour within the tolerance.
void ExpectPattern(const Picture& picture, int tolerance, const std::function<Rgb(Rgb)>& expected,
                   const std::string& what) {
    const auto points = BarSamplePoints(picture.width, picture.height);
    ASSERT_GE(points.size(), 8u) << what;
    for (auto [x, y] : points) {
        const Rgb reference = pixfmt::ReferenceBarColour(pixfmt::kConnectorComposite, x, y, picture.width, picture.height);
        const Rgb want = expected(reference);
        const Rgb got = picture.at(x, y);
        EXPECT_LE(Distance(got, want), tolerance)
            << what << " at (" << x << "," << y << "): got " << int(got.r) << " " << int(got.g) << " " << int(got.b)
            << ", expected " << int(want.r) << " " << int(want.g) << " " << int(want.b);
    }
}

Rgb Same(Rgb c) { return c; }

// The driver's default palette is a 64-step grey ramp; without a palette of the
// application's an 8-bit frame carries in 64 steps the luma of the colour as the 8-bit
// path sees it, with 5 bits per component.
Rgb GreyLevel(Rgb c) {
    const auto widen = [](int c8) { return ((c8 >> 3) << 3) | (c8 >> 5); };
    const int luma1000 = 299 * widen(c.r) + 587 * widen(c.g) + 114 * widen(c.b);
    const int index = (luma1000 * 63 + 127500) / 255000;
    const auto level = static_cast<uint8_t>(255 * index / 63);
    return {level, level, level};
}

// A palette with the eight bar colours among others, as 8-bit capture would use.
std::vector<Rgb> BarPalette() {
    std::vector<Rgb> colours;
    for (uint32_t bar = 0; bar < 8; ++bar)
        colours.push_back(pixfmt::ReferenceBarColour(pixfmt::kConnectorComposite, (2 * bar + 1) * 8, 50, 128, 100));
    colours.push_back({255, 255, 255});
    colours.push_back({40, 90, 200});
    return colours;
}

std::string JascPalette(const std::vector<Rgb>& colours) {
    std::string text = "JASC-PAL\n0100\n" + std::to_string(colours.size()) + "\n";
    for (const auto& c : colours)
        text += std::to_string(c.r) + " " + std::to_string(c.g) + " " + std::to_string(c.b) + "\n";
    return text;
}

// ---------------------------------------------------------------------------------
// AVI reading: the RIFF tree and the fields the checks below look at.

uint32_t Fourcc(const char (&s)[5]) {
    return uint32_t(uint8_t(s[0])) | uint32_t(uint8_t(s[1])) << 8 | uint32_t(uint8_t(s[2])) << 16 |
           uint32_t(uint8_t(s[3])) << 24;
}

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
bool ParseChunks(const std::string& bytes, uint64_t begin, uint64_t end, std::vector<Chunk>& out, std::string& error) {
    uint64_t pos = begin;
    while (pos + 8 <= end) {
        Chunk c;
        std::memcpy(&c.id, bytes.data() + pos, 4);
        std::memcpy(&c.size, bytes.data() + pos + 4, 4);
        c.offset = pos;
        const uint64_t next = pos + 8 + c.size + (c.size & 1);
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
            if (!ParseChunks(bytes, pos + 12, pos + 8 + c.size, c.children, error)) return false;
        }
        out.push_back(std::move(c));
        pos = next;
    }
    if (pos != end && !(pos == end + 1)) {
        error = "stray bytes at " + std::to_string(pos);
        return false;
    }
    return true;
}

struct FrameRef {
    uint32_t id;
    uint64_t dataOffset;
    uint32_t size;
};

// Reads an AVI and checks that its structure is whole and consistent: the RIFF tree
// covers the file, every frame chunk has the strf image size, the idx1, ix00 and indx
// indexes point at the frames, and the frame counts agree. Answers the frames in order.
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
    EXPECT_EQ(avih->size, 56u);
    EXPECT_EQ(strh->size, 56u);
    EXPECT_EQ(avi.U32(strh->offset + 8), Fourcc("vids"));
    EXPECT_EQ(avi.U32(avih->offset + 8 + 24), 1u) << "streams";
    const uint64_t bih = strf->offset + 8;
    const uint32_t imageSize = avi.U32(bih + 20);
    const uint32_t compression = avi.U32(bih + 16);
    const uint32_t chunkId = compression == 0 || compression == 3 ? Fourcc("00db") : Fourcc("00dc");
    EXPECT_EQ(avi.U32(avih->offset + 8 + 32), avi.U32(bih + 4)) << "avih width";
    EXPECT_EQ(avi.U32(avih->offset + 8 + 36), avi.U32(bih + 8)) << "avih height";

    // Each RIFF: 'AVI ' first, then 'AVIX'; a movi list of frames and one ix00.
    std::vector<std::vector<FrameRef>> perRiff;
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
            EXPECT_EQ(c.size, imageSize) << "frame chunk at " << c.offset;
            list.push_back({c.id, c.offset + 8, c.size});
        }
        EXPECT_NE(ix, nullptr) << "RIFF " << r << " has no ix00";
        ix00s.push_back(ix);
        frames.insert(frames.end(), list.begin(), list.end());
        perRiff.push_back(std::move(list));
    }

    // Counts: avih the first RIFF's frames, strh and dmlh all of them.
    EXPECT_EQ(avi.U32(avih->offset + 8 + 16), perRiff[0].size()) << "avih total frames";
    EXPECT_EQ(avi.U32(strh->offset + 8 + 32), frames.size()) << "strh length";
    EXPECT_EQ(avi.U32(dmlh->offset + 8), frames.size()) << "dmlh total frames";

    // idx1: the first RIFF's frames, offsets from the 'movi' word, key frames.
    const Chunk* idx1 = first.Find(Fourcc("idx1"));
    if (!idx1) {
        ADD_FAILURE() << "no idx1";
    } else {
        const Chunk* movi = first.Find(Fourcc("LIST"), Fourcc("movi"));
        EXPECT_EQ(idx1->size, 16 * perRiff[0].size());
        for (size_t i = 0; i < perRiff[0].size() && 16 * i + 16 <= idx1->size; ++i) {
            const uint64_t e = idx1->offset + 8 + 16 * i;
            EXPECT_EQ(avi.U32(e), chunkId);
            EXPECT_EQ(avi.U32(e + 4) & 0x10, 0x10u) << "key frame flag";
            EXPECT_EQ(movi->offset + 8 + avi.U32(e + 8) + 8, perRiff[0][i].dataOffset) << "idx1 entry " << i;
            EXPECT_EQ(avi.U32(e + 12), perRiff[0][i].size);
        }
    }

    // indx: one entry per RIFF pointing at its ix00, whose entries point at its frames.
    const uint64_t ind = indx->offset + 8;
    EXPECT_EQ(avi.U16(ind), 4u) << "indx longs per entry";
    EXPECT_EQ(avi.bytes[ind + 3], 0) << "indx: an index of indexes";
    EXPECT_EQ(avi.U32(ind + 4), avi.riffs.size()) << "indx entries in use";
    EXPECT_EQ(avi.U32(ind + 8), chunkId);
    for (size_t r = 0; r < avi.riffs.size() && r < avi.U32(ind + 4); ++r) {
        const uint64_t e = ind + 24 + 16 * r;
        const Chunk* ix = ix00s[r];
        if (!ix) continue;
        EXPECT_EQ(avi.U64(e), ix->offset) << "indx entry " << r;
        EXPECT_EQ(avi.U32(e + 8), ix->size + 8) << "indx entry " << r;
        EXPECT_EQ(avi.U32(e + 12), perRiff[r].size()) << "indx entry " << r << " duration";
        const uint64_t h = ix->offset + 8;
        EXPECT_EQ(avi.U16(h), 2u);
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
            EXPECT_EQ(avi.U32(h + 28 + 8 * i), perRiff[r][i].size) << "key frame, full size";
        }
    }
    return frames;
}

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

// The parts of the headers the tests compare.
struct AviHeaders {
    uint32_t microSecPerFrame, width, height, scale, rate, handler;
    uint32_t biWidth, biHeight, bitCount, compression, sizeImage, clrUsed;
    std::vector<uint32_t> extra;  // what follows the header in strf, as 32-bit words
};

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
    const uint64_t b = strf->offset + 8;
    h.biWidth = avi.U32(b + 4);
    h.biHeight = avi.U32(b + 8);
    h.bitCount = avi.U16(b + 14);
    h.compression = avi.U32(b + 16);
    h.sizeImage = avi.U32(b + 20);
    h.clrUsed = avi.U32(b + 32);
    for (uint32_t off = 40; off + 4 <= strf->size; off += 4) h.extra.push_back(avi.U32(b + off));
    return h;
}

// ---------------------------------------------------------------------------------

class VidcapTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "vidcap-app-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        machine_ = dir_ / "machine";
    }
    void TearDown() override {
        if (std::getenv("VIDCAP_KEEP_MACHINE")) return;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // vidcap --machine <this test's machine> args...
    RunResult Vidcap(std::vector<std::string> args, const RunOptions& options = {}) {
        args.insert(args.begin(), {"--machine", machine_.string()});
        return RunProgram(args, dir_, options);
    }
    // Runs and expects success.
    RunResult Ok(const std::vector<std::string>& args, const RunOptions& options = {}) {
        RunResult r = Vidcap(args, options);
        EXPECT_EQ(r.status, 0) << Show(r);
        return r;
    }
    fs::path File(const std::string& name) const { return dir_ / name; }
    void Write(const std::string& name, const std::string& text) {
        std::ofstream(File(name), std::ios::binary) << text;
    }

    fs::path dir_, machine_;
};

TEST_F(VidcapTest, HelpListsTheCommandsAndEachCommandHasItsOwn) {
    RunResult main = Vidcap({"--help"});
    EXPECT_EQ(main.status, 0) << Show(main);
    for (const char* command : {"info", "grab", "stream", "format", "palette", "set", "save", "load", "demo", "setup", "remove"})
        EXPECT_TRUE(Contains(main.out, "  " + std::string(command) + " ")) << command << "\n" << main.out;
    RunResult grab = Vidcap({"grab", "--help"});
    EXPECT_EQ(grab.status, 0) << Show(grab);
    EXPECT_TRUE(Contains(grab.out, "Usage: vidcap grab")) << grab.out;
    EXPECT_TRUE(Contains(grab.out, "-o, --output FILE")) << grab.out;
    EXPECT_FALSE(fs::exists(machine_ / "hardware.conf")) << "help provisions nothing";
}

TEST_F(VidcapTest, WrongCommandLinesExitWithStatus2AndSayWhatIsWrong) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"grab"}, "-o FILE.png"},
        {{"grab", "-o"}, "needs a value"},
        {{"grab", "-o", "x.png", "--bogus"}, "unknown option --bogus"},
        {{"stream", "-o", "x.avi", "-n", "abc"}, "--frames abc"},
        {{"stream", "-o", "x.avi", "-n", "0"}, "--frames 0"},
        {{"stream", "-o", "x.avi", "--buffers", "0"}, "--buffers 0"},
        {{"stream", "-o", "x.avi", "--rate", "0"}, "--rate 0"},
        {{"stream", "-o", "x.avi", "--rate", "2000"}, "--rate 2000"},
        {{"stream", "-o", "x.avi", "-n", "5", "--seconds", "1"}, "either"},
        {{"grab", "-o", "x.png", "--size", "320"}, "--size 320"},
        {{"format", "320x240"}, "format takes"},
        {{"format", "320by240", "rgb24"}, "320by240"},
        {{"format", "320x240", "rgb16"}, "unknown format 'rgb16'"},
        {{"set", "brightness"}, "NAME=VALUE"},
        {{"info", "extra"}, "no operand"},
        {{"--tuner", "maybe", "info"}, "--tuner maybe"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        for (auto& a : args)
            if (a == "x.png" || a == "x.avi") a = File(a).string();
        RunResult r = Vidcap(args);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.status, 2) << line << "\n" << Show(r);
        EXPECT_TRUE(Contains(r.err, c.message)) << line << "\n" << Show(r);
        EXPECT_TRUE(Contains(r.err, "--help")) << line << "\n" << Show(r);
    }
    EXPECT_FALSE(fs::exists(File("x.png")));
    EXPECT_FALSE(fs::exists(File("x.avi")));
}

TEST_F(VidcapTest, FirstRunProvisionsTheMachineAndInfoShowsDriverChannelsAndFormat) {
    RunResult first = Ok({"info"});
    EXPECT_TRUE(Contains(first.err, "Provisioned a new machine in " + fs::weakly_canonical(machine_).string()))
        << Show(first);
    EXPECT_TRUE(Contains(first.out, "Corvane Video Capture")) << first.out;
    EXPECT_TRUE(Contains(first.out, "version 4")) << first.out;
    EXPECT_TRUE(Contains(first.out, "zelvcap.so")) << first.out;
    EXPECT_TRUE(Contains(first.out, "1  external in (video source): scales")) << first.out;
    EXPECT_TRUE(Contains(first.out, "2  external out (overlay): overlay, clips destination, scales")) << first.out;
    EXPECT_TRUE(Contains(first.out, "4  in (capture to memory): no special capabilities")) << first.out;
    EXPECT_TRUE(Contains(first.out, "source x 4 y 1 width 4 height 1")) << first.out;
    // A newer chip with a large frame buffer starts at 320x240 UYVY.
    EXPECT_TRUE(Contains(first.out, "320x240, 16 bits per pixel, UYVY (uyvy), 153600 bytes per frame")) << first.out;

    RunResult second = Ok({"info"});
    EXPECT_FALSE(Contains(second.err, "Provisioned")) << Show(second);
}

TEST_F(VidcapTest, HardwareOptionsDescribeTheNewMachineAndItsLimits) {
    RunResult info = Ok({"--chip", "265", "--fb-size", "1048576", "--tuner", "no", "info"});
    // An older chip with a small frame buffer: 160x120 in 16-bit RGB 5-5-5.
    EXPECT_TRUE(Contains(info.out, "graphics chip 265")) << info.out;
    EXPECT_TRUE(Contains(info.out, "160x120, 16 bits per pixel, RGB (rgb555)")) << info.out;

    RunResult tuner = Vidcap({"set", "connector=tuner"});
    EXPECT_EQ(tuner.status, 1) << Show(tuner);
    EXPECT_TRUE(Contains(tuner.err, "no TV tuner")) << Show(tuner);
    RunResult big = Vidcap({"format", "320x240", "rgb24"});
    EXPECT_EQ(big.status, 1) << Show(big);
    EXPECT_TRUE(Contains(big.err, "frame buffer")) << Show(big);
    RunResult rgb565 = Vidcap({"format", "160x120", "rgb565"});
    EXPECT_EQ(rgb565.status, 1) << Show(rgb565);
    EXPECT_TRUE(Contains(rgb565.err, "rgb555")) << Show(rgb565);

    RunResult again = Vidcap({"--chip", "273", "info"});
    EXPECT_EQ(again.status, 2) << Show(again);
    EXPECT_TRUE(Contains(again.err, "vidcap setup")) << Show(again);
    Ok({"setup", "--chip", "273"});
    RunResult after = Ok({"info"});
    EXPECT_TRUE(Contains(after.out, "graphics chip 273")) << after.out;
    EXPECT_TRUE(Contains(after.out, "no TV tuner")) << after.out << " (setup keeps what it is not told)";
}

TEST_F(VidcapTest, GrabWritesEveryFormatAsThePatternInRgb) {
    const struct {
        const char* format;
        int tolerance;  // quantisation of the format
    } cases[] = {
        {"rgb24", 0}, {"rgb32", 0}, {"rgb565", 8}, {"uyvy", 6}, {"yuy2", 6}, {"yuvp", 6}, {"yuvu", 6},
    };
    for (const auto& c : cases) {
        const fs::path png = File(std::string(c.format) + ".png");
        RunResult r = Ok({"grab", "--format", c.format, "-o", png.string()});
        EXPECT_TRUE(Contains(r.out, "Wrote " + png.string())) << r.out;
        const Picture picture = ReadPng(png);
        EXPECT_EQ(picture.width, 320u) << c.format;
        EXPECT_EQ(picture.height, 240u) << c.format;
        if (picture.width == 320) ExpectPattern(picture, c.tolerance, Same, c.format);
    }
}

TEST_F(VidcapTest, GrabInRgb555OnAnOlderChip) {
    const fs::path png = File("frame.png");
    Ok({"--chip", "265", "grab", "--format", "rgb555", "--size", "240x180", "-o", png.string()});
    const Picture picture = ReadPng(png);
    ASSERT_EQ(picture.width, 240u);
    ASSERT_EQ(picture.height, 180u);
    ExpectPattern(picture, 8, Same, "rgb555");
}

TEST_F(VidcapTest, Pal8FramesGoThroughThePalette) {
    // Without a palette of its own, the driver's grey ramp.
    const fs::path grey = File("grey.png");
    Ok({"grab", "--format", "pal8", "-o", grey.string()});
    ExpectPattern(ReadPng(grey), 1, GreyLevel, "pal8, grey palette");

    // With the bar colours in the palette, each bar is its palette colour exactly.
    Write("bars.pal", JascPalette(BarPalette()));
    const fs::path bars = File("bars.png");
    Ok({"grab", "--format", "pal8", "--palette", File("bars.pal").string(), "-o", bars.string()});
    ExpectPattern(ReadPng(bars), 0, Same, "pal8, bar palette");

    // A palette kept by 'vidcap palette' serves the later captures.
    RunResult kept = Ok({"palette", File("bars.pal").string()});
    EXPECT_TRUE(Contains(kept.out, "10 colours")) << kept.out;
    const fs::path later = File("later.png");
    Ok({"grab", "--format", "pal8", "-o", later.string()});
    ExpectPattern(ReadPng(later), 0, Same, "pal8, kept palette");
    Ok({"palette", "--clear"});
    Ok({"grab", "--format", "pal8", "-o", later.string()});
    ExpectPattern(ReadPng(later), 1, GreyLevel, "pal8 after --clear");

    RunResult notPal8 = Vidcap({"grab", "--format", "rgb24", "--palette", File("bars.pal").string(), "-o",
                                File("x.png").string()});
    EXPECT_EQ(notPal8.status, 2) << Show(notPal8);
    EXPECT_TRUE(Contains(notPal8.err, "pal8")) << Show(notPal8);
}

TEST_F(VidcapTest, PaletteFilesInEachFormAndTheirErrors) {
    const struct {
        const char* name;
        const char* text;
        int colours;  // 0: refused
        const char* message;
    } cases[] = {
        {"plain", "# bars\n255 0 0\n0 255 0  # green\n\n0 0 255\n", 3, nullptr},
        {"jasc", "JASC-PAL\r\n0100\r\n2\r\n10 20 30\r\n40 50 60\r\n", 2, nullptr},
        {"gimp", "GIMP Palette\nName: test\nColumns: 4\n#\n  1   2   3\tred-ish\n4 5 6 other\n", 2, nullptr},
        {"range", "255 0 256\n", 0, ":1: expected"},
        {"short", "1 2\n", 0, ":1: expected"},
        {"empty", "# nothing\n", 0, "no colours"},
        {"jasc-count", "JASC-PAL\n0100\n3\n1 2 3\n", 0, "announces 3 colours but has 1"},
    };
    for (const auto& c : cases) {
        Write(std::string(c.name) + ".pal", c.text);
        RunResult r = Vidcap({"palette", File(std::string(c.name) + ".pal").string()});
        if (c.colours == 0) {
            EXPECT_EQ(r.status, 1) << c.name << "\n" << Show(r);
            EXPECT_TRUE(Contains(r.err, c.message)) << c.name << "\n" << Show(r);
            continue;
        }
        EXPECT_EQ(r.status, 0) << c.name << "\n" << Show(r);
        RunResult shown = Ok({"palette"});
        EXPECT_TRUE(Contains(shown.out, std::to_string(c.colours) + " colours")) << c.name << "\n" << shown.out;
    }
    std::string many;
    for (int i = 0; i < 257; ++i) many += "1 2 3\n";
    Write("many.pal", many);
    RunResult tooMany = Vidcap({"palette", File("many.pal").string()});
    EXPECT_EQ(tooMany.status, 1) << Show(tooMany);
    EXPECT_TRUE(Contains(tooMany.err, "at most 256")) << Show(tooMany);
}

// A stream in each kind of format: the file's structure, headers, and its frames, which
// show the pattern and a frame counter that only goes up.
TEST_F(VidcapTest, StreamWritesAnAviReadableFrameByFrame) {
    Write("bars.pal", JascPalette(BarPalette()));
    const struct {
        const char* format;
        uint32_t code;
        uint32_t compression;
        uint32_t handler;
        uint16_t bits;
        int tolerance;
    } cases[] = {
        {"rgb24", pixfmt::kFormatRgb24, 0, Fourcc("DIB "), 24, 0},
        {"rgb565", pixfmt::kFormatRgb565, 3, Fourcc("DIB "), 16, 8},
        {"yuy2", pixfmt::kFormatYuy2, Fourcc("YUY2"), Fourcc("YUY2"), 16, 6},
        {"uyvy", pixfmt::kFormatUyvy, Fourcc("UYVY"), Fourcc("UYVY"), 16, 6},
        {"yuvp", pixfmt::kFormatYvyu, Fourcc("YVYU"), Fourcc("YVYU"), 16, 6},
        {"pal8", pixfmt::kFormatPal8, 0, Fourcc("DIB "), 8, 0},
    };
    const uint32_t width = 160, height = 120, frameCount = 8;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const fs::path file = File(std::string(c.format) + ".avi");
        std::vector<std::string> args = {"stream", "-n", std::to_string(frameCount), "--rate", "60", "--size", "160x120",
                                         "--format", c.format, "-o", file.string()};
        if (c.code == pixfmt::kFormatPal8) args.insert(args.end(), {"--palette", File("bars.pal").string()});
        RunResult r = Ok(args);
        EXPECT_TRUE(Contains(r.out, "Wrote " + file.string() + ": 8 frames of 160x120")) << r.out;
        EXPECT_TRUE(Contains(r.out, "frames dropped: ")) << r.out;

        auto avi = ReadAvi(file);
        ASSERT_TRUE(avi);
        const std::vector<FrameRef> frames = CheckAvi(*avi);
        ASSERT_EQ(frames.size(), frameCount);
        EXPECT_EQ(avi->riffs.size(), 1u);
        const AviHeaders h = HeadersOf(*avi);
        EXPECT_EQ(h.width, width);
        EXPECT_EQ(h.height, height);
        EXPECT_EQ(h.biWidth, width);
        EXPECT_EQ(h.biHeight, height);
        EXPECT_EQ(h.bitCount, c.bits);
        EXPECT_EQ(h.compression, c.compression);
        EXPECT_EQ(h.handler, c.handler);
        EXPECT_EQ(h.sizeImage, pixfmt::ImageSize(c.code, width, height));
        EXPECT_EQ(h.microSecPerFrame, 16667u);
        EXPECT_EQ(uint64_t(h.rate) * 16667, uint64_t(h.scale) * 1000000) << "rate/scale is the frame interval";

        std::vector<Rgb> palette;
        if (c.code == pixfmt::kFormatRgb565) {
            EXPECT_EQ(h.extra, (std::vector<uint32_t>{0xF800, 0x07E0, 0x001F})) << "the 5-6-5 masks";
        } else if (c.code == pixfmt::kFormatPal8) {
            const auto want = BarPalette();
            EXPECT_EQ(h.clrUsed, want.size());
            ASSERT_EQ(h.extra.size(), want.size());
            for (size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(h.extra[i], uint32_t(want[i].b) | uint32_t(want[i].g) << 8 | uint32_t(want[i].r) << 16);
                palette.push_back(want[i]);
            }
        } else {
            EXPECT_TRUE(h.extra.empty());
        }

        int previous = -1;
        for (const auto& frame : frames) {
            std::vector<Rgb> rgb;
            ASSERT_TRUE(pixfmt::DecodeToRgb(c.code, width, height,
                                            reinterpret_cast<const uint8_t*>(avi->bytes.data() + frame.dataOffset),
                                            frame.size, palette.data(), palette.size(), rgb));
            Picture picture{width, height, rgb};
            ExpectPattern(picture, c.tolerance, Same, c.format);
            uint16_t counter = 0;
            ASSERT_TRUE(pixfmt::ReadFrameCounter(rgb.data(), width, height, counter));
            EXPECT_GT(int(counter), previous) << "frames in capture order";
            previous = counter;
        }
    }
}

TEST_F(VidcapTest, FrameRateFollowsTheVideoStandardOrTheRateAskedFor) {
    const struct {
        std::vector<std::string> options;
        uint32_t interval, rate, scale;
        size_t frames;
    } cases[] = {
        {{"-n", "3"}, 33367, 30000, 1001, 3},
        {{"-n", "3", "--rate", "15"}, 66667, 1000000, 66667, 3},
        {{"--seconds", "0.2", "--rate", "50"}, 20000, 50, 1, 10},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"stream", "--size", "64x48", "-o", File("rate.avi").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        Ok(args);
        auto avi = ReadAvi(File("rate.avi"));
        ASSERT_TRUE(avi);
        EXPECT_EQ(CheckAvi(*avi).size(), c.frames);
        const AviHeaders h = HeadersOf(*avi);
        EXPECT_EQ(h.microSecPerFrame, c.interval);
        EXPECT_EQ(h.rate, c.rate);
        EXPECT_EQ(h.scale, c.scale);
    }
    // PAL runs at 25 frames per second; --seconds counts in its frames.
    Ok({"set", "standard=pal"});
    Ok({"stream", "--size", "64x48", "--seconds", "0.4", "-o", File("pal.avi").string()});
    auto avi = ReadAvi(File("pal.avi"));
    ASSERT_TRUE(avi);
    EXPECT_EQ(CheckAvi(*avi).size(), 10u);
    const AviHeaders h = HeadersOf(*avi);
    EXPECT_EQ(h.microSecPerFrame, 40000u);
    EXPECT_EQ(h.rate, 25u);
    EXPECT_EQ(h.scale, 1u);
}

TEST_F(VidcapTest, StreamPastTheRiffLimitWritesOpenDmlParts) {
    // 160x120 RGB24 frames of 57600 bytes, at most 200000 bytes per RIFF: three frames each.
    const uint64_t limit = 200000;
    RunOptions options;
    options.env["VIDCAP_AVI_RIFF_LIMIT"] = std::to_string(limit);
    RunResult r = Ok({"stream", "-n", "20", "--rate", "100", "--size", "160x120", "--format", "rgb24", "-o",
                      File("long.avi").string()},
                     options);
    EXPECT_TRUE(Contains(r.out, "7 RIFF parts")) << r.out;
    auto avi = ReadAvi(File("long.avi"));
    ASSERT_TRUE(avi);
    const auto frames = CheckAvi(*avi);
    EXPECT_EQ(frames.size(), 20u);
    ASSERT_EQ(avi->riffs.size(), 7u);
    for (const auto& riff : avi->riffs) EXPECT_LE(riff.size + 8u, limit);
    // Only the first RIFF has the old index.
    for (size_t i = 1; i < avi->riffs.size(); ++i) EXPECT_EQ(avi->riffs[i].Find(Fourcc("idx1")), nullptr);
}

TEST_F(VidcapTest, CtrlCEndsTheStreamWithACompleteFile) {
    Ok({"info"});  // provisioned before the timed part
    const struct {
        std::vector<std::string> limit;
        int status;
    } cases[] = {
        {{}, 0},                    // no limit: Ctrl-C is how it ends
        {{"-n", "100000"}, 130},    // stopped before its goal
    };
    for (const auto& c : cases) {
        const fs::path file = File("interrupted.avi");
        std::error_code ec;
        fs::remove(file, ec);
        RunOptions options;
        options.whileRunning = [&](pid_t pid) {
            // Let a few frames arrive, then interrupt.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline) {
                std::error_code e;
                if (fs::exists(file, e) && fs::file_size(file, e) > 5 * 6144 + 20000) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            kill(pid, SIGINT);
        };
        std::vector<std::string> args = {"stream", "--rate", "100", "--size", "64x48", "-o", file.string()};
        args.insert(args.end(), c.limit.begin(), c.limit.end());
        RunResult r = Vidcap(args, options);
        EXPECT_EQ(r.status, c.status) << Show(r);
        auto avi = ReadAvi(file);
        ASSERT_TRUE(avi);
        EXPECT_GE(CheckAvi(*avi).size(), 5u);
        if (c.status != 0) {
            EXPECT_TRUE(Contains(r.err, "interrupted")) << Show(r);
        }
    }
}

TEST_F(VidcapTest, AFullDiskStopsTheCaptureWithAMessage) {
    Ok({"info"});
    RunResult full = Vidcap({"stream", "-n", "5", "-o", "/dev/full"});
    EXPECT_EQ(full.status, 1) << Show(full);
    EXPECT_TRUE(Contains(full.err, "the disk is full")) << Show(full);
    RunResult grab = Vidcap({"grab", "-o", "/dev/full"});
    EXPECT_EQ(grab.status, 1) << Show(grab);
    EXPECT_TRUE(Contains(grab.err, "the disk is full")) << Show(grab);
    EXPECT_TRUE(fs::exists("/dev/full"));

    // A file that cannot grow past 300000 bytes: the capture stops there and the file is
    // finalised with the frames that fit.
    RunOptions options;
    options.fileSizeLimit = 300000;
    const fs::path file = File("limited.avi");
    RunResult limited = Vidcap({"stream", "-n", "50", "--rate", "100", "--size", "160x120", "--format", "rgb24", "-o",
                                file.string()},
                               options);
    EXPECT_EQ(limited.status, 1) << Show(limited);
    EXPECT_TRUE(Contains(limited.err, "capture stopped after")) << Show(limited);
    auto avi = ReadAvi(file);
    ASSERT_TRUE(avi);
    const size_t frames = CheckAvi(*avi).size();
    EXPECT_GE(frames, 3u);
    EXPECT_LT(frames, 50u);
    EXPECT_LE(fs::file_size(file), 300000u);
}

TEST_F(VidcapTest, SetChecksNamesAndRangesAndStoresWhatTheDriverStartsWith) {
    const struct {
        const char* assignment;
        const char* message;
    } errors[] = {
        {"brightness=256", "from 0 to 255"},   {"brightness=-1", "from 0 to 255"},
        {"contrast=128", "from 0 to 127"},     {"saturation=200", "from 0 to 127"},
        {"hue=-129", "from -128 to 127"},      {"hue=128", "from -128 to 127"},
        {"hfilter=8", "from 0 to 7"},          {"vfilter=4", "from 0 to 3"},
        {"brightness=1x", "from 0 to 255"},    {"connector=cable", "tuner|composite|svideo|mpeg"},
        {"standard=ntsc50", "ntsc|pal|secam"}, {"colour=1", "the settings are connector"},
    };
    for (const auto& e : errors) {
        RunResult r = Vidcap({"set", "contrast=10", e.assignment});
        EXPECT_EQ(r.status, 2) << e.assignment << "\n" << Show(r);
        EXPECT_TRUE(Contains(r.err, e.message)) << e.assignment << "\n" << Show(r);
    }
    RunResult shown = Ok({"set"});
    EXPECT_TRUE(Contains(shown.out, "contrast    64 ")) << "nothing stored by a refused line\n" << shown.out;

    Ok({"set", "connector=svideo", "standard=secam", "brightness=140", "contrast=127", "saturation=0", "hue=-10",
        "hfilter=0", "vfilter=3"});
    shown = Ok({"set"});
    for (const char* line : {"connector   svideo", "standard    secam", "brightness  140", "contrast    127",
                             "saturation  0 ", "hue         -10", "hfilter     0 ", "vfilter     3 "})
        EXPECT_TRUE(Contains(shown.out, line)) << line << "\n" << shown.out;

    // The driver starts its board with them: its settings file shows them, hue in two's
    // complement as stored.
    Ok({"save", File("s.cfg").string()});
    const std::string bytes = ReadFile(File("s.cfg"));
    ASSERT_EQ(bytes.size(), 64u);
    int32_t v[16];
    std::memcpy(v, bytes.data(), 64);
    EXPECT_EQ(v[7], 2) << "standard";
    EXPECT_EQ(v[8], 2) << "connector";
    EXPECT_EQ(v[10], 140) << "brightness";
    EXPECT_EQ(v[11], 0) << "saturation";
    EXPECT_EQ(v[12], 127) << "contrast";
    EXPECT_EQ(v[13], -10) << "hue";
    EXPECT_EQ(v[14], 0) << "hfilter";
    EXPECT_EQ(v[15], 3) << "vfilter";
}

TEST_F(VidcapTest, SaturationZeroGivesAGreyPicture) {
    Ok({"set", "saturation=0"});
    Ok({"grab", "--format", "rgb24", "-o", File("grey.png").string()});
    const Picture picture = ReadPng(File("grey.png"));
    ASSERT_EQ(picture.width, 320u);
    int coloured = 0;
    for (const auto& p : picture.pixels) coloured += Distance(p, {p.r, p.r, p.r}) > 2;
    EXPECT_EQ(coloured, 0);
    // ... while the bars still differ in brightness.
    EXPECT_GT(Distance(picture.at(20, 120), picture.at(300, 120)), 100);
}

TEST_F(VidcapTest, SaveCreatesTheFileAndLoadMakesItsSettingsLast) {
    RunResult saved = Ok({"save", File("default.cfg").string()});
    EXPECT_TRUE(Contains(saved.out, "Created the empty file")) << saved.out;
    const std::string bytes = ReadFile(File("default.cfg"));
    ASSERT_EQ(bytes.size(), 64u);
    uint32_t d[16];
    std::memcpy(d, bytes.data(), 64);
    const uint32_t defaults[16] = {24, 320, 240, 6, d[4], d[5], 12, 0, 1, 28, 128, 64, 64, 0, 3, 0};
    for (int i = 0; i < 16; ++i)
        if (i != 4 && i != 5) {
            EXPECT_EQ(d[i], defaults[i]) << "word " << i;
        }
    RunResult again = Ok({"save", File("default.cfg").string()});
    EXPECT_FALSE(Contains(again.out, "Created")) << again.out;

    // 160x120 YUY2, PAL, S-Video, brightness 100, hue -5.
    uint32_t s[16] = {24, 160, 120, 7, 0, 0, 12, 1, 2, 28, 100, 64, 64, uint32_t(-5), 3, 0};
    Write("mine.cfg", std::string(reinterpret_cast<const char*>(s), 64));
    RunResult loaded = Ok({"load", File("mine.cfg").string()});
    EXPECT_TRUE(Contains(loaded.out, "160x120 yuy2")) << loaded.out;
    EXPECT_TRUE(Contains(Ok({"format"}).out, "160x120 yuy2"));
    const std::string settings = Ok({"set"}).out;
    for (const char* line : {"connector   svideo", "standard    pal", "brightness  100", "hue         -5"})
        EXPECT_TRUE(Contains(settings, line)) << line << "\n" << settings;
    Ok({"stream", "-n", "2", "-o", File("after.avi").string()});
    auto avi = ReadAvi(File("after.avi"));
    ASSERT_TRUE(avi);
    const AviHeaders h = HeadersOf(*avi);
    EXPECT_EQ(h.biWidth, 160u);
    EXPECT_EQ(h.compression, Fourcc("YUY2"));
    EXPECT_EQ(h.microSecPerFrame, 40000u) << "PAL";

    const struct {
        const char* name;
        std::string content;
        const char* message;
    } bad[] = {
        {"short.cfg", std::string(10, '\0'), "10 bytes"},
        {"code.cfg", [] { uint32_t b[16] = {24, 160, 120, 9, 0, 0, 12, 0, 1, 28, 128, 64, 64, 0, 3, 0};
                          return std::string(reinterpret_cast<const char*>(b), 64); }(), "format code 9"},
        {"size.cfg", [] { uint32_t b[16] = {24, 2000, 120, 2, 0, 0, 12, 0, 1, 28, 128, 64, 64, 0, 3, 0};
                          return std::string(reinterpret_cast<const char*>(b), 64); }(), "capture size 2000x120"},
    };
    for (const auto& b : bad) {
        Write(b.name, b.content);
        RunResult r = Vidcap({"load", File(b.name).string()});
        EXPECT_EQ(r.status, 1) << b.name << "\n" << Show(r);
        EXPECT_TRUE(Contains(r.err, b.message)) << b.name << "\n" << Show(r);
    }
    RunResult missing = Vidcap({"load", File("missing.cfg").string()});
    EXPECT_EQ(missing.status, 1) << Show(missing);
    EXPECT_TRUE(Contains(Ok({"format"}).out, "160x120 yuy2")) << "refused files change nothing";
}

TEST_F(VidcapTest, FormatIsCheckedByTheHardwareAndLastsForLaterCaptures) {
    RunResult set = Ok({"format", "176x144", "yuy2"});
    EXPECT_TRUE(Contains(set.out, "176x144 yuy2")) << set.out;
    EXPECT_TRUE(Contains(Ok({"info"}).out, "176x144, 16 bits per pixel, YUY2 (yuy2), 50688 bytes per frame"));
    Ok({"grab", "-o", File("f.png").string()});
    const Picture picture = ReadPng(File("f.png"));
    EXPECT_EQ(picture.width, 176u);
    EXPECT_EQ(picture.height, 144u);
    ExpectPattern(picture, 6, Same, "stored yuy2");

    const struct {
        std::vector<std::string> args;
        const char* message;
    } refused[] = {
        {{"format", "2048x100", "rgb24"}, "refused 2048x100 rgb24"},
        {{"format", "320x1000", "rgb24"}, "refused 320x1000 rgb24"},
        {{"format", "320x240", "rgb555"}, "rgb565"},
    };
    for (const auto& r : refused) {
        RunResult result = Vidcap(r.args);
        EXPECT_EQ(result.status, 1) << Show(result);
        EXPECT_TRUE(Contains(result.err, r.message)) << Show(result);
    }
    EXPECT_TRUE(Contains(Ok({"format"}).out, "176x144 yuy2")) << "a refused format is not stored";
    // A one-off size and format leave the stored one alone.
    Ok({"grab", "--size", "64x48", "--format", "rgb24", "-o", File("small.png").string()});
    EXPECT_EQ(ReadPng(File("small.png")).width, 64u);
    EXPECT_TRUE(Contains(Ok({"format"}).out, "176x144 yuy2"));
}

TEST_F(VidcapTest, ABrokenMachineIsReportedWithWhatToDo) {
    Ok({"info"});
    // The driver library gone: not installed, until setup installs it again.
    fs::remove(machine_ / "system32" / "zelvcap.so");
    RunResult noDriver = Vidcap({"grab", "-o", File("x.png").string()});
    EXPECT_EQ(noDriver.status, 1) << Show(noDriver);
    EXPECT_TRUE(Contains(noDriver.err, "the capture driver is not installed")) << Show(noDriver);
    EXPECT_TRUE(Contains(noDriver.err, "vidcap setup")) << Show(noDriver);
    Ok({"setup"});
    Ok({"info"});

    // The kernel driver module gone: the service cannot start, so there is no device.
    fs::remove(machine_ / "system32" / "drivers" / "zelcap.SYS");
    RunResult noDevice = Vidcap({"info"});
    EXPECT_EQ(noDevice.status, 1) << Show(noDevice);
    EXPECT_TRUE(Contains(noDevice.err, "no capture device found")) << Show(noDevice);
    EXPECT_TRUE(Contains(noDevice.err, "DV_ERR_NOTDETECTED (7)")) << Show(noDevice);
    Ok({"setup"});

    // A display mode the capture unit does not work in: the driver's own words.
    Ok({"setup", "--display", "1280x1024x16"});
    RunResult mode = Vidcap({"info"});
    EXPECT_EQ(mode.status, 1) << Show(mode);
    EXPECT_TRUE(Contains(mode.err, "Video Function Not Supported in this Mode")) << Show(mode);
}

TEST_F(VidcapTest, RemoveHasTheDriverRemoveItselfAndTheNextCommandProvisionsAgain) {
    Ok({"info"});
    RunOptions standardUser;
    standardUser.env["VIDCAP_USER"] = "standard";
    RunResult refused = Vidcap({"remove"}, standardUser);
    EXPECT_EQ(refused.status, 1) << Show(refused);
    EXPECT_TRUE(Contains(refused.err, "needs administrator rights")) << Show(refused);

    RunResult removed = Ok({"remove"});
    EXPECT_TRUE(Contains(removed.out, "Removed the capture driver and the kernel driver service zelcap")) << Show(removed);
    RunResult again = Vidcap({"remove"});
    EXPECT_EQ(again.status, 1) << Show(again);
    EXPECT_TRUE(Contains(again.err, "the capture driver is not installed")) << Show(again);
    RunResult info = Ok({"info"});
    EXPECT_TRUE(Contains(info.err, "Provisioned a new machine")) << Show(info);
}

TEST_F(VidcapTest, DemoWritesAClipAndAFrameAndSaysWhere) {
    const fs::path out = File("out");
    RunResult r = Ok({"demo", "--output-dir", out.string()});
    EXPECT_TRUE(Contains(r.out, fs::absolute(out).lexically_normal().string())) << r.out;
    auto avi = ReadAvi(out / "capture.avi");
    ASSERT_TRUE(avi);
    EXPECT_EQ(CheckAvi(*avi).size(), 90u) << "3 seconds at 30000/1001 frames per second";
    const Picture picture = ReadPng(out / "frame.png");
    EXPECT_EQ(picture.width, 320u);
    ExpectPattern(picture, 6, Same, "demo frame");
}

}  // namespace
