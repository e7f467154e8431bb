// vidcap desktop: the simulated screen live in a window of the host's display. The video
// window shows the external-out channel's overlay; dragging it by its caption moves it,
// and the overlay follows as a capture application makes it follow: a window watch on
// the video window tells of the move, and the new client area goes to the driver
// (DVM_DST_RECT) with DVM_UPDATE. Keys: m changes the display mode (the driver notices
// in DVM_UPDATE, as after the display settings), n puts a window over part of the video,
// s f c open the Video Source, Format and Controls dialogs on the desktop, the arrows
// move the video window, q or Esc ends.
#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "frontends/frontends.h"
#include "driver.h"
#include "machine_setup.h"
#include "platform/desktop.h"
#include "display/display_control.h"
#include "platform/frontend.h"
#include "video_window.h"
#include "win/dciman.h"

namespace vidcap {
namespace {

// The modes the m key goes through, as the display settings offer them.
constexpr platform::DisplayMode kModes[] = {{1024, 768, 16}, {800, 600, 16}, {640, 480, 32}, {800, 600, 8}};

// What the window procedures and watches tell the loop (all on the loop's thread).
struct Events {
    bool moved = false;   // a window moved: the overlay follows, the windows are painted again
    bool quit = false;    // the video window's close box
    bool closeNote = false;
};
Events gEvents;
HWND gVideoWindow = nullptr;

LRESULT CALLBACK DesktopWindowProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_CLOSE) {
        if (hWnd == gVideoWindow) gEvents.quit = true;
        else gEvents.closeNote = true;
        return 0;
    }
    return DefWindowProcW(hWnd, msg, wParam, lParam);
}

void CALLBACK WatchMoves(HWINWATCH, HWND, DWORD code, LPARAM) {
    if (code == WINWATCHNOTIFY_CHANGED) gEvents.moved = true;
}

// The window over the video: a note with a pale face, painted by its owner through GDI.
class NoteWindow {
public:
    NoteWindow(int x, int y) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DesktopWindowProc;
        wc.lpszClassName = u"VidcapNote";
        RegisterClassW(&wc);
        handle_ = CreateWindowExW(0, u"VidcapNote", u"Notes", WS_VISIBLE | WS_CAPTION | WS_SYSMENU, x, y, 200, 130,
                                  nullptr, nullptr, nullptr, nullptr);
        if (!handle_) throw Failure("cannot create the note window");
        watch_ = WinWatchOpen(handle_);
        WinWatchNotify(watch_, WatchMoves, 0);
        Paint();
    }
    ~NoteWindow() {
        WinWatchClose(watch_);
        DestroyWindow(handle_);
    }
    void Paint() const {
        RECT r{};
        GetClientRect(handle_, &r);
        HDC dc = GetDC(handle_);
        HBRUSH brush = CreateSolidBrush(RGB(255, 255, 192));
        HGDIOBJ old = SelectObject(dc, brush);
        PatBlt(dc, 0, 0, r.right, r.bottom, PATCOPY);
        SelectObject(dc, old);
        DeleteObject(brush);
        ReleaseDC(handle_, dc);
    }

private:
    HWND handle_ = nullptr;
    HWINWATCH watch_ = nullptr;
};

