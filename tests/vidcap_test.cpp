// End-to-end tests of the vidcap application: each test runs the built program on a
// machine of its own in a fresh temporary directory and checks what it writes: PNG
// pictures against the test pattern, AVI files against their structure, registry-backed
// settings through the driver, and the exit status and messages of failures.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

#include "media_files.h"
#include "support/vt_screen.h"
#include "pixfmt/pixfmt.h"
#include "win/windows.h"

#ifndef VIDCAP_EXE
#error "VIDCAP_EXE (the vidcap program) is not defined"
#endif

namespace {

namespace fs = std::filesystem;
using namespace testmedia;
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

// Runs a program (argv[0] a path) with its output into files of the scratch directory.
RunResult RunCommand(std::vector<std::string> argv, const fs::path& scratch, const RunOptions& options = {}) {
    const fs::path outFile = scratch / "stdout.txt", errFile = scratch / "stderr.txt";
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

// The size of an output while it is written: vidcap writes it beside its path (".NAME.XXXXXX")
// and renames it over the path once finished.
uintmax_t WrittenSize(const fs::path& file) {
    std::error_code e;
    uintmax_t size = fs::exists(file, e) ? fs::file_size(file, e) : 0;
    const std::string prefix = "." + file.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator(file.parent_path(), e))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) size = std::max(size, entry.file_size(e));
    return size;
}

RunResult RunProgram(const std::vector<std::string>& args, const fs::path& scratch, const RunOptions& options = {}) {
    std::vector<std::string> argv = {VIDCAP_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, scratch, options);
}

