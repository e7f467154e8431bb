// The live desktop on a virtual X server: `vidcap desktop` shows the simulated screen in
// a window of the display, and synthetic input (xdotool) drives it as a person would.
// The window's pixels, read back from the server, must show the colour bars inside the
// video window's client area (inside the frame and caption), before and after the window
// is dragged by its caption, hidden where a second window covers the video, and still
// right after display-mode changes, which go through the driver's mode-change path.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pixfmt/pixfmt.h"

namespace fs = std::filesystem;

namespace {

constexpr int kFrame = 3, kCaption = 19;  // the classic frame: client = window + (3, 3 + 19)
constexpr uint32_t kDesktop = 0x008080, kNoteFace = 0xFFFFC0, kActiveCaption = 0x000080;

fs::path FindProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            int outFd, int keepFd = -1) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(outFd >= 0 ? outFd : null, 1);
        if (std::getenv("DESKTOP_TEST_VERBOSE") == nullptr) dup2(null, 2);
        for (int fd = 3; fd < 256; ++fd)
            if (fd != keepFd) close(fd);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Waits for the process to end; false if it has not ended in time (it is then killed).
bool Reap(pid_t pid, int* status, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (waitpid(pid, status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct Shot {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0x00RRGGBB
    uint32_t at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)] & 0xFFFFFF; }
};

int Distance(uint32_t a, uint32_t b) {
    int worst = 0;
    for (int shift : {16, 8, 0})
        worst = std::max(worst, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
    return worst;
}

std::string Hex(uint32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "#%06X", c & 0xFFFFFF);
    return text;
}

class DesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path xvfb = FindProgram("Xvfb");
        if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed (Debian's xvfb; scripts/setup.sh installs it)";
        xdotool_ = FindProgram("xdotool");
        if (xdotool_.empty()) GTEST_SKIP() << "xdotool is not installed (scripts/setup.sh installs it)";
        std::string templ = (fs::temp_directory_path() / "vidcap-desktop-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;

        // The server picks a free display number and writes it to the pipe.
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        xvfb_ = Spawn({xvfb.string(), "-displayfd", std::to_string(pipeFds[1]), "-screen", "0", "1280x1024x24",
                       "-nolisten", "tcp", "-noreset"},
                      {}, -1, pipeFds[1]);
        close(pipeFds[1]);
        std::string number;
        pollfd fd{pipeFds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            if (poll(&fd, 1, 100) > 0) {
                char buffer[32];
                const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
                if (n <= 0) break;
                number.append(buffer, size_t(n));
            }
        }
        close(pipeFds[0]);
        if (number.find('\n') == std::string::npos) GTEST_SKIP() << "Xvfb could not start (no display number in 20 s)";
        display_ = ":" + number.substr(0, number.find('\n'));
        connection_ = xcb_connect(display_.c_str(), nullptr);
        if (xcb_connection_has_error(connection_)) GTEST_SKIP() << "Xvfb started but " << display_ << " cannot be opened";
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }

    void TearDown() override {
        if (vidcap_ > 0) {
            kill(vidcap_, SIGTERM);
            int status = 0;
            Reap(vidcap_, &status, std::chrono::seconds(10));
        }
        if (outFd_ >= 0) close(outFd_);
        if (connection_ != nullptr) xcb_disconnect(connection_);
        if (xvfb_ > 0) {
            kill(xvfb_, SIGTERM);
            int status = 0;
            Reap(xvfb_, &status, std::chrono::seconds(10));
        }
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    void StartDesktop(std::vector<std::string> args) {
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        std::vector<std::string> argv = {VIDCAP_EXE, "--machine", (dir_ / "machine").string(), "desktop"};
        argv.insert(argv.end(), args.begin(), args.end());
        vidcap_ = Spawn(argv, {{"DISPLAY", display_}}, pipeFds[1]);
        close(pipeFds[1]);
        outFd_ = pipeFds[0];
        fcntl(outFd_, F_SETFL, O_NONBLOCK);
    }

    // Reads what vidcap reported, for up to `ms`, into lines_.
    void Pump(int ms) {
        pollfd fd{outFd_, POLLIN, 0};
        if (poll(&fd, 1, ms) > 0) {
            char buffer[512];
            const ssize_t n = read(outFd_, buffer, sizeof buffer);
            if (n > 0) output_.append(buffer, size_t(n));
        }
        size_t end;
        while ((end = output_.find('\n')) != std::string::npos) {
            lines_.push_back(output_.substr(0, end));
            output_.erase(0, end + 1);
        }
    }

    // Waits for a line of vidcap's report that starts with `prefix` (after those already
    // seen); the line found is then lines_.back().
    bool WaitForPrefix(const std::string& prefix, bool whole = false,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (; checked_ < lines_.size(); ++checked_) {
                const std::string& line = lines_[checked_];
                if (whole ? line == prefix : line.rfind(prefix, 0) == 0) {
                    const std::string found = line;
                    lines_.erase(lines_.begin() + std::ptrdiff_t(checked_));
                    lines_.push_back(found);
                    checked_ = lines_.size();
                    return true;
                }
            }
            Pump(100);
        }
        return false;
    }
    bool WaitForLine(const std::string& line) { return WaitForPrefix(line, true); }

    std::string Lines() const {
        std::string all;
        for (const std::string& l : lines_) all += l + "\n";
        return all + output_;
    }

    // The top-level window vidcap made: WM_NAME "vidcap desktop".
    xcb_window_t FindWindow() {
        auto* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
        xcb_window_t found = 0;
        if (tree == nullptr) return 0;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && found == 0; ++i) {
            auto* name = xcb_get_property_reply(
                connection_, xcb_get_property(connection_, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64),
                nullptr);
            if (name != nullptr) {
                const std::string text(static_cast<const char*>(xcb_get_property_value(name)),
                                       size_t(xcb_get_property_value_length(name)));
                if (text == "vidcap desktop") found = children[i];
                std::free(name);
            }
        }
        std::free(tree);
        return found;
    }

    // The host window's pixels, once a refresh has surely drawn the current state.
    Shot Screenshot() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // 9 refreshes at 30 a second
        Shot shot;
        auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window_), nullptr);
        if (geometry == nullptr) return shot;
        shot.width = geometry->width;
        shot.height = geometry->height;
        std::free(geometry);
        auto* image = xcb_get_image_reply(connection_,
                                          xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, 0, 0,
                                                        uint16_t(shot.width), uint16_t(shot.height), ~0u),
                                          nullptr);
        if (image == nullptr) return Shot{};
        const uint8_t* data = xcb_get_image_data(image);
        const size_t bytes = size_t(xcb_get_image_data_length(image));
        if (bytes >= size_t(shot.width) * size_t(shot.height) * 4) {  // 24-bit depth: 32 bits a pixel
            shot.pixels.resize(size_t(shot.width) * size_t(shot.height));
            std::memcpy(shot.pixels.data(), data, shot.pixels.size() * 4);
        }
        std::free(image);
        if (const char* keep = std::getenv("DESKTOP_TEST_SHOTS")) SaveShot(shot, fs::path(keep) / (std::to_string(++shots_) + ".ppm"));
        return shot;
    }

    static void SaveShot(const Shot& shot, const fs::path& file) {
        std::ofstream out(file, std::ios::binary);
        out << "P6\n" << shot.width << " " << shot.height << "\n255\n";
        for (uint32_t p : shot.pixels) {
            const char rgb[3] = {char((p >> 16) & 0xFF), char((p >> 8) & 0xFF), char(p & 0xFF)};
            out.write(rgb, 3);
        }
    }

    void Xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), xdotool_.string());
        int status = 0;
        const pid_t pid = Spawn(args, {{"DISPLAY", display_}}, -1);
        ASSERT_TRUE(Reap(pid, &status, std::chrono::seconds(20)));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "xdotool " << args[1];
    }

    // A key press; the pointer goes to the desktop's corner first, since without a window
    // manager the keyboard goes to the window under the pointer.
    void Key(const std::string& name) {
        Xdotool({"mousemove", "5", "5"});
        Xdotool({"key", name});
    }

    // A screenshot once the bars show as expected, or after 5 s the last one taken: under
    // load the refresh that shows a change may come a few frames late.
    Shot Settled(int left, int top, int width, int height, std::optional<std::array<int, 4>> covered = std::nullopt) {
        Shot shot;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            shot = Screenshot();
        } while (BarMismatches(shot, left, top, width, height, covered) > 0 &&
                 std::chrono::steady_clock::now() < deadline);
        return shot;
    }

    // The eight 75% bars across the client area at (left, top), sampled in the rows that
    // never change; `covered` is a rectangle (screen pixels) to leave out. Answers what
    // differs, one line per sample.
    static std::string BarFaults(const Shot& shot, int left, int top, int width, int height,
                                 std::optional<std::array<int, 4>> covered) {
        if (shot.pixels.empty() || shot.width < left + width || shot.height < top + height)
            return "the window is " + std::to_string(shot.width) + "x" + std::to_string(shot.height) + "\n";
        std::string faults;
        int seen = 0;
        for (int bar = 0; bar < 8; ++bar) {
            for (int row : {height / 4, height / 2, 2 * height / 3}) {
                const int x = left + (2 * bar + 1) * width / 16, y = top + row;
                if (covered && x >= (*covered)[0] && x < (*covered)[2] && y >= (*covered)[1] && y < (*covered)[3]) continue;
                const pixfmt::Rgb want = pixfmt::ReferenceBarColour(pixfmt::kConnectorComposite, uint32_t(x - left),
                                                                    uint32_t(row), uint32_t(width), uint32_t(height));
                const uint32_t expected = (uint32_t(want.r) << 16) | (uint32_t(want.g) << 8) | want.b;
                if (Distance(shot.at(x, y), expected) > 8)
                    faults += "bar " + std::to_string(bar) + " at " + std::to_string(x) + "," + std::to_string(y) +
                              " is " + Hex(shot.at(x, y)) + ", not " + Hex(expected) + "\n";
                ++seen;
            }
        }
        if (seen == 0) faults += "no bar left uncovered\n";
        return faults;
    }

    static int BarMismatches(const Shot& shot, int left, int top, int width, int height,
                             std::optional<std::array<int, 4>> covered) {
        return BarFaults(shot, left, top, width, height, covered).empty() ? 0 : 1;
    }

    static void ExpectBars(const Shot& shot, int left, int top, int width, int height, const std::string& what,
                           std::optional<std::array<int, 4>> covered = std::nullopt) {
        const std::string faults = BarFaults(shot, left, top, width, height, covered);
        EXPECT_TRUE(faults.empty()) << what << ":\n" << faults;
    }

    fs::path dir_, xdotool_;
    pid_t xvfb_ = -1, vidcap_ = -1;
    int outFd_ = -1;
    std::string display_, output_;
    std::vector<std::string> lines_;
    size_t checked_ = 0;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0, window_ = 0;
    int shots_ = 0;
};