// A driver dialog opened from the desktop, on its own thread (its modal loop waits for
// the person while the desktop keeps running).
class DialogRun {
public:
    DialogRun(std::shared_ptr<platform::DialogFrontEnd> frontEnd, DWORD channel, const Channel* shared)
        : thread_([this, frontEnd, channel, shared] {
              platform::SetThreadDialogFrontEnd(frontEnd);
              try {
                  std::optional<Channel> own;
                  if (shared == nullptr) own.emplace(Channel::Open(channel));
                  const Channel& ch = shared != nullptr ? *shared : *own;
                  if (DWORD error = static_cast<DWORD>(ch.Send(DVM_DIALOG, 0, 0)))
                      std::cerr << "vidcap: the driver could not show its dialog: " << DriverErrorName(error) << "\n";
              } catch (const std::exception& e) {
                  std::cerr << "vidcap: " << e.what() << "\n";
              }
              platform::SetThreadDialogFrontEnd(nullptr);
              done_ = true;
          }) {}
    ~DialogRun() { thread_.join(); }
    bool done() const { return done_; }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace

int CommandDesktop(const ParsedArgs& args) {
    const InterruptWatch interrupts;  // Ctrl-C or SIGTERM ends the desktop: its dialogs are cancelled first
    int x = 100, y = 100;
    if (auto at = args.Get("at")) {
        const auto comma = at->find(',');
        const auto px = comma == std::string::npos ? std::nullopt : ParseSigned(at->substr(0, comma));
        const auto py = comma == std::string::npos ? std::nullopt : ParseSigned(at->substr(comma + 1));
        if (!px || !py || *px < -16384 || *px > 16384 || *py < -16384 || *py > 16384)
            throw UsageError("--at " + *at + ": expected X,Y, such as 100,80");
        x = static_cast<int>(*px);
        y = static_cast<int>(*py);
    }
    std::pair<uint32_t, uint32_t> size{320, 240};
    if (auto text = args.Get("size")) {
        auto parsed = ParseSize(*text);
        if (!parsed || parsed->first == 0 || parsed->second == 0 || parsed->first > 16384 || parsed->second > 16384)
            throw UsageError("--size " + *text + ": expected WIDTHxHEIGHT, such as 320x240");
        size = *parsed;
    }
    const uint64_t fps = args.GetUnsigned("fps", 1, 120).value_or(30);

    std::string error;
    const frontends::Library* library = frontends::Load(&error);
    if (library == nullptr) throw Failure(error);
    std::unique_ptr<frontends::Desktop> live = library->openDesktop("vidcap desktop", &error);
    if (!live) throw Failure(error);
    if (args.Has("display")) {
        const hw::HardwareDescription wanted = ApplyHardwareOptions({}, args);
        if (!platform::SetDisplayMode(wanted.displayWidth, wanted.displayHeight, wanted.displayDepth))
            throw Failure("the display cannot show " + *args.Get("display") + " in " +
                          std::to_string(platform::FrameBufferSize()) + " bytes of video memory");
    }

    Channel out = Channel::Open(VIDEO_EXTERNALOUT);
    VideoWindow video(out, x, y, static_cast<int>(size.first), static_cast<int>(size.second), DesktopWindowProc);
    gVideoWindow = video.handle();
    HWINWATCH watch = WinWatchOpen(video.handle());
    WinWatchNotify(watch, WatchMoves, 0);
    struct CloseWatch {
        HWINWATCH watch;
        ~CloseWatch() { WinWatchClose(watch); }
    } closeWatch{watch};
    video.Start();

    std::optional<NoteWindow> note;
    std::vector<std::unique_ptr<DialogRun>> dialogs;
    size_t boxesSeen = platform::MessageBoxLog().size();
    size_t modeIndex = 0;
    for (size_t i = 0; i < std::size(kModes); ++i)
        if (kModes[i] == platform::CurrentDisplayMode()) modeIndex = i;

    // Paints every window again: the overlay follows its window, then the note's face.
    auto repaint = [&] {
        video.Follow();
        if (note) note->Paint();
        const auto boxes = platform::MessageBoxLog();
        for (size_t i = boxesSeen; i < boxes.size(); ++i)
            std::cerr << "vidcap: the driver says: " << platform::ToUtf8(boxes[i].text) << "\n";
        boxesSeen = boxes.size();
    };
    auto report = [&] {
        const RECT r = video.ClientOnScreen();
        const platform::DisplayMode mode = platform::CurrentDisplayMode();
        std::cout << "Screen " << mode.width << "x" << mode.height << "x" << mode.depth << ", video at " << r.left
                  << "," << r.top << " " << (r.right - r.left) << "x" << (r.bottom - r.top) << "\n"
                  << std::flush;
    };

    std::cerr << "The desktop is in the window \"vidcap desktop\": drag the video window by its caption; keys: m display "
                 "mode, n a window over the video, s f c the Video Source, Format and Controls dialogs, arrows move "
                 "the video window, q quits\n";
    report();
    const auto period = std::chrono::microseconds(1000000 / fps);
    auto nextFrame = std::chrono::steady_clock::now();
    bool quitting = false;
    size_t dialogsShown = 0;
    const auto openDialog = [&](DWORD channel, const Channel* shared) {
        for (auto& d : dialogs)
            if (!d->done()) return;  // one dialog at a time, as the driver's board allows
        dialogs.push_back(std::make_unique<DialogRun>(live->dialogs(), channel, shared));
    };
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const int wait = now >= nextFrame ? 0
                                          : static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 nextFrame - now)
                                                                 .count()) +
                                                1;
        for (const frontends::HostKey& key : live->Handle(wait)) {
            if (key.control) continue;
            switch (key.keysym) {
                case 'q':
                case 0xFF1B: quitting = true; break;  // Esc
                case 'm': {
                    modeIndex = (modeIndex + 1) % std::size(kModes);
                    const platform::DisplayMode& mode = kModes[modeIndex];
                    if (!platform::SetDisplayMode(mode.width, mode.height, mode.depth))
                        std::cerr << "vidcap: the display cannot show " << mode.width << "x" << mode.height << "x"
                                  << mode.depth << "\n";
                    gEvents.moved = true;  // the mode change cleared the screen: everything is painted again
                    break;
                }
                case 'n':
                    if (note) {
                        note.reset();
                    } else {
                        const RECT r = video.ClientOnScreen();
                        note.emplace(static_cast<int>(r.left + (r.right - r.left) / 2),
                                     static_cast<int>(r.top + (r.bottom - r.top) / 2));
                    }
                    gEvents.moved = true;
                    break;
                case 's': openDialog(VIDEO_EXTERNALIN, nullptr); break;
                case 'f': openDialog(VIDEO_IN, nullptr); break;
                case 'c': openDialog(VIDEO_EXTERNALOUT, &out); break;
                case 0xFF51:
                case 0xFF52:
                case 0xFF53:
                case 0xFF54: {  // the arrows
                    RECT r{};
                    GetWindowRect(video.handle(), &r);
                    const int dx = key.keysym == 0xFF51 ? -8 : key.keysym == 0xFF53 ? 8 : 0;
                    const int dy = key.keysym == 0xFF52 ? -8 : key.keysym == 0xFF54 ? 8 : 0;
                    MoveWindow(video.handle(), r.left + dx, r.top + dy, r.right - r.left, r.bottom - r.top, TRUE);
                    break;
                }
                default: break;
            }
        }
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        if (gEvents.closeNote) {
            gEvents.closeNote = false;
            note.reset();
            gEvents.moved = true;
        }
        // Dialogs opening and closing are reported, with the place of the top one.
        if (const auto shown = live->Dialogs(); shown.size() != dialogsShown) {
            dialogsShown = shown.size();
            if (shown.empty()) {
                std::cout << "No dialog open\n" << std::flush;
            } else {
                const frontends::DesktopDialog& top = shown.back();
                std::cout << "Dialog at " << top.at.x << "," << top.at.y << " " << top.width << "x" << top.height
                          << "\n"
                          << std::flush;
            }
        }
        if (gEvents.moved) {
            gEvents.moved = false;
            repaint();
            report();
        }
        if (live->closed() || gEvents.quit || Interrupted()) quitting = true;
        if (quitting) {
            // Open dialogs are cancelled first; the channels close after them.
            live->CancelDialogs();
            bool running = false;
            for (auto& d : dialogs) running = running || !d->done();
            if (!running) break;
        }
        if (std::chrono::steady_clock::now() >= nextFrame) {
            live->Refresh();
            nextFrame += period;
            if (nextFrame < std::chrono::steady_clock::now()) nextFrame = std::chrono::steady_clock::now() + period;
        }
    }
    dialogs.clear();
    note.reset();
    return kExitSuccess;
}

}  // namespace vidcap