// A program on the PATH, or an empty path.
fs::path FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::string Show(const RunResult& r) {
    return "exit " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
        {{"grab", "-o", "x.avi"}, "vidcap stream -o"},
        {{"stream", "-o", "x.png"}, "vidcap grab -o"},
        {{"stream", "-o", "x.avi", "--rate", "fast"}, "--rate fast"},
        {{"grab", "-o", "x.png", "--set", "brightness=300"}, "from 0 to 255"},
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
        EXPECT_TRUE(Contains(r.err, "Wrote " + png.string())) << Show(r);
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
        EXPECT_TRUE(Contains(r.err, "Wrote " + file.string() + ": 8 frames of 160x120")) << Show(r);
        EXPECT_TRUE(Contains(r.err, "frames dropped: ")) << Show(r);
        EXPECT_TRUE(r.out.empty()) << "status goes to standard error\n" << Show(r);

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
        EXPECT_EQ(h.rate, 60u) << "the rate asked for, exactly";
        EXPECT_EQ(h.scale, 1u);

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
            if (frame.size == 0) continue;  // a frame lost on a busy machine keeps only its place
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
        {{"-n", "3", "--rate", "15"}, 66667, 15, 1, 3},
        {{"-n", "3", "--rate", "30000/1001"}, 33367, 30000, 1001, 3},
        {{"-n", "3", "--rate", "12.5"}, 80000, 25, 2, 3},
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
    RunResult r = Ok({"stream", "-n", "20", "--rate", "30", "--buffers", "8", "--size", "160x120", "--format", "rgb24",
                      "-o", File("long.avi").string()},
                     options);
    EXPECT_TRUE(Contains(r.err, "7 RIFF parts")) << Show(r);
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
                if (WrittenSize(file) > 5 * 6144 + 20000) break;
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
    EXPECT_TRUE(Contains(saved.out, "Created the settings file")) << saved.out;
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
        {"controls.cfg", [] { uint32_t b[16] = {24, 160, 120, 2, 0, 0, 12, 0, 1, 28, 300, 64, 64, 0, 3, 0};
                              return std::string(reinterpret_cast<const char*>(b), 64); }(), "brightness 300 (0 to 255)"},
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

TEST_F(VidcapTest, RemoveHasTheDriverRemoveItselfAndSetupInstallsItAgain) {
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
    // A removed driver is not silently provisioned anew: the user is told how to install it.
    RunResult info = Vidcap({"info"});
    EXPECT_EQ(info.status, 1) << Show(info);
    EXPECT_TRUE(Contains(info.err, "has no capture driver installed")) << Show(info);
    EXPECT_TRUE(Contains(info.err, "run 'vidcap setup'")) << Show(info);
    Ok({"setup"});
    Ok({"info"});
}

// Setup runs the driver's own installation (DRV_CONFIGURE with its dialog answered OK),
// whose failure comes back in the driver's words.
TEST_F(VidcapTest, SetupInstallsThroughTheDriverAndSaysWhyItFailed) {
    Write("not-a-module.SYS", "this is no kernel driver module");
    RunOptions broken;
    broken.env["VIDCAP_KERNEL_MODULE"] = File("not-a-module.SYS").string();
    RunResult failed = Vidcap({"setup"}, broken);
    EXPECT_EQ(failed.status, 1) << Show(failed);
    EXPECT_TRUE(Contains(failed.err, "did not install the kernel driver service")) << Show(failed);
    EXPECT_TRUE(Contains(failed.err, "the kernel driver did not start")) << Show(failed);
    Ok({"setup"});
    Ok({"info"});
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

// ---------------------------------------------------------------------------------
// Files every common tool reads, standard output, listings, one device per machine.

// The programs of the media tools the files are checked with; setup installs them, so
// their absence fails the test.
fs::path MediaTool(const std::string& name) {
    const fs::path tool = FindProgram(name);
    EXPECT_FALSE(tool.empty()) << name << " is not installed; scripts/setup.sh installs it";
    return tool;
}

// Mends: yuvu files no reader could decode; rgb32 frames whose fourth byte was 0, a blank
// picture for readers that take it as alpha.
TEST_F(VidcapTest, EveryFormatsAviDecodesInFfmpegWithoutAWarningAsGrabShowsIt) {
    const fs::path ffmpeg = MediaTool("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty());
    Write("bars.pal", JascPalette(BarPalette()));
    const struct {
        const char* format;
        int tolerance;  // ffmpeg's colour conversion against ours
    } cases[] = {
        {"rgb24", 0}, {"rgb32", 0}, {"rgb565", 8}, {"pal8", 0}, {"uyvy", 6}, {"yuy2", 6}, {"yuvp", 6}, {"yuvu", 6},
    };
    const uint32_t width = 160, height = 120;
    fs::create_directories(File("tool"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const fs::path avi = File(std::string(c.format) + ".avi"), png = File(std::string(c.format) + ".png"),
                       rgb = File(std::string(c.format) + ".rgb");
        std::vector<std::string> format = {"--size", "160x120", "--format", c.format};
        if (std::string(c.format) == "pal8") format.insert(format.end(), {"--palette", File("bars.pal").string()});
        std::vector<std::string> stream = {"stream", "-n", "3", "--rate", "30", "-o", avi.string()};
        stream.insert(stream.end(), format.begin(), format.end());
        Ok(stream);
        std::vector<std::string> grab = {"grab", "-o", png.string()};
        grab.insert(grab.end(), format.begin(), format.end());
        Ok(grab);

        RunResult decoded = RunCommand({ffmpeg.string(), "-nostdin", "-v", "warning", "-xerror", "-i", avi.string(),
                                        "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", rgb.string()},
                                       File("tool"));
        EXPECT_EQ(decoded.status, 0) << Show(decoded);
        EXPECT_EQ(decoded.err, "") << "ffmpeg warns";
        const std::string bytes = ReadFile(rgb);
        ASSERT_EQ(bytes.size(), size_t(width) * height * 3);
        Picture frame{width, height, std::vector<Rgb>(size_t(width) * height)};
        std::memcpy(frame.pixels.data(), bytes.data(), bytes.size());
        const Picture still = ReadPng(png);
        ASSERT_EQ(still.width, width);
        int compared = 0;
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                if (!pixfmt::IsStaticPoint(x, y, width, height)) continue;
                ++compared;
                ASSERT_LE(Distance(frame.at(x, y), still.at(x, y)), c.tolerance) << "at " << x << "," << y;
            }
        EXPECT_GT(compared, int(width * height / 2));

        if (std::string(c.format) == "rgb32") {
            auto file = ReadAvi(avi);
            ASSERT_TRUE(file);
            const auto frames = CheckAvi(*file);
            ASSERT_FALSE(frames.empty());
            int transparent = 0;
            for (uint32_t i = 3; i < frames[0].size; i += 4)
                transparent += uint8_t(file->bytes[frames[0].dataOffset + i]) != 0xFF;
            EXPECT_EQ(transparent, 0) << "the fourth byte of every pixel is opaque";
        }
    }
}

// Mends: a frame the driver reported as skipped vanished from the file, so that its
// duration and the places of the frames after it were wrong.
TEST_F(VidcapTest, FramesTheHardwareDropsKeepTheirPlaceInTheTimeline) {
    const fs::path ffprobe = MediaTool("ffprobe");
    Ok({"info"});
    std::ofstream(machine_ / "hardware.conf", std::ios::app) << "skip_frames = 3 4 9\n";
    const uint32_t width = 160, height = 120;
    const std::vector<int> expected = {0, 1, 2, -1, -1, 5, 6, 7, 8, -1, 10, 11};  // -1: lost

    RunResult r = Ok({"stream", "-n", "12", "--rate", "10", "--size", "160x120", "--format", "rgb24", "--json", "-o",
                      File("drops.avi").string()});
    for (const char* field : {"\"frames\": 12", "\"frames_captured\": 9", "\"frames_dropped\": 3",
                              "\"frame_rate\": \"10\"", "\"seconds\": 1.2"})
        EXPECT_TRUE(Contains(r.out, field)) << field << "\n" << Show(r);
    auto avi = ReadAvi(File("drops.avi"));
    ASSERT_TRUE(avi);
    const auto frames = CheckAvi(*avi);
    ASSERT_EQ(frames.size(), expected.size());
    EXPECT_EQ(HeadersOf(*avi).length, 12u) << "the duration counts the lost frames";
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        if (expected[i] < 0) {
            EXPECT_EQ(frames[i].size, 0u);
            continue;
        }
        ASSERT_EQ(frames[i].size, pixfmt::ImageSize(pixfmt::kFormatRgb24, width, height));
        std::vector<Rgb> rgb;
        ASSERT_TRUE(pixfmt::DecodeToRgb(pixfmt::kFormatRgb24, width, height,
                                        reinterpret_cast<const uint8_t*>(avi->bytes.data() + frames[i].dataOffset),
                                        frames[i].size, nullptr, 0, rgb));
        uint16_t counter = 0;
        ASSERT_TRUE(pixfmt::ReadFrameCounter(rgb.data(), width, height, counter));
        EXPECT_EQ(counter, expected[i]) << "the frame counter sits at its place";
    }
    if (!ffprobe.empty()) {
        fs::create_directories(File("tool"));
        RunResult probe = RunCommand({ffprobe.string(), "-v", "warning", "-show_entries", "stream=duration:packet=pts",
                                      "-of", "csv=p=0", File("drops.avi").string()},
                                     File("tool"));
        EXPECT_EQ(probe.status, 0) << Show(probe);
        EXPECT_EQ(probe.err, "");
        EXPECT_EQ(probe.out, "0\n1\n2\n5\n6\n7\n8\n10\n11\n1.200000\n") << "players see the gaps";
    }

    // Bare frames keep the timeline by repeating the frame before.
    RunResult raw = Ok({"stream", "--raw", "-n", "12", "--rate", "10", "--size", "160x120", "--format", "rgb24", "-o",
                        File("drops.raw").string()});
    EXPECT_TRUE(Contains(raw.err, "frames dropped: 3")) << Show(raw);
    const std::string bytes = ReadFile(File("drops.raw"));
    const size_t frameSize = pixfmt::ImageSize(pixfmt::kFormatRgb24, width, height);
    ASSERT_EQ(bytes.size(), frameSize * expected.size());
    int previous = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Raw frames are top-down; the driver's rgb24 layout is bottom-up.
        std::string frame;
        const size_t row = frameSize / height;
        for (uint32_t y = height; y-- > 0;) frame.append(bytes, i * frameSize + y * row, row);
        std::vector<Rgb> rgb;
        ASSERT_TRUE(pixfmt::DecodeToRgb(pixfmt::kFormatRgb24, width, height,
                                        reinterpret_cast<const uint8_t*>(frame.data()), frameSize, nullptr, 0, rgb));
        uint16_t counter = 0;
        ASSERT_TRUE(pixfmt::ReadFrameCounter(rgb.data(), width, height, counter));
        const int want = expected[i] < 0 ? previous : expected[i];
        EXPECT_EQ(counter, want) << "raw frame " << i;
        previous = want;
    }
}

// Mends: two processes of one machine both captured, each from a capture unit of its own.
TEST_F(VidcapTest, ASecondProcessIsRefusedWhileTheFirstCapturesAndWorksAfterIt) {
    Ok({"info"});
    const fs::path file = File("first.avi");
    const fs::path second = dir_ / "second";
    fs::create_directories(second);
    RunResult refused;
    pid_t firstPid = 0;
    RunOptions options;
    options.whileRunning = [&](pid_t pid) {
        firstPid = pid;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code e;
            if (WrittenSize(file) > 3 * 6144 + 20000) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        refused = RunProgram({"--machine", machine_.string(), "grab", "-o", File("second.png").string()}, second);
        kill(pid, SIGINT);
    };
    RunResult first = Vidcap({"stream", "--rate", "50", "--size", "64x48", "-o", file.string()}, options);
    EXPECT_EQ(first.status, 0) << Show(first);
    EXPECT_EQ(refused.status, 1) << Show(refused);
    EXPECT_TRUE(Contains(refused.err, "the capture device is in use by another process (pid " +
                                          std::to_string(firstPid) + ")"))
        << Show(refused);
    EXPECT_FALSE(fs::exists(File("second.png")));
    auto avi = ReadAvi(file);
    ASSERT_TRUE(avi);
    EXPECT_GE(CheckAvi(*avi).size(), 3u) << "the first capture went on";

    Ok({"grab", "-o", File("after.png").string()});
    EXPECT_EQ(ReadPng(File("after.png")).width, 320u);
}

TEST_F(VidcapTest, StandardOutputCarriesThePictureTheStreamOrTheBareFrames) {
    Ok({"info"});
    // A PNG, with the status on standard error.
    RunResult grab = Ok({"grab", "--size", "64x48", "--format", "rgb24", "-o", "-"});
    EXPECT_TRUE(Contains(grab.err, "Wrote standard output")) << Show(grab);
    Write("stdout.png", grab.out);
    const Picture picture = ReadPng(File("stdout.png"));
    ASSERT_EQ(picture.width, 64u);
    ExpectPattern(picture, 0, Same, "grab to standard output");

    // Standard output on a file that can seek: the whole AVI, index included.
    RunResult seekable = Ok({"stream", "-n", "4", "--size", "64x48", "--json", "-o", "-"});
    EXPECT_TRUE(Contains(seekable.err, "\"frames\": 4")) << "the summary goes with the status\n" << seekable.err;
    Write("stdout.avi", seekable.out);
    auto avi = ReadAvi(File("stdout.avi"));
    ASSERT_TRUE(avi);
    EXPECT_EQ(CheckAvi(*avi).size(), 4u);

    // A pipe cannot seek: the AVI goes out as a stream, readable while it is written,
    // without index, and vidcap says so.
    const fs::path ffmpeg = MediaTool("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty());
    const std::string pipeline = std::string("'") + VIDCAP_EXE + "' --machine '" + machine_.string() +
                                 "' stream -n 6 --rate 30 --size 64x48 --format rgb24 -o - 2>'" +
                                 File("pipe-err.txt").string() + "' | cat > '" + File("pipe.avi").string() + "'";
    RunResult piped = RunCommand({"/bin/sh", "-c", pipeline}, dir_);
    EXPECT_EQ(piped.status, 0) << Show(piped);
    const std::string pipeErr = ReadFile(File("pipe-err.txt"));
    EXPECT_TRUE(Contains(pipeErr, "without index")) << pipeErr;
    const std::string streamed = ReadFile(File("pipe.avi"));
    ASSERT_GT(streamed.size(), 12u);
    EXPECT_EQ(streamed.substr(4, 4), std::string(4, '\0')) << "the RIFF size is left open";
    EXPECT_EQ(streamed.find("idx1"), std::string::npos);
    fs::create_directories(File("tool"));
    RunResult decoded = RunCommand({ffmpeg.string(), "-nostdin", "-v", "warning", "-xerror", "-i",
                                    File("pipe.avi").string(), "-f", "framecrc", "-"},
                                   File("tool"));
    EXPECT_EQ(decoded.status, 0) << Show(decoded);
    EXPECT_EQ(decoded.err, "");
    int frames = 0;
    std::istringstream lines(decoded.out);
    for (std::string line; std::getline(lines, line);) frames += !line.empty() && line[0] != '#';
    EXPECT_EQ(frames, 6) << decoded.out;

    // Bare frames.
    RunResult raw = Ok({"stream", "--raw", "-n", "5", "--size", "64x48", "--format", "rgb24", "-o", "-"});
    EXPECT_EQ(raw.out.size(), 5 * pixfmt::ImageSize(pixfmt::kFormatRgb24, 64, 48));
}

// Into a pipe the output is written on a thread of its own, through a queue: a reader that
// pauses for a second loses nothing with the default queue, and only a queue too small for
// the pause drops frames, counted as drops and keeping their places. A reader that quits
// early ends the stream with one line.
TEST_F(VidcapTest, APipeReaderThatPausesLosesNothingAndOneThatQuitsEndsTheStream) {
    Ok({"info"});
    const std::string vidcap = std::string("'") + VIDCAP_EXE + "' --machine '" + machine_.string() + "' ";
    // The reader takes the first bytes, sleeps a second, then reads the rest.
    auto pausedReader = [&](const std::string& options, const std::string& name) {
        const std::string pipeline = vidcap + "stream -n 60 --rate 30 --size 320x240 --format uyvy --json " +
                                     options + " -o - 2>'" + File(name + ".err").string() +
                                     "' | { dd bs=4096 count=1 status=none; sleep 1; cat; } > '" +
                                     File(name + ".avi").string() + "'";
        RunResult run = RunCommand({"/bin/sh", "-c", pipeline}, dir_);
        EXPECT_EQ(run.status, 0) << Show(run);
        return ReadFile(File(name + ".err"));
    };
    const std::string calm = pausedReader("", "default");
    EXPECT_TRUE(Contains(calm, "\"frames\": 60")) << calm;
    EXPECT_TRUE(Contains(calm, "\"frames_dropped\": 0,")) << calm;
    const std::string tight = pausedReader("--queue 1", "tight");
    EXPECT_TRUE(Contains(tight, "\"frames\": 60")) << "lost frames keep their places\n" << tight;
    EXPECT_FALSE(Contains(tight, "\"frames_dropped_queue_full\": 0,")) << tight;
    EXPECT_TRUE(Contains(tight, "\"queue_frames\": 1")) << tight;
    // Both files decode whole: a full queue costs frames, never the file's structure.
    const fs::path ffmpeg = MediaTool("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty());
    fs::create_directories(File("tool"));
    for (const char* name : {"default.avi", "tight.avi"}) {
        RunResult decoded = RunCommand(
            {ffmpeg.string(), "-nostdin", "-v", "warning", "-xerror", "-i", File(name).string(), "-f", "null", "-"},
            File("tool"));
        EXPECT_EQ(decoded.status, 0) << name << "\n" << Show(decoded);
    }

    // A reader that quits early: one line; 141 when more frames were asked for, 0 when the
    // stream had no length (the reader ended it, as Ctrl-C would).
    for (const auto& [options, status] : {std::pair{std::string("-n 300"), 141}, std::pair{std::string(""), 0}}) {
        const std::string pipeline = vidcap + "stream " + options + " --size 64x48 -o - 2>'" +
                                     File("quit.err").string() + "' | head -c 10 >/dev/null; exit ${PIPESTATUS[0]}";
        RunResult run = RunCommand({"/bin/bash", "-c", pipeline}, dir_);
        const std::string err = ReadFile(File("quit.err"));
        EXPECT_EQ(run.status, status) << options << "\n" << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(Contains(err, "the reader of standard output closed it")) << err;
    }
}

// A file name is any bytes: --json keeps its document valid where the name is not UTF-8
// (each stray byte becomes U+FFFD) and passes well-formed UTF-8 through.
TEST_F(VidcapTest, JsonSummaryStaysValidForFileNamesThatAreNotUtf8) {
    const std::string name = File("caf\xc3\xa9-\xff\xc3(.avi").string();
    RunResult r = Ok({"stream", "-n", "1", "--size", "64x48", "--json", "-o", name});
    EXPECT_TRUE(Contains(r.out, "caf\xc3\xa9-\\ufffd\\ufffd(.avi\"")) << r.out;
    const fs::path python = FindProgram("python3");
    if (python.empty()) GTEST_SKIP() << "no python3 to parse the JSON with";
    Write("summary.json", r.out);
    RunResult parsed = RunCommand({python.string(), "-c", "import json,sys; json.load(open(sys.argv[1], encoding='utf-8'))",
                                   File("summary.json").string()},
                                  dir_);
    EXPECT_EQ(parsed.status, 0) << Show(parsed);
}

// --raw frames are top-down with packed rows whatever the format, so that ffmpeg reads them
// with the options the help gives: each raw frame decodes to the picture of the same frame
// of the AVI. 62 pixels wide: the driver pads RGB rows to 4 bytes.
TEST_F(VidcapTest, RawFramesReadAsTheHelpSays) {
    Ok({"info"});
    const fs::path ffmpeg = MediaTool("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty());
    RunResult help = Ok({"stream", "--help"});
    fs::create_directories(File("tool"));
    struct Case {
        const char* format;
        const char* pixfmt;
        const char* size;
    };
    for (const Case& c : {Case{"rgb24", "bgr24", "62x46"}, Case{"rgb32", "bgr0", "62x46"},
                          Case{"rgb565", "rgb565le", "62x46"}, Case{"yuy2", "yuyv422", "64x46"},
                          Case{"yuvu", "uyvy422", "64x46"}}) {
        SCOPED_TRACE(c.format);
        EXPECT_TRUE(Contains(help.out, std::string(c.format) + " " + c.pixfmt)) << help.out;
        const std::string raw = File(std::string(c.format) + ".raw").string();
        const std::string avi = File(std::string(c.format) + ".avi").string();
        for (const std::string& out : {raw, avi}) {
            std::vector<std::string> args = {"stream", "-n", "3", "--rate", "30", "--size", c.size, "--format", c.format,
                                             "-o", out};
            if (out == raw) args.insert(args.begin() + 1, "--raw");
            Ok(args);
        }
        auto decode = [&](std::vector<std::string> input) {
            std::vector<std::string> argv = {ffmpeg.string(), "-nostdin", "-v", "error"};
            argv.insert(argv.end(), input.begin(), input.end());
            for (const char* word : {"-f", "rawvideo", "-pix_fmt", "rgb24", "-"}) argv.push_back(word);
            RunResult r = RunCommand(argv, File("tool"));
            EXPECT_EQ(r.status, 0) << Show(r);
            return r.out;
        };
        const std::string fromRaw =
            decode({"-f", "rawvideo", "-pix_fmt", c.pixfmt, "-video_size", c.size, "-framerate", "30", "-i", raw});
        const std::string fromAvi = decode({"-i", avi});
        EXPECT_FALSE(fromAvi.empty());
        EXPECT_TRUE(fromRaw == fromAvi) << "the raw frames differ from the AVI's (" << fromRaw.size() << " and "
                                        << fromAvi.size() << " bytes)";
    }
}

TEST_F(VidcapTest, ListingsShowWhatTheUnitTakesAndOneOffSettingsAreNotKept) {
    RunResult formats = Ok({"formats"});
    for (const char* line : {"rgb565", "yuvu", "pal8", "1x1 to 1024x768", "0.1 to 1000 frames per second",
                             "ntsc 30000/1001, pal 25"})
        EXPECT_TRUE(Contains(formats.out, line)) << line << "\n" << formats.out;
    EXPECT_FALSE(Contains(formats.out, "rgb555")) << "the other chip family's 16-bit layout";
    RunResult json = Ok({"formats", "--json"});
    EXPECT_TRUE(Contains(json.out, "{\"name\": \"rgb565\", \"code\": 8")) << json.out;
    EXPECT_FALSE(Contains(json.out, "rgb555")) << json.out;
    RunResult unknown = Vidcap({"format", "320x240", "rgb16"});
    EXPECT_EQ(unknown.status, 2) << Show(unknown);
    EXPECT_FALSE(Contains(unknown.err, "rgb555")) << "only what this unit takes\n" << unknown.err;

    RunResult info = Ok({"info", "--json"});
    for (const char* field : {"\"api_version\": 4", "\"chip\": 273", "\"capabilities\": [\"overlay\"",
                              "\"compression\": \"UYVY\", \"name\": \"uyvy\", \"bytes_per_frame\": 153600"})
        EXPECT_TRUE(Contains(info.out, field)) << field << "\n" << info.out;
    RunResult settings = Ok({"set", "--json"});
    EXPECT_TRUE(Contains(settings.out, "{\"name\": \"brightness\", \"value\": \"128\", \"number\": 128, \"min\": 0, "
                                       "\"max\": 255, \"stored\": false"))
        << settings.out;

    RunResult tried = Ok({"format", "--try", "100x80", "rgb24"});
    EXPECT_TRUE(Contains(tried.out, "nothing was stored")) << tried.out;
    EXPECT_TRUE(Contains(Ok({"format"}).out, "320x240 uyvy (the default)"));
    RunResult refused = Vidcap({"format", "--try", "2000x80", "rgb24"});
    EXPECT_EQ(refused.status, 1) << Show(refused);

    // Settings for one capture: a grey picture now, the stored settings unchanged.
    Ok({"grab", "--format", "rgb24", "--set", "saturation=0,brightness=128", "-o", File("grey.png").string()});
    const Picture grey = ReadPng(File("grey.png"));
    ASSERT_EQ(grey.width, 320u);
    int coloured = 0;
    for (const auto& p : grey.pixels) coloured += Distance(p, {p.r, p.r, p.r}) > 2;
    EXPECT_EQ(coloured, 0);
    EXPECT_TRUE(Contains(Ok({"set"}).out, "saturation  64 ")) << "not stored";
}

// Mends: a damaged registry hive was reported as "registry error 1016" or silently made
// anew (the user's settings lost); a hardware description out of range was taken as it
// was; a mistyped global option was taken for the command.
TEST_F(VidcapTest, ABrokenMachineIsNamedWithItsFixAndNeverReplacedSilently) {
    const std::string fix = "remove " + machine_.string() + " or run 'vidcap setup --force'";
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } refused[] = {
        {{"--machin", "x", "info"}, 2, "unknown option --machin"},
        {{"setup", "--fb-size", "0", "--chip", "0"}, 2, "out of range"},
        {{"setup", "--fb-size", "0"}, 2, "--fb-size 0: frame_buffer_size 0 is out of range: 65536 to 1073741824"},
        {{"palette", "/dev/zero"}, 1, "/dev/zero: not a palette file"},
    };
    for (const auto& c : refused) {
        RunResult r = Vidcap(c.args);
        EXPECT_EQ(r.status, c.status) << Show(r);
        EXPECT_TRUE(Contains(r.err, c.message)) << Show(r);
    }

    // hardware.conf: a value out of range, then a line that is no "key = value".
    Ok({"set", "brightness=140"});
    const fs::path conf = machine_ / "hardware.conf";
    const std::string good = ReadFile(conf);
    std::string text = good;
    text.replace(text.find("chip = 273"), 10, "chip = 0");
    std::ofstream(conf, std::ios::trunc) << text;
    RunResult range = Vidcap({"info"});
    EXPECT_EQ(range.status, 1) << Show(range);
    EXPECT_TRUE(Contains(range.err, conf.string() + ":2: chip 0 is out of range: 1 to 65535")) << Show(range);
    EXPECT_TRUE(Contains(range.err, fix)) << Show(range);
    Ok({"setup", "--chip", "273"});
    std::ofstream(conf, std::ios::trunc) << good << "nonsense\n";
    RunResult garbled = Vidcap({"grab", "-o", File("x.png").string()});
    EXPECT_EQ(garbled.status, 1) << Show(garbled);
    EXPECT_TRUE(Contains(garbled.err, "expected key = value")) << Show(garbled);
    EXPECT_TRUE(Contains(garbled.err, fix)) << Show(garbled);
    RunResult forced = Ok({"setup", "--force"});
    EXPECT_TRUE(Contains(forced.err, "aside as " + conf.string() + ".damaged")) << Show(forced);
    EXPECT_TRUE(Contains(Ok({"set"}).out, "brightness  140")) << "the registry was sound and kept";

    // A truncated hive is named, left as it is, and set aside only when asked.
    const fs::path hive = machine_ / "registry" / "HKCU.db";
    ASSERT_GE(fs::file_size(hive), 4096u);
    fs::resize_file(hive, 2048);
    RunResult truncated = Vidcap({"set"});
    EXPECT_EQ(truncated.status, 1) << Show(truncated);
    EXPECT_TRUE(Contains(truncated.err, hive.string() + ": the registry hive is truncated: 2048 bytes")) << Show(truncated);
    EXPECT_TRUE(Contains(truncated.err, fix)) << Show(truncated);
    EXPECT_FALSE(Contains(truncated.err, "Provisioned")) << Show(truncated);
    EXPECT_EQ(fs::file_size(hive), 2048u) << "the damaged hive stays as it was";
    Ok({"setup", "--force"});
    EXPECT_EQ(fs::file_size(fs::path(hive.string() + ".damaged")), 2048u);
    EXPECT_TRUE(Contains(Ok({"set"}).out, "brightness  128 ")) << "a new hive, without the lost settings";

    // A hive whose header is not a database's.
    const fs::path system = machine_ / "registry" / "HKLM.db";
    {
        std::fstream f(system, std::ios::binary | std::ios::in | std::ios::out);
        f.write("this is no database", 19);
    }
    RunResult damaged = Vidcap({"info"});
    EXPECT_EQ(damaged.status, 1) << Show(damaged);
    EXPECT_TRUE(Contains(damaged.err, system.string() + ": the registry hive is damaged")) << Show(damaged);
}

// Mends: a stored capture size the hardware cannot take (65537x65536) gave an AVI whose
// header and frames disagree, and exit status 0. The driver now counts a stored size whose
// image does not fit 32 bits as missing, so the capture runs at the default size and the
// file's header and chunks agree.
TEST_F(VidcapTest, AStoredSizeThatDoesNotFitCapturesAtTheDefaultSize) {
    Ok({"info"});
    {
        // The user's values, stored behind vidcap's back.
        setenv("VIDCAP_MACHINE", machine_.c_str(), 1);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Microsoft\\Multimedia\\Video Capture\\zelcap", 0,
                                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        for (auto [name, value] : {std::pair{u"Width", DWORD(65537)}, std::pair{u"Height", DWORD(65536)}})
            RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
        RegCloseKey(key);
    }
    Ok({"stream", "-o", File("big.avi").string(), "-n", "2"});
    auto avi = ReadAvi(File("big.avi"));
    ASSERT_TRUE(avi);
    EXPECT_EQ(CheckAvi(*avi).size(), 2u);
    Ok({"grab", "-o", File("big.png").string()});
    const Picture picture = ReadPng(File("big.png"));
    EXPECT_EQ(picture.width, 320u);
    EXPECT_EQ(picture.height, 240u);
}

// ---------------------------------------------------------------------------------
// vidcap dialog: the driver's dialogs with a scripted user, and what the driver keeps.

TEST_F(VidcapTest, DialogScriptsActAsTheUserAndTheDriverKeepsWhatOkApplies) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* output;   // in standard output (0 and 1) or standard error (2)
        const char* setting;  // a line of 'vidcap set' afterwards
    } cases[] = {
        // The edit box takes 300, the dialog clamps it when the focus leaves, OK stores it.
        {{"controls", "--script", "type 1312 300; tab; click 1"}, 0, "1312 edit box \"255\"", "brightness  255"},
        {{"source", "--script", "click 1202; click 1"}, 0, "1202 radio button \"&S-Video\" checked",
         "connector   svideo"},
        // Cancel gives back what the dialog changed (255 from the first case), Escape is Cancel.
        {{"controls", "--script", "type 1312 10; tab; click 2"}, 0, "closed with Cancel", "brightness  255"},
        {{"source", "--script", "click 1205; key escape"}, 0, "closed with Cancel", "standard    ntsc"},
        {{"format", "--script", "click 1343; click 1"}, 0, "1343 radio button \"160 x 120\" checked", nullptr},
        // What the script asks that the dialog cannot do: nothing is kept.
        {{"controls", "--script", "type 1312 20; click 77; click 1"}, 1, "no control with id 77", "brightness  255"},
        {{"source", "--script", "click 1206"}, 1, "end the script with 'click 1'", "standard    ntsc"},
        {{"source", "--script", "click 1; click 2"}, 1, "before the script's last 1 of 2 actions", nullptr},
        {{"source", "--script", "frob 3"}, 2, "--script: ", nullptr},
        {{"source", "--script", "pick 1101"}, 2, "--script: ", nullptr},
        {{"source"}, 2, "--script", nullptr},
        {{"monitor", "--script", "click 1"}, 2, "unknown dialog 'monitor'", nullptr},
        {{}, 2, "source, format, controls or setup", nullptr},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"dialog"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        const RunResult r = Vidcap(args);
        EXPECT_EQ(r.status, c.status) << Show(r);
        EXPECT_TRUE(Contains(c.status == 2 ? r.err : r.out + r.err, c.output)) << Show(r);
        if (c.setting) {
            const RunResult shown = Ok({"set"});
            EXPECT_TRUE(Contains(shown.out, c.setting)) << shown.out;
        }
    }
    // The Video Format dialog's size reached the capture format.
    const RunResult format = Ok({"format"});
    EXPECT_TRUE(Contains(format.out, "160x120")) << format.out;
}

// The device setup dialog installs the kernel driver again on OK; a user who may not
// install hears why, and the command fails rather than reporting the dialog's Cancel.
TEST_F(VidcapTest, DialogSetupInstallsOnOkAndFailsWithTheDriversReason) {
    const RunResult ok = Ok({"dialog", "setup", "--script", "pick 1002 \"15\"; click 1"});
    EXPECT_TRUE(Contains(ok.out, "closed with OK")) << Show(ok);
    EXPECT_TRUE(Contains(ok.out, "1002 drop-down list \"15\"")) << Show(ok);
    Ok({"grab", "-o", File("after-setup.png").string()});

    RunOptions standardUser;
    standardUser.env["VIDCAP_USER"] = "standard";
    const RunResult refused = Vidcap({"dialog", "setup", "--script", "click 1"}, standardUser);
    EXPECT_EQ(refused.status, 1) << Show(refused);
    EXPECT_TRUE(Contains(refused.out, "Message box")) << Show(refused);
    EXPECT_TRUE(Contains(refused.err, "setup did not complete")) << Show(refused);
    EXPECT_TRUE(Contains(refused.err, "administrator")) << Show(refused);
}

// --picture writes the dialog as it opens; then the script runs, or without one the
// dialog is cancelled.
TEST_F(VidcapTest, DialogPictureShowsTheDialogAsItOpensBeforeTheScriptActs) {
    const RunResult alone = Ok({"dialog", "source", "--picture", File("alone.png").string()});
    EXPECT_TRUE(Contains(alone.out, "closed with Cancel")) << Show(alone);
    EXPECT_TRUE(Contains(alone.err, "Wrote the picture of \"Video Source\"")) << Show(alone);
    Ok({"dialog", "source", "--picture", File("scripted.png").string(), "--script", "click 1202; click 1"});
    EXPECT_TRUE(Contains(Ok({"set"}).out, "connector   svideo"));
    const Picture before = ReadPng(File("alone.png"));
    const Picture atOpen = ReadPng(File("scripted.png"));
    ASSERT_GT(before.width, 100u);
    EXPECT_EQ(before.width, atOpen.width);
    EXPECT_EQ(before.height, atOpen.height);
    EXPECT_TRUE(before.pixels == atOpen.pixels) << "the picture is taken before the script changes the dialog";

    // A picture that cannot be written is told before the dialog opens: the script does nothing.
    const RunResult unwritable = Vidcap(
        {"dialog", "source", "--picture", File("missing/x.png").string(), "--script", "click 1200; click 1"});
    EXPECT_EQ(unwritable.status, 1) << Show(unwritable);
    EXPECT_TRUE(Contains(unwritable.err, "cannot write")) << Show(unwritable);
    EXPECT_FALSE(Contains(unwritable.out, "Dialog")) << Show(unwritable);
    EXPECT_TRUE(Contains(Ok({"set"}).out, "connector   svideo"));
    EXPECT_EQ(Vidcap({"dialog", "source", "--picture="}).status, 2);
}

}  // namespace