TEST_F(DesktopTest, TheVideoFollowsItsWindowIsCoveredAndKeepsItsPlaceThroughModeChanges) {
    StartDesktop({"--at", "100,100", "--size", "320x240"});
    ASSERT_TRUE(WaitForLine("Screen 1024x768x16, video at 103,122 320x240")) << Lines();
    for (int i = 0; i < 100 && window_ == 0; ++i) {
        window_ = FindWindow();
        if (window_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_NE(window_, 0u) << "no window named \"vidcap desktop\" on " << display_;

    // At the start: bars in the client area, the caption above it, the desktop around it.
    Shot shot = Settled(103, 122, 320, 240);
    ASSERT_EQ(shot.width, 1024);
    ASSERT_EQ(shot.height, 768);
    ExpectBars(shot, 103, 122, 320, 240, "at the start");
    EXPECT_EQ(shot.at(250, 110), kActiveCaption) << Hex(shot.at(250, 110));
    EXPECT_EQ(shot.at(90, 200), kDesktop) << Hex(shot.at(90, 200));
    EXPECT_EQ(shot.at(200, 370), kDesktop) << Hex(shot.at(200, 370));

    // Dragged by its caption by (+200, +100): the video is in the new client area, and
    // where it was is desktop again.
    Xdotool({"mousemove", "200", "110"});
    Xdotool({"mousedown", "1"});
    Xdotool({"mousemove", "300", "160"});
    Xdotool({"mousemove", "400", "210"});
    Xdotool({"mouseup", "1"});
    ASSERT_TRUE(WaitForLine("Screen 1024x768x16, video at 303,222 320x240")) << Lines();
    shot = Settled(303, 222, 320, 240);
    ExpectBars(shot, 303, 222, 320, 240, "after the drag");
    EXPECT_EQ(shot.at(150, 200), kDesktop) << "where the video was: " << Hex(shot.at(150, 200));
    EXPECT_EQ(shot.at(450, 210), kActiveCaption) << Hex(shot.at(450, 210));

    // A second window over the lower right of the video (placed at the client's centre,
    // 200 x 130): its face where it covers, the bars everywhere else.
    Key("n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::array<int, 4> note{463, 342, 463 + 200, 342 + 130};
    shot = Settled(303, 222, 320, 240, note);
    ExpectBars(shot, 303, 222, 320, 240, "beside the covering window", note);
    EXPECT_LE(Distance(shot.at(463 + kFrame + 40, 342 + kFrame + kCaption + 20), kNoteFace), 8)
        << Hex(shot.at(463 + kFrame + 40, 342 + kFrame + kCaption + 20));
    EXPECT_EQ(shot.at(463 + 100, 342 + 10), kActiveCaption) << "the covering window's caption";
    // The video window's caption is inactive now: the covering window lies on top.
    EXPECT_NE(shot.at(450, 210), kActiveCaption);

    // The driver's Video Controls dialog opens on the desktop as the dialog picture draws
    // it (caption, face), takes a click on its close box, and Esc from the keyboard.
    for (const bool byMouse : {true, false}) {
        Key("c");
        ASSERT_TRUE(WaitForPrefix("Dialog at ")) << Lines();
        int dx = 0, dy = 0, dw = 0, dh = 0;
        ASSERT_EQ(std::sscanf(lines_.back().c_str(), "Dialog at %d,%d %dx%d", &dx, &dy, &dw, &dh), 4) << lines_.back();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        do {
            shot = Screenshot();
        } while (shot.at(dx + dw / 2, dy + kFrame + 4) != kActiveCaption && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(shot.at(dx + dw / 2, dy + kFrame + 4), kActiveCaption) << "the dialog's caption";
        EXPECT_EQ(shot.at(dx + 1, dy + dh / 2), 0xFFFFFFu) << "the dialog's raised frame";
        EXPECT_EQ(shot.at(dx + dw / 2, dy + dh - kFrame - 1), 0xC0C0C0u) << "the dialog's face";
        if (byMouse) {
            Xdotool({"mousemove", std::to_string(dx + dw - kFrame - 2 - 8), std::to_string(dy + kFrame + 9)});
            Xdotool({"click", "1"});
        } else {
            Key("Escape");
        }
        ASSERT_TRUE(WaitForLine("No dialog open")) << Lines();
        shot = Settled(303, 222, 320, 240, note);
        ExpectBars(shot, 303, 222, 320, 240, "after the dialog", note);
    }

    // Display-mode changes through the driver's path: 800x600x16, then 640x480x32; the host
    // window follows the screen's size and the video keeps to its window.
    Key("m");
    ASSERT_TRUE(WaitForLine("Screen 800x600x16, video at 303,222 320x240")) << Lines();
    shot = Settled(303, 222, 320, 240, note);
    ASSERT_EQ(shot.width, 800);
    ASSERT_EQ(shot.height, 600);
    ExpectBars(shot, 303, 222, 320, 240, "at 800x600x16", note);
    EXPECT_LE(Distance(shot.at(463 + kFrame + 40, 342 + kFrame + kCaption + 20), kNoteFace), 8);
    EXPECT_EQ(shot.at(150, 200), kDesktop);

    Key("n");  // the covering window goes
    Key("m");
    ASSERT_TRUE(WaitForLine("Screen 640x480x32, video at 303,222 320x240")) << Lines();
    shot = Settled(303, 222, 320, 240);
    ASSERT_EQ(shot.width, 640);
    ASSERT_EQ(shot.height, 480);
    ExpectBars(shot, 303, 222, 320, 240, "at 640x480x32, uncovered");

    // q ends it cleanly.
    Key("q");
    int status = 0;
    ASSERT_TRUE(Reap(vidcap_, &status, std::chrono::seconds(20)));
    vidcap_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
