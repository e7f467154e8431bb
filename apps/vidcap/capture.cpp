// grab, stream and demo: capture on channel 4 (in).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <numeric>

#include "avi_writer.h"
#include "commands.h"
#include "driver.h"
#include "formats.h"
#include "palette_file.h"
#include "png_writer.h"
#include "settings.h"
#include "zelcap/zelcap_control.h"

namespace vidcap {

namespace {

volatile std::sig_atomic_t gInterrupted = 0;

void OnInterrupt(int) { gInterrupted = 1; }

// What a capture needs: the open channel and the format it delivers.
struct Capture {
    explicit Capture(Channel channel) : in(std::move(channel)) {}
    Channel in;
    BITMAPINFOHEADER header{};  // biSizeImage is the frame size
    uint32_t code = 0;
    std::vector<pixfmt::Rgb> palette;  // 8-bit: the palette in force
    uint32_t width() const { return static_cast<uint32_t>(header.biWidth); }
    uint32_t height() const { return static_cast<uint32_t>(header.biHeight); }
};

void CheckCaptureSize(uint32_t width, uint32_t height, const hw::HardwareDescription& hardware) {
    if (hardware.frameBufferSize < kLargeFrameBuffer && width > 160)
        throw Failure(std::to_string(width) + "x" + std::to_string(height) + ": this capture unit's frame buffer (" +
                      std::to_string(hardware.frameBufferSize / 1024) +
                      " KiB) allows capture widths up to 160 (160x120)");
}

// Opens channel 4 and brings it to the format asked for. The board lives as long as the
// process holds a channel, so the size, format and palette given here last for this
// capture only.
Capture PrepareCapture(const CaptureOptions& options) {
    const hw::HardwareDescription hardware = MachineHardware();
    Capture capture(Channel::Open(VIDEO_IN));
    BITMAPINFOHEADER current = GetFormat(capture.in);
    std::optional<uint32_t> code = CodeForHeader(current, hardware.chip);

    if (options.size || options.format) {
        const uint32_t wanted = options.format ? FormatCodeForName(*options.format, hardware.chip)
                                               : code.value_or(hardware.chip < kNewerChipFamily ? 1 : 6);
        const uint32_t width = options.size ? options.size->first : static_cast<uint32_t>(current.biWidth);
        const uint32_t height = options.size ? options.size->second : static_cast<uint32_t>(current.biHeight);
        CheckCaptureSize(width, height, hardware);
        const DWORD error = ApplyCaptureFormat(capture.in, width, height, wanted);
        if (error != DV_ERR_OK)
            throw Failure("the capture hardware refused " + std::to_string(width) + "x" + std::to_string(height) +
                          " " + FormatLabel(wanted) + " (" + DriverErrorName(error) + "); it captures sizes up to " +
                          std::to_string(ZELCAP_MAX_WIDTH) + "x" + std::to_string(ZELCAP_MAX_HEIGHT));
        current = GetFormat(capture.in);
        code = CodeForHeader(current, hardware.chip);
    }
    if (!code)
        throw Failure("the capture driver's current format (" + DescribeHeader(current) +
                      ") is none that vidcap reads; choose one with 'vidcap format'");
    capture.code = *code;
    capture.header = current;
    capture.header.biSizeImage = pixfmt::ImageSize(capture.code, capture.width(), capture.height());
    if (capture.width() == 0 || capture.height() == 0 || capture.header.biSizeImage == 0)
        throw Failure("the capture driver's current format has no size (" + DescribeHeader(current) + ")");

    if (options.palette && capture.code != pixfmt::kFormatPal8)
        throw UsageError("--palette is for the pal8 format (this capture is " + FormatLabel(capture.code) + ")");
    if (capture.code == pixfmt::kFormatPal8) {
        std::vector<pixfmt::Rgb> colours = options.palette ? ReadPaletteFile(*options.palette) : StoredPalette();
        if (!colours.empty()) {
            const DWORD error = SetPalette(capture.in, colours);
            if (error != DV_ERR_OK) throw Failure("the capture driver refused the palette: " + DriverErrorName(error));
        }
        capture.palette = GetPalette(capture.in);
    }
    return capture;
}

std::string Megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

// The frames the driver returns through its callback, handed to the main thread.
struct FrameQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<VIDEOHDR*> headers;
};

void CALLBACK OnStreamEvent(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    if (message != MM_DRVM_DATA || param1 == 0) return;
    auto* queue = reinterpret_cast<FrameQueue*>(instance);
    {
        std::lock_guard lock(queue->mutex);
        queue->headers.push_back(reinterpret_cast<VIDEOHDR*>(param1));
    }
    queue->ready.notify_one();
}

uint64_t RiffLimitFromEnvironment() {
    // Lets tests reach the OpenDML extension without writing a gigabyte.
    const char* text = std::getenv("VIDCAP_AVI_RIFF_LIMIT");
    if (!text || !*text) return AviWriter::kDefaultRiffLimit;
    auto value = ParseUnsigned(text);
    if (!value || *value == 0) throw UsageError("VIDCAP_AVI_RIFF_LIMIT must be a number of bytes");
    return *value;
}

std::string WriteFailureText(const AviWriteError& e) {
    if (e.error() == ENOSPC) return std::string("the disk is full: ") + e.what();
    if (e.error() == EFBIG) return std::string("the file cannot grow any more: ") + e.what();
    return e.what();
}

}  // namespace