// The overlay end to end: the picture in the window's client area (inside the frame and
// caption, 3 + 19 pixels) is the unit's live video, keyed onto the screen where the window
// lies, in every display mode; the rest of the screen is the desktop's colour, and bad
// places and modes are refused with a message.
TEST_F(VidcapTest, OverlayShowsLiveVideoInTheWindowOnTheSavedScreen) {
    const struct {
        std::vector<std::string> args;
        uint32_t screenWidth, screenHeight;
        uint32_t x, y, width, height;
    } cases[] = {
        {{"--at", "100,80", "--size", "320x240"}, 1024, 768, 100, 80, 320, 240},
        {{"--at", "0,0", "--size", "160x120", "--display", "640x480x16"}, 640, 480, 0, 0, 160, 120},
        {{"--at", "200,150", "--size", "352x288", "--display", "800x600x24"}, 800, 600, 200, 150, 352, 288},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"overlay", "-o", File("screen.png").string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ok(args);
        const std::string what = "overlay " + std::to_string(c.width) + "x" + std::to_string(c.height);
        const Picture screen = ReadPng(File("screen.png"));
        ASSERT_EQ(screen.width, c.screenWidth) << what;
        ASSERT_EQ(screen.height, c.screenHeight) << what;

        Picture window;
        window.width = c.width;
        window.height = c.height;
        for (uint32_t y = 0; y < c.height; ++y)
            for (uint32_t x = 0; x < c.width; ++x) window.pixels.push_back(screen.at(c.x + 3 + x, c.y + 22 + y));
        ExpectPattern(window, 8, Same, what);

        // The caption bar above the video; just outside the window on each side: the desktop.
        EXPECT_EQ(Distance(screen.at(c.x + c.width - 25, c.y + 4), Rgb{0, 0, 128}), 0) << what;
        const Rgb desktop{0, 128, 128};
        EXPECT_EQ(Distance(screen.at(screen.width - 1, screen.height - 1), desktop), 0) << what;
        for (auto [x, y] : {std::pair{c.x + c.width + 6, c.y + c.height / 2}, std::pair{c.x + c.width / 2, c.y + c.height + 25}})
            EXPECT_EQ(Distance(screen.at(x, y), desktop), 0) << what << " at " << x << "," << y;
    }

    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;
    } refused[] = {
        {{"overlay"}, 2, "overlay needs -o FILE.png"},
        {{"overlay", "-o", File("x.png").string(), "--size", "0x10"}, 2, "--size 0x10"},
        {{"overlay", "-o", File("x.png").string(), "--at", "here"}, 2, "--at here"},
        {{"overlay", "-o", File("x.png").string(), "--display", "4096x4096x32"}, 1, "the display cannot show"},
    };
    for (const auto& c : refused) {
        const RunResult r = Vidcap(c.args);
        EXPECT_EQ(r.status, c.status) << Show(r);
        EXPECT_TRUE(Contains(r.err, c.message)) << Show(r);
    }
}

// ---------------------------------------------------------------------------------
// vidcap dialog in a terminal: the program on a pseudo-terminal of its own, keys written
// to it and its screen read back through a terminal emulator.

namespace {

class TerminalProgram {
public:
    TerminalProgram(const std::vector<std::string>& args, int rows = 24, int cols = 80,
                    const std::map<std::string, std::string>& env = {})
        : screen_(rows, cols) {
        winsize size{};
        size.ws_row = static_cast<unsigned short>(rows);
        size.ws_col = static_cast<unsigned short>(cols);
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            setenv("TERM", "xterm", 1);
            setenv("LC_ALL", "C.UTF-8", 1);
            unsetenv("NO_COLOR");
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            std::vector<std::string> argv = {VIDCAP_EXE};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> cargs;
            for (auto& a : argv) cargs.push_back(a.data());
            cargs.push_back(nullptr);
            execv(cargs[0], cargs.data());
            _exit(126);
        }
        // The terminal's side as the program sees it, for its modes.
        if (master_ >= 0) terminal_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
        if (terminal_ >= 0) tcgetattr(terminal_, &before_);
    }
    ~TerminalProgram() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (terminal_ >= 0) close(terminal_);
        if (master_ >= 0) close(master_);
    }
    bool Started() const { return pid_ > 0 && terminal_ >= 0; }

    void Keys(std::string_view keys) {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    void Signal(int signal) { kill(pid_, signal); }

    // Reads the screen until the condition holds, for at most 30 seconds.
    bool WaitFor(const std::function<bool()>& condition, const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            Drain(0);
            if (condition()) return true;
            if (std::chrono::steady_clock::now() > deadline) break;
            Drain(50);
        }
        ADD_FAILURE() << "waited in vain for " << what << "; the screen:\n" << screen_.Text();
        return false;
    }
    bool WaitForText(const std::string& text) {
        return WaitFor([&] { return screen_.Contains(text); }, "\"" + text + "\"");
    }

    // The exit status (128 + the signal that ended it), reading the screen meanwhile.
    int Wait() {
        int status = 0;
        const bool ended = WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, "the program to end");
        if (!ended) return -1;
        exited_ = true;
        Drain(0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The terminal's modes are those it had, and its own screen is back.
    void ExpectTerminalRestored() {
        termios after{};
        ASSERT_EQ(tcgetattr(terminal_, &after), 0);
        EXPECT_EQ(after.c_lflag, before_.c_lflag);
        EXPECT_EQ(after.c_iflag, before_.c_iflag);
        EXPECT_EQ(after.c_oflag, before_.c_oflag);
        EXPECT_FALSE(screen_.AlternateScreen());
    }

    vctest::VtScreen& Screen() { return screen_; }

private:
    void Drain(int milliseconds) {
        pollfd fd{master_, POLLIN, 0};
        if (poll(&fd, 1, milliseconds) <= 0) return;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) return;
            screen_.Feed(std::string_view(buffer, static_cast<size_t>(n)));
            if (poll(&fd, 1, 0) <= 0) return;
        }
    }

    vctest::VtScreen screen_;
    pid_t pid_ = -1;
    int master_ = -1, terminal_ = -1;
    termios before_{};
    bool exited_ = false;
};