bool Interrupted() { return gInterrupted != 0; }

void InstallInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the process at once
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

CaptureOptions ReadCaptureOptions(const ParsedArgs& args) {
    CaptureOptions options;
    if (auto size = args.Get("size")) {
        options.size = ParseSize(*size);
        if (!options.size) throw UsageError("--size " + *size + ": expected WIDTHxHEIGHT, such as 320x240");
    }
    options.format = args.Get("format");
    if (auto palette = args.Get("palette")) options.palette = *palette;
    return options;
}

int RunGrab(const std::filesystem::path& output, const CaptureOptions& options) {
    Capture capture = PrepareCapture(options);
    const uint32_t frameSize = capture.header.biSizeImage;
    std::vector<uint8_t> data(frameSize);
    VIDEOHDR header{};
    header.lpData = data.data();
    header.dwBufferLength = frameSize;
    const DWORD error = static_cast<DWORD>(capture.in.Send(DVM_FRAME, reinterpret_cast<LPARAM>(&header), sizeof header));
    if (error != DV_ERR_OK) throw Failure("the capture driver could not capture a frame: " + DriverErrorName(error));
    if (header.dwBytesUsed < frameSize)
        throw Failure("the capture driver delivered " + std::to_string(header.dwBytesUsed) + " of " +
                      std::to_string(frameSize) + " bytes of the frame");
    std::vector<pixfmt::Rgb> rgb;
    if (!pixfmt::DecodeToRgb(capture.code, capture.width(), capture.height(), data.data(), header.dwBytesUsed,
                             capture.palette.data(), capture.palette.size(), rgb))
        throw Failure("cannot convert the " + FormatLabel(capture.code) + " frame to RGB");
    capture.in.Close();
    WritePng(output, capture.width(), capture.height(), rgb);
    std::cout << "Wrote " << output.string() << ": one " << capture.width() << "x" << capture.height() << " "
              << FormatLabel(capture.code) << " frame as PNG\n";
    return kExitSuccess;
}