// Tabs until the brightness box (showing `value` on its label's row) is in reverse video:
// after each Tab, until the focus shows on cells that had none before.
void TabToBrightness(TerminalProgram& p, const std::string& value) {
    ASSERT_TRUE(p.WaitForText("Brightness"));
    ASSERT_TRUE(p.WaitFor([&] { return !p.Screen().ReverseCells().empty(); }, "the focus"));
    const auto label = p.Screen().Find("Brightness");
    const auto box = p.Screen().Find(value);
    ASSERT_TRUE(box && box->first == label->first) << p.Screen().Text();
    for (int tabs = 0; tabs < 10 && !p.Screen().Reverse(box->first, box->second); ++tabs) {
        const auto before = p.Screen().ReverseCells();
        p.Keys("\t");
        ASSERT_TRUE(p.WaitFor([&] {
            const auto now = p.Screen().ReverseCells();
            if (now.empty()) return false;
            for (const auto& cell : now)
                if (before.contains(cell)) return false;
            return true;
        }, "the focus to move"));
    }
    ASSERT_TRUE(p.Screen().Reverse(box->first, box->second)) << "the brightness box has the focus";
}


// ---------------------------------------------------------------------------------
// Audit round 3: outputs, saves, display depths, setup after remove, SIGTERM.

// A character device of our own (not the system's): major 1, minor 7 is the full device,
// minor 3 the null device.
fs::path MakeDevice(const fs::path& path, unsigned minor) {
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) return {};
    return path;
}

// Mend: every output goes to a temporary file beside its path and is renamed over it on
// success: 'vidcap dialog NAME --picture PATH' removed PATH when the picture failed,
// whatever PATH was (a device node included), and a failed picture, PNG or AVI cut an
// existing file to 0 bytes.
TEST_F(VidcapTest, AFailedOutputLeavesAnExistingPathAsItWas) {
    Ok({"info"});
    // A picture into a device that refuses writes: the failure is told, the node stays.
    const fs::path device = MakeDevice(File("full-device"), 7);
    ASSERT_FALSE(device.empty()) << "mknod: " << std::strerror(errno);
    RunResult picture = Vidcap({"dialog", "source", "--picture", device.string()});
    EXPECT_EQ(picture.status, 1) << Show(picture);
    EXPECT_TRUE(fs::is_character_file(device)) << "the device node is still there";

    const std::string old = "the user's own file, which no failed output may touch\n";
    auto leftOver = [&](const fs::path& file) {
        for (const auto& entry : fs::directory_iterator(dir_))
            EXPECT_NE(entry.path().filename().string().rfind("." + file.filename().string() + ".", 0), 0u)
                << entry.path() << ": a temporary file was left behind";
    };
    // A picture of a dialog that cannot open (another process captures): the file stays.
    Write("picture.png", old);
    const fs::path capture = File("held.avi");
    RunResult refused;
    RunOptions options;
    options.whileRunning = [&](pid_t pid) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && WrittenSize(capture) <= 3 * 6144 + 20000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const fs::path other = dir_ / "other";
        fs::create_directories(other);
        refused = RunProgram({"--machine", machine_.string(), "dialog", "source", "--picture",
                              File("picture.png").string()},
                             other);
        kill(pid, SIGINT);
    };
    Ok({"stream", "--rate", "50", "--size", "64x48", "-o", capture.string()}, options);
    EXPECT_EQ(refused.status, 1) << Show(refused);
    EXPECT_EQ(ReadFile(File("picture.png")), old);
    leftOver(File("picture.png"));

    // A link to a device that refuses writes: the picture and the PNG fail, the link stays.
    const fs::path link = File("link.png");
    fs::create_symlink(device, link);
    for (const auto& args : std::vector<std::vector<std::string>>{{"dialog", "source", "--picture", link.string()},
                                                                   {"grab", "-o", link.string()}}) {
        RunResult r = Vidcap(args);
        EXPECT_EQ(r.status, 1) << Show(r);
        EXPECT_TRUE(fs::is_symlink(link)) << Show(r);
        EXPECT_TRUE(fs::is_character_file(device));
    }
    // A regular file is replaced once the output is whole.
    Ok({"grab", "-o", File("picture.png").string()});
    EXPECT_EQ(ReadPng(File("picture.png")).width, 320u);
    leftOver(File("picture.png"));
}