int RunStream(const StreamOptions& options) {
    const uint64_t riffLimit = RiffLimitFromEnvironment();
    Capture capture = PrepareCapture(options.capture);
    const uint32_t frameSize = capture.header.biSizeImage;

    // The frame interval: asked for, or the video standard's rate (interval 0).
    uint32_t requestInterval = 0, interval = 0, rate = 0, scale = 1;
    if (options.rate) {
        interval = static_cast<uint32_t>(std::lround(1e6 / *options.rate));
        interval = std::clamp<uint32_t>(interval, ZELCAP_MIN_FRAME_INTERVAL, ZELCAP_MAX_FRAME_INTERVAL);
        requestInterval = interval;
        const uint32_t divisor = std::gcd<uint32_t, uint32_t>(1000000, interval);
        rate = 1000000 / divisor;
        scale = interval / divisor;
    } else {
        TempFile file("vidcap-settings");
        const DWORD error = SaveSettingsFile(capture.in, file.path());
        if (error != DV_ERR_OK) throw Failure("the capture driver cannot save its settings: " + DriverErrorName(error));
        const SettingsImage board = ReadSettingsImage(file.path());
        if (board.standard == pixfmt::kStandardNtsc) {
            interval = ZELCAP_NTSC_FRAME_INTERVAL;
            rate = 30000;
            scale = 1001;
        } else {
            interval = ZELCAP_PAL_FRAME_INTERVAL;
            rate = 25;
            scale = 1;
        }
    }
    uint64_t target = UINT64_MAX;
    if (options.frames) target = *options.frames;
    if (options.seconds)
        target = std::max<uint64_t>(1, static_cast<uint64_t>(std::llround(*options.seconds * 1e6 / interval)));

    AviVideoFormat format;
    format.header = capture.header;
    for (const auto& c : capture.palette) format.palette.push_back({c.b, c.g, c.r, 0});
    // Readers take 16-bit BI_RGB for 5-5-5, so 5-6-5 frames are described by their masks;
    // yuvp's byte order is the one commonly known as YVYU.
    if (capture.code == pixfmt::kFormatRgb565) {
        format.header.biCompression = BI_BITFIELDS;
        format.masks = {0xF800, 0x07E0, 0x001F};
    } else if (capture.code == pixfmt::kFormatYvyu) {
        format.header.biCompression = mmioFOURCC('Y', 'V', 'Y', 'U');
    }
    format.microSecPerFrame = interval;
    format.rate = rate;
    format.scale = scale;
    std::optional<AviWriter> writer;
    try {
        writer.emplace(options.output, format, riffLimit);
    } catch (const AviWriteError& e) {
        throw Failure(WriteFailureText(e));
    }

    FrameQueue queue;
    std::vector<std::vector<uint8_t>> buffers(options.buffers, std::vector<uint8_t>(frameSize));
    std::vector<VIDEOHDR> headers(options.buffers);
    for (size_t i = 0; i < headers.size(); ++i) {
        headers[i] = VIDEOHDR{};
        headers[i].lpData = buffers[i].data();
        headers[i].dwBufferLength = frameSize;
    }

    VIDEO_STREAM_INIT_PARMS init{};
    init.dwMicroSecPerFrame = requestInterval;
    init.dwCallback = reinterpret_cast<DWORD_PTR>(&OnStreamEvent);
    init.dwCallbackInst = reinterpret_cast<DWORD_PTR>(&queue);
    init.dwFlags = CALLBACK_FUNCTION;
    init.hVideo = reinterpret_cast<DWORD_PTR>(capture.in.handle());
    // A stream that cannot start leaves no file behind.
    auto abandon = [&](const std::string& message) {
        writer.reset();
        std::error_code ec;
        if (std::filesystem::is_regular_file(options.output, ec)) std::filesystem::remove(options.output, ec);
        return Failure(message);
    };
    DWORD error = static_cast<DWORD>(capture.in.Send(DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&init), sizeof init));
    if (error != DV_ERR_OK) throw abandon("the capture driver cannot start a stream: " + DriverErrorName(error));

    auto addBuffer = [&](VIDEOHDR& h) {
        h.dwFlags = 0;  // the driver only ever adds flags
        h.dwBytesUsed = 0;
        const DWORD e = static_cast<DWORD>(capture.in.Send(DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(&h), sizeof h));
        if (e != DV_ERR_OK) throw Failure("the capture driver refused a buffer: " + DriverErrorName(e));
    };
    auto takeSkipped = [&]() -> uint64_t {
        DWORD streamError = 0, skipped = 0;
        capture.in.Send(DVM_STREAM_GETERROR, reinterpret_cast<LPARAM>(&streamError), reinterpret_cast<LPARAM>(&skipped));
        return skipped;
    };
    // Whatever happens below, the stream ends before the buffers go.
    struct StreamEnd {
        const Channel& in;
        bool done = false;
        void End() {
            if (done) return;
            done = true;
            in.Send(DVM_STREAM_STOP);
            in.Send(DVM_STREAM_RESET);
            in.Send(DVM_STREAM_FINI);
        }
        ~StreamEnd() { End(); }
    } streamEnd{capture.in};

    try {
        for (auto& h : headers) addBuffer(h);
    } catch (const Failure& e) {
        streamEnd.End();
        throw abandon(e.what());
    }
    error = static_cast<DWORD>(capture.in.Send(DVM_STREAM_START));
    if (error != DV_ERR_OK) {
        streamEnd.End();
        throw abandon("the capture driver cannot start the stream: " + DriverErrorName(error));
    }

    const bool progress = isatty(STDERR_FILENO) != 0;
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto lastFrameAt = started, lastProgress = started;
    const auto stallLimit = std::chrono::microseconds(std::max<uint64_t>(5000000, uint64_t(interval) * 20));
    uint64_t dropped = 0;
    uint32_t firstTime = 0, lastTime = 0;
    std::optional<AviWriteError> writeFailure;
    bool stalled = false;
    std::string bufferFailure;
    bool skipsFinal = false;
    std::vector<uint8_t> padded;

    auto showProgress = [&](bool final) {
        if (!progress) return;
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        const uint64_t written = writer->frames();
        // Built piece by piece: a temporary string here trips a false -Wrestrict at -O3.
        std::string of;
        if (target != UINT64_MAX) {
            of = "/";
            of += std::to_string(target);
        }
        char line[160];
        std::snprintf(line, sizeof line, "\rframes %llu%s  %.2f fps  dropped %llu  %s   ",
                      static_cast<unsigned long long>(written), of.c_str(),
                      elapsed > 0 ? written / elapsed : 0.0, static_cast<unsigned long long>(dropped),
                      Megabytes(writer->bytes()).c_str());
        std::fputs(line, stderr);
        if (final) std::fputs("\n", stderr);
        std::fflush(stderr);
    };

    bool stopping = false;
    while (!stopping) {
        std::deque<VIDEOHDR*> arrived;
        {
            std::unique_lock lock(queue.mutex);
            queue.ready.wait_for(lock, std::chrono::milliseconds(100), [&] { return !queue.headers.empty(); });
            arrived.swap(queue.headers);
        }
        for (VIDEOHDR* h : arrived) {
            if (!(h->dwFlags & VHDR_KEYFRAME) || stopping) continue;  // returned without a frame
            lastFrameAt = Clock::now();
            // The skips after the last frame wanted are none of the capture's.
            if (writer->frames() + 1 >= target) {
                dropped += takeSkipped();
                skipsFinal = true;
            }
            const void* frame = h->lpData;
            if (h->dwBytesUsed < frameSize) {
                padded.assign(h->lpData, h->lpData + h->dwBytesUsed);
                padded.resize(frameSize, 0);
                frame = padded.data();
            }
            try {
                writer->WriteFrame(frame, frameSize);
            } catch (const AviWriteError& e) {
                writeFailure = e;
                stopping = true;
                continue;
            }
            if (writer->frames() == 1) firstTime = h->dwTimeCaptured;
            lastTime = h->dwTimeCaptured;
            if (writer->frames() >= target) {
                stopping = true;
                continue;
            }
            try {
                addBuffer(*h);
            } catch (const Failure& e) {
                bufferFailure = e.what();
                stopping = true;
            }
        }
        if (Interrupted()) stopping = true;
        const auto now = Clock::now();
        if (!stopping && now - lastFrameAt > stallLimit) {
            stalled = true;
            stopping = true;
        }
        if (stopping || now - lastProgress >= std::chrono::milliseconds(250)) {
            // Frames the hardware produced while no buffer waited, counted before the stop.
            if (!skipsFinal) dropped += takeSkipped();
            lastProgress = now;
            showProgress(false);
        }
    }
    streamEnd.End();
    const double wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    capture.in.Close();
    showProgress(true);

    std::optional<AviWriteError> closeFailure;
    try {
        writer->Close();
    } catch (const AviWriteError& e) {
        closeFailure = e;
    }
    const uint64_t frames = writer->frames();
    const double seconds = frames * double(scale) / rate;
    double reached = 0;
    if (frames >= 2 && lastTime > firstTime) reached = (frames - 1) * 1000.0 / (lastTime - firstTime);
    else if (wallSeconds > 0) reached = frames / wallSeconds;

    if (closeFailure)
        throw Failure(WriteFailureText(*closeFailure) + "; " + options.output.string() + " is not a valid AVI file");

    char summary[512];
    std::snprintf(summary, sizeof summary,
                  "Wrote %s: %llu frames of %ux%u %s, %.2f s at %.2f fps (%s, %u RIFF part%s)\n"
                  "Frame rate reached: %.2f fps; frames dropped: %llu\n",
                  options.output.c_str(), static_cast<unsigned long long>(frames), capture.width(), capture.height(),
                  FormatLabel(capture.code).c_str(), seconds, double(rate) / scale, Megabytes(writer->bytes()).c_str(),
                  writer->riffCount(), writer->riffCount() == 1 ? "" : "s", reached,
                  static_cast<unsigned long long>(dropped));
    std::cout << summary << std::flush;

    if (writeFailure) {
        std::string text = WriteFailureText(*writeFailure) + "; the capture stopped after " + std::to_string(frames) +
                           " frames, which " + options.output.string() + " holds";
        if (writer->framesGivenUp() > 0)
            text += " (" + std::to_string(writer->framesGivenUp()) + " more gave way to the index)";
        throw Failure(text);
    }
    if (!bufferFailure.empty())
        throw Failure(bufferFailure + "; " + options.output.string() + " holds the " + std::to_string(frames) +
                      " frames captured");
    if (stalled) throw Failure("the capture device stopped delivering frames; " + options.output.string() +
                               " holds the " + std::to_string(frames) + " frames captured");
    if (Interrupted() && target != UINT64_MAX && frames < target)
        throw Failure("interrupted; " + options.output.string() + " holds the " + std::to_string(frames) +
                          " frames captured",
                      kExitInterrupted);
    return kExitSuccess;
}