// Mend: 'vidcap save DEVICE' answered 0, said "Saved the capture settings" and showed 64
// zero bytes read back. A target that is not a regular file is refused, and a save is
// checked against what the driver holds before it replaces the file.
TEST_F(VidcapTest, SaveRefusesATargetThatIsNoRegularFile) {
    Ok({"info"});
    const fs::path device = MakeDevice(File("full-device"), 7);
    ASSERT_FALSE(device.empty()) << "mknod: " << std::strerror(errno);
    RunResult r = Vidcap({"save", device.string()});
    EXPECT_EQ(r.status, 1) << Show(r);
    EXPECT_TRUE(Contains(r.err, device.string() + ": not a regular file")) << Show(r);
    EXPECT_FALSE(Contains(r.out, "Saved")) << Show(r);
    EXPECT_TRUE(fs::is_character_file(device));
    // A regular file is saved, and saved again over itself.
    Ok({"save", File("s.cfg").string()});
    Ok({"save", File("s.cfg").string()});
    EXPECT_EQ(fs::file_size(File("s.cfg")), 64u);
}

// Mend: the display takes depths 8, 16, 24 and 32, one list that every check uses: depth 15
// was accepted by setup (which then reported 800x600x15 while the screen ran 640x480x8) and
// refused by overlay as too big for video memory. A mode that does not fit the video memory
// is refused by setup too, so nothing reports a mode the display did not set.
TEST_F(VidcapTest, ADisplayDepthTheDisplayDoesNotTakeIsRefusedWithThatReason) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"setup", "--display", "800x600x15"},
             {"overlay", "-o", File("screen.png").string(), "--display", "640x480x15"}}) {
        RunResult r = Vidcap(args);
        EXPECT_EQ(r.status, 2) << Show(r);
        EXPECT_TRUE(Contains(r.err, "the display takes no depth 15, only 8, 16, 24 or 32")) << Show(r);
        EXPECT_FALSE(Contains(r.err, "video memory")) << Show(r);
    }
    RunResult big = Vidcap({"setup", "--display", "1024x768x32", "--fb-size", "1048576"});
    EXPECT_EQ(big.status, 2) << Show(big);
    EXPECT_TRUE(Contains(big.err, "1024x768x32: the display mode does not fit in 1048576 bytes")) << Show(big);
    RunResult fits = Ok({"setup", "--display", "800x600x16"});
    EXPECT_TRUE(Contains(fits.err + fits.out, "800x600x16")) << Show(fits);
    EXPECT_FALSE(Contains(Ok({"info"}).err, "x15")) << "nothing reports a mode it did not set";
}

// Mend: 'vidcap setup' while a capture still holds the device that 'vidcap remove' marked
// for deletion said only "the kernel driver did not start"; it now names the deletion, the
// capture's pid, and that setup works once the capture ends.
TEST_F(VidcapTest, SetupAfterRemoveDuringACaptureNamesTheCaptureThatHoldsTheService) {
    Ok({"info"});
    const fs::path file = File("held.avi");
    RunResult removed, setup;
    pid_t capturePid = 0;
    RunOptions options;
    options.whileRunning = [&](pid_t pid) {
        capturePid = pid;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline && WrittenSize(file) <= 3 * 6144 + 20000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const fs::path other = dir_ / "other";
        fs::create_directories(other);
        removed = RunProgram({"--machine", machine_.string(), "remove"}, other);
        setup = RunProgram({"--machine", machine_.string(), "setup"}, other);
        kill(pid, SIGINT);
    };
    RunResult capture = Vidcap({"stream", "--rate", "50", "--size", "64x48", "-o", file.string()}, options);
    EXPECT_EQ(capture.status, 0) << Show(capture);
    EXPECT_EQ(removed.status, 0) << Show(removed);
    EXPECT_EQ(setup.status, 1) << Show(setup);
    EXPECT_TRUE(Contains(setup.err, "marked for deletion")) << Show(setup);
    EXPECT_TRUE(Contains(setup.err, "held by a running capture (pid " + std::to_string(capturePid) + ")"))
        << Show(setup);
    EXPECT_TRUE(Contains(setup.err, "'vidcap setup' will work once that capture ends")) << Show(setup);
    // And it does.
    Ok({"setup"});
    Ok({"info"});
}

// Mend: SIGTERM ends vidcap on the first signal wherever it is; only a stream or a terminal
// dialog, which watch for it, stop and tidy up first. The handler used to swallow it in any
// other command (a scripted dialog waiting here, a spinning enumeration in the audit).
TEST_F(VidcapTest, TheFirstSigtermEndsACommandThatDoesNotWatchForIt) {
    Ok({"info"});
    RunOptions options;
    std::chrono::steady_clock::time_point sent;
    options.whileRunning = [&](pid_t pid) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sent = std::chrono::steady_clock::now();
        kill(pid, SIGTERM);
    };
    RunResult r = Vidcap({"dialog", "controls", "--script", "idle 20000; click 2"}, options);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(r.status, 128 + SIGTERM) << Show(r);
    EXPECT_LT(took, std::chrono::seconds(10));
}

}  // namespace

// Without --script the dialog opens in the terminal: a typed brightness of 300 shows as
// 255 once the box loses the focus, Enter is OK, and the driver keeps 255.
TEST_F(VidcapTest, DialogInTheTerminalKeepsWhatEnterApplies) {
    Ok({"set"});  // provisions the machine first
    TerminalProgram p({"--machine", machine_.string(), "dialog", "controls"});
    ASSERT_TRUE(p.Started());
    ASSERT_TRUE(p.WaitForText("Video Controls"));
    TabToBrightness(p, "128");
    p.Keys("300");
    ASSERT_TRUE(p.WaitFor([&] { return p.Screen().Contains("300"); }, "300 in the box"));
    p.Keys("\t");
    ASSERT_TRUE(p.WaitFor([&] {
        const auto at = p.Screen().Find("Brightness");
        return at && p.Screen().Row(at->first).find("255") != std::string::npos;
    }, "255 in the box"));
    p.Keys("\r");
    EXPECT_EQ(p.Wait(), 0) << p.Screen().Text();
    p.ExpectTerminalRestored();
    EXPECT_TRUE(p.Screen().Contains("1312 edit box \"255\"")) << "the state it closed with, printed";
    EXPECT_TRUE(Contains(Ok({"set"}).out, "brightness  255"));
}

// Stopped from outside, the program gives the terminal back as it was: SIGINT and SIGTERM
// cancel the dialog (the driver takes back what it previewed) with the status of an
// interrupted command, and Ctrl-C typed in the dialog is the same SIGINT; a signal the
// program does not handle ends it after the terminal is restored.
TEST_F(VidcapTest, DialogInTheTerminalGivesTheTerminalBackWhenStopped) {
    Ok({"set"});
    const struct {
        int signal;  // 0: Ctrl-C typed
        int status;
    } cases[] = {{0, 130}, {SIGINT, 130}, {SIGTERM, 130}, {SIGHUP, 128 + SIGHUP}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signal ? strsignal(c.signal) : "Ctrl-C typed");
        TerminalProgram p({"--machine", machine_.string(), "dialog", "controls"});
        ASSERT_TRUE(p.Started());
        TabToBrightness(p, "128");
        p.Keys("40\t");
        ASSERT_TRUE(p.WaitFor([&] { return p.Screen().Contains("40 "); }, "40 in the box"));
        if (c.signal) p.Signal(c.signal);
        else p.Keys("\x03");
        EXPECT_EQ(p.Wait(), c.status) << p.Screen().Text();
        if (c.status == 130) {
            EXPECT_TRUE(p.Screen().Contains("interrupted")) << p.Screen().Text();
        }
        p.ExpectTerminalRestored();
        EXPECT_TRUE(Contains(Ok({"set"}).out, "brightness  128"));
    }
    // Without a terminal there is nobody to ask: the command says how to give a script.
    const RunResult r = Vidcap({"dialog", "controls"});
    EXPECT_EQ(r.status, 2) << Show(r);
    EXPECT_TRUE(Contains(r.err, "not a terminal")) << r.err;
    EXPECT_TRUE(Contains(r.err, "--script")) << r.err;
}

// Every dialog in the terminal: the focus stays visible (on a control that can take it,
// never an icon or a label) whatever Tabs and arrows are typed, a key-help line tells the
// keys, and colours are used where the terminal has them, not under TERM=vt100 or
// NO_COLOR.
TEST_F(VidcapTest, DialogsInTheTerminalKeepAVisibleFocusAndUseColourWhereTheTerminalHasIt) {
    Ok({"set"});
    // Tab, Shift+Tab and the arrows as xterm sends them in keypad mode.
    const std::string keys[] = {"\t", "\x1b[Z", "\x1bOA", "\x1bOB", "\x1bOC", "\x1bOD"};
    for (const char* dialog : {"source", "format", "controls", "setup"}) {
        SCOPED_TRACE(dialog);
        TerminalProgram p({"--machine", machine_.string(), "dialog", dialog}, 40, 100);
        ASSERT_TRUE(p.Started());
        ASSERT_TRUE(p.WaitFor([&] { return !p.Screen().ReverseCells().empty(); }, "the focus"));
        EXPECT_TRUE(p.WaitForText("Esc: Cancel")) << "the key-help line";
        EXPECT_TRUE(p.Screen().ShowsColour());
        // A fixed walk through every kind of key, each after the screen has settled.
        for (int step = 0; step < 24; ++step) {
            const std::string& key = keys[(step * 5 + step / 6) % std::size(keys)];
            p.Keys(key);
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            ASSERT_TRUE(p.WaitFor([&] { return !p.Screen().ReverseCells().empty(); }, "a visible focus"))
                << "after key " << step;
        }
        p.Keys("\x1b");
        EXPECT_EQ(p.Wait(), 0) << p.Screen().Text();
    }
    for (const auto& env : {std::map<std::string, std::string>{{"TERM", "vt100"}},
                            std::map<std::string, std::string>{{"NO_COLOR", "1"}}}) {
        SCOPED_TRACE(env.begin()->first);
        TerminalProgram p({"--machine", machine_.string(), "dialog", "controls"}, 30, 100, env);
        ASSERT_TRUE(p.Started());
        ASSERT_TRUE(p.WaitFor([&] { return !p.Screen().ReverseCells().empty(); }, "the focus"));
        EXPECT_FALSE(p.Screen().ShowsColour()) << "monochrome: attributes alone";
        p.Keys("\x1b");
        EXPECT_EQ(p.Wait(), 0) << p.Screen().Text();
    }
}

// The README's examples of vidcap, run as written on a fresh machine of their own: each
// line of the block, "vidcap" being the built program on this test's machine. "[...]" is
// an optional part, run without and with it; " / " separates two commands; a dialog
// without --script opens on a terminal (Esc closes it); a pipe into a player plays with
// SDL's dummy drivers for three seconds, then Ctrl-C ends the stream.
TEST_F(VidcapTest, ReadmeExamplesRunAsWritten) {
    // The sources' root: this file's path is given relative to the build directory, which
    // holds the program at apps/vidcap/vidcap.
    const fs::path build = fs::path(VIDCAP_EXE).parent_path().parent_path().parent_path();
    const fs::path root = (build / __FILE__).lexically_normal().parent_path().parent_path();
    const std::string readme = ReadFile(root / "README.md");
    const size_t section = readme.find("Other uses of the capture application");
    ASSERT_NE(section, std::string::npos);
    const size_t open = readme.find("```sh\n", section);
    const size_t close = readme.find("```", open + 6);
    ASSERT_NE(close, std::string::npos);
    const fs::path work = File("examples");
    fs::create_directories(work);
    const std::string prelude =
        std::string("vidcap() { '") + VIDCAP_EXE + "' --machine '" + machine_.string() + "' \"$@\"; }\n";
    std::istringstream block(readme.substr(open + 6, close - open - 6));
    int examples = 0;
    for (std::string line; std::getline(block, line);) {
        std::string command = line.substr(0, line.find("  #"));
        while (!command.empty() && command.back() == ' ') command.pop_back();
        if (command.empty()) continue;
        ++examples;
        // Without the optional parts, and with all of them.
        std::string without = command, with = command;
        for (size_t from; (from = without.find(" [")) != std::string::npos;) {
            const size_t to = without.find(']', from);
            ASSERT_NE(to, std::string::npos) << command;
            without.erase(from, to + 1 - from);
        }
        with.erase(std::remove(with.begin(), with.end(), '['), with.end());
        with.erase(std::remove(with.begin(), with.end(), ']'), with.end());
        std::vector<std::string> variants = {without};
        if (with != without) variants.push_back(with);
        for (std::string variant : variants) {
            SCOPED_TRACE(variant);
            for (size_t at; (at = variant.find(" / ")) != std::string::npos;) variant.replace(at, 3, " && ");
            if (variant.find("dialog") != std::string::npos && variant.find("--script") == std::string::npos &&
                variant.find("--picture") == std::string::npos) {
                std::vector<std::string> args = {"--machine", machine_.string()};
                std::istringstream words(variant.substr(std::string("vidcap ").size()));
                for (std::string word; words >> word;) args.push_back(word);
                TerminalProgram p(args);
                ASSERT_TRUE(p.Started());
                ASSERT_TRUE(p.WaitForText("Esc: Cancel"));
                p.Keys("\x1b");
                EXPECT_EQ(p.Wait(), 0) << p.Screen().Text();
                continue;
            }
            // What runs until it is stopped (a player, the live desktop on a virtual display):
            // three seconds, then Ctrl-C.
            const bool desktop = variant.starts_with("vidcap desktop");
            if (variant.find("| ffplay") != std::string::npos || desktop) {
                if (desktop) variant = "xvfb-run -a bash -c \"$(declare -f vidcap); " + variant + "\"";
                const std::string script = "set -m\n" + prelude + "{ " + variant + "; } 2>'" +
                                           (work / "play.err").string() + "' &\nsleep 3\nkill -INT %1\nwait\n";
                RunOptions options;
                options.env = {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}};
                RunCommand({"/bin/bash", "-c", script}, work, options);
                const std::string err = ReadFile(work / "play.err");
                // Ctrl-C reaches the player too: whichever of the two ends first, the stream
                // ends cleanly (its summary, or the one line for a reader that went away).
                const bool readerWent = Contains(err, "vidcap: the reader of standard output closed it");
                if (!desktop) {
                    EXPECT_TRUE(Contains(err, "Wrote standard output") || readerWent) << err;
                }
                EXPECT_TRUE(!Contains(err, "vidcap:") || readerWent) << err;
                continue;
            }
            RunResult r = RunCommand({"/bin/sh", "-c", prelude + variant}, work);
            EXPECT_EQ(r.status, 0) << Show(r);
        }
    }
    EXPECT_GE(examples, 10) << "the README's block of examples was found";
}