int CommandGrab(const ParsedArgs& args) {
    auto output = args.Get("output");
    if (!output) throw UsageError("grab needs -o FILE.png");
    if (!args.operands().empty()) throw UsageError("grab takes no operand '" + args.operands().front() + "'");
    return RunGrab(*output, ReadCaptureOptions(args));
}

int CommandStream(const ParsedArgs& args) {
    StreamOptions options;
    auto output = args.Get("output");
    if (!output) throw UsageError("stream needs -o FILE.avi");
    if (!args.operands().empty()) throw UsageError("stream takes no operand '" + args.operands().front() + "'");
    options.output = *output;
    options.capture = ReadCaptureOptions(args);
    options.frames = args.GetUnsigned("frames", 1, UINT32_MAX);
    options.seconds = args.GetNumber("seconds", 0, 86400.0 * 365);
    if (options.frames && options.seconds) throw UsageError("give either -n FRAMES or --seconds S, not both");
    options.buffers = static_cast<uint32_t>(args.GetUnsigned("buffers", 1, 64).value_or(4));
    options.rate = args.GetNumber("rate", 0.1 - 1e-9, 1000);
    return RunStream(options);
}

int CommandDemo(const ParsedArgs& args) {
    if (!args.operands().empty()) throw UsageError("demo takes no operand '" + args.operands().front() + "'");
    const std::filesystem::path dir = args.Get("output-dir").value_or(".");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw Failure(dir.string() + ": cannot create the directory: " + ec.message());
    StreamOptions stream;
    stream.output = dir / "capture.avi";
    stream.seconds = 3;
    stream.capture = ReadCaptureOptions(args);
    int status = RunStream(stream);
    if (status != kExitSuccess) return status;
    status = RunGrab(dir / "frame.png", stream.capture);
    if (status != kExitSuccess) return status;
    std::cout << "\nThe capture is in " << std::filesystem::absolute(dir).lexically_normal().string()
              << ":\n  capture.avi  3 seconds of video\n  frame.png    one frame\n";
    return kExitSuccess;
}

}  // namespace vidcap
