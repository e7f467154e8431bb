// grab, stream and demo: capture on channel 4 (in).
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <iostream>
#include <mutex>
#include <numeric>
#include <thread>

#include "avi_writer.h"
#include "commands.h"
#include "json.h"
#include "driver.h"
#include "formats.h"
#include "palette_file.h"
#include "png_writer.h"
#include "settings.h"
#include "zelcap/zelcap_control.h"

namespace vidcap {

namespace {

volatile std::sig_atomic_t gInterrupted = 0;
volatile std::sig_atomic_t gWatched = 0;  // InterruptWatch objects alive

// Where a stream or a dialog watches for it, SIGINT/SIGTERM asks it to stop; anywhere
// else the signal ends the process at once, as if no handler were installed (the first
// SIGTERM used to be swallowed by a command that never looked).
void OnInterrupt(int signal) {
    if (gWatched == 0) {
        // SA_RESETHAND has put the default action back; the signal, blocked while this
        // handler runs, ends the process as it returns.
        raise(signal);
        return;
    }
    gInterrupted = 1;
}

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

// Source and picture controls for this capture only. The driver takes them from the
// user's values when it builds its board, so they are stored for the open and the values
// before them put back at once (also when the open fails).
class OneCaptureSettings {
public:
    OneCaptureSettings(const std::vector<std::string>& assignments, const hw::HardwareDescription& hardware) {
        std::vector<std::pair<const SettingSpec*, int32_t>> changes;
        for (const auto& word : assignments) changes.push_back(ParseSetting(word, hardware));
        RegistryKey key;
        const bool exists = key.Open(HKEY_CURRENT_USER, kUserSettingsKey);
        for (const auto& [spec, value] : changes) {
            saved_.push_back({spec, exists ? key.Dword(spec->valueName) : std::nullopt});
            StoreSetting(*spec, value);
        }
    }
    ~OneCaptureSettings() { Restore(); }
    OneCaptureSettings(const OneCaptureSettings&) = delete;
    OneCaptureSettings& operator=(const OneCaptureSettings&) = delete;
    void Restore() {
        if (saved_.empty()) return;
        const auto saved = std::move(saved_);
        saved_.clear();
        try {
            RegistryKey key;
            key.Create(HKEY_CURRENT_USER, kUserSettingsKey);
            // In reverse, so that a name given twice gets its first value back.
            for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
                if (it->second) key.SetDword(it->first->valueName, *it->second);
                else key.Delete(it->first->valueName);
            }
        } catch (const Failure&) {
            // The store refused what it took a moment ago; nothing better can be done here.
        }
    }

private:
    std::vector<std::pair<const SettingSpec*, std::optional<DWORD>>> saved_;
};

// Opens channel 4 and brings it to the format asked for. The board lives as long as the
// process holds a channel, so the size, format and palette given here last for this
// capture only.
Capture PrepareCapture(const CaptureOptions& options) {
    const hw::HardwareDescription hardware = MachineHardware();
    std::optional<OneCaptureSettings> once;
    if (!options.settings.empty()) once.emplace(options.settings, hardware);
    Capture capture(Channel::Open(VIDEO_IN));
    if (once) once->Restore();
    BITMAPINFOHEADER current = GetFormat(capture.in);
    std::optional<uint32_t> code = CodeForHeader(current, hardware.chip);

    if (options.size || options.format) {
        // A size alone keeps the board's format: the driver's own code when the header names none.
        const uint32_t wanted = options.format ? FormatCodeForName(*options.format, hardware.chip)
                                               : code ? *code : BoardSettings(capture.in).code;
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
    // Nothing the driver reports is taken on trust: a size the hardware cannot capture, or
    // a frame size that is not its width, height and depth, would give a file whose headers
    // and frames disagree.
    if (current.biWidth <= 0 || current.biHeight <= 0 || current.biWidth > ZELCAP_MAX_WIDTH ||
        current.biHeight > ZELCAP_MAX_HEIGHT)
        throw Failure("the capture driver's current format (" + DescribeHeader(current) +
                      ") has a size the hardware does not capture (1x1 to " + std::to_string(ZELCAP_MAX_WIDTH) + "x" +
                      std::to_string(ZELCAP_MAX_HEIGHT) + "); choose one with 'vidcap format'");
    capture.code = *code;
    capture.header = current;
    capture.header.biSizeImage = pixfmt::ImageSize(capture.code, capture.width(), capture.height());
    if (capture.header.biSizeImage == 0 || current.biBitCount != pixfmt::BitsPerPixel(capture.code) ||
        (current.biSizeImage != 0 && current.biSizeImage != capture.header.biSizeImage))
        throw Failure("the capture driver's current format does not add up (" + DescribeHeader(current) + ": " +
                      std::to_string(pixfmt::BitsPerPixel(capture.code)) + " bits and " +
                      std::to_string(capture.header.biSizeImage) + " bytes per frame expected)");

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

// What the driver tells through its callback, in its order, handed to the main thread:
// a returned buffer, or the number of frames skipped so far. The driver reports a skip
// before it returns the frame that came after it, so the order places each lost frame.
struct StreamEvent {
    VIDEOHDR* header = nullptr;  // MM_DRVM_DATA
    uint64_t skippedSoFar = 0;   // MM_DRVM_ERROR: frames skipped since the stream began
};

struct FrameQueue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<StreamEvent> events;
};

void CALLBACK OnStreamEvent(HDRVR, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    StreamEvent event;
    if (message == MM_DRVM_DATA && param1 != 0) event.header = reinterpret_cast<VIDEOHDR*>(param1);
    else if (message == MM_DRVM_ERROR) event.skippedSoFar = param1;  // nothing asks for the count, so it only grows
    else return;
    auto* queue = reinterpret_cast<FrameQueue*>(instance);
    {
        std::lock_guard lock(queue->mutex);
        queue->events.push_back(event);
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

InterruptWatch::InterruptWatch() { gWatched = gWatched + 1; }
InterruptWatch::~InterruptWatch() { gWatched = gWatched - 1; }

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
    if (auto settings = args.Get("set")) {
        std::string_view rest = *settings;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const std::string_view word = rest.substr(0, comma);
            if (!word.empty()) options.settings.emplace_back(word);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
        if (options.settings.empty()) throw UsageError("--set needs NAME=VALUE, such as brightness=140");
    }
    return options;
}

int RunGrab(const std::filesystem::path& output, const CaptureOptions& options) {
    Capture capture = PrepareCapture(options);
    const uint32_t frameSize = capture.header.biSizeImage;
    // Not cleared first: a frame shorter than the buffer is refused below, unread.
    const auto data = std::make_unique_for_overwrite<uint8_t[]>(frameSize);
    VIDEOHDR header{};
    header.lpData = data.get();
    header.dwBufferLength = frameSize;
    const DWORD error = static_cast<DWORD>(capture.in.Send(DVM_FRAME, reinterpret_cast<LPARAM>(&header), sizeof header));
    if (error != DV_ERR_OK) throw Failure("the capture driver could not capture a frame: " + DriverErrorName(error));
    if (header.dwBytesUsed > frameSize)
        throw Failure("the capture driver reported " + std::to_string(header.dwBytesUsed) +
                      " bytes for a frame of " + std::to_string(frameSize));
    if (header.dwBytesUsed < frameSize)
        throw Failure("the capture driver delivered " + std::to_string(header.dwBytesUsed) + " of " +
                      std::to_string(frameSize) + " bytes of the frame");
    // Converted a row at a time as the file is written.
    const pixfmt::RgbRowDecoder frame(capture.code, capture.width(), capture.height(), data.get(),
                                      header.dwBytesUsed, capture.palette.data(), capture.palette.size());
    if (!frame.Valid()) throw Failure("cannot convert the " + FormatLabel(capture.code) + " frame to RGB");
    capture.in.Close();
    WritePng(output, frame);
    std::cerr << "Wrote " << (output == "-" ? std::string("standard output") : output.string()) << ": one " << capture.width() << "x" << capture.height() << " "
              << FormatLabel(capture.code) << " frame as PNG\n";
    return kExitSuccess;
}

namespace {

// ---------------------------------------------------------------------------------
// Choosing the rate: the one asked for, or the video standard's.

struct StreamTiming {
    uint32_t requestInterval = 0;  // sent with the stream's start; 0: the standard's rate
    uint32_t interval = 0;         // microseconds between frames of the hardware
    Rate rate;                     // written into the file, exact
};

StreamTiming ChooseTiming(const Capture& capture, const std::optional<Rate>& asked) {
    StreamTiming timing;
    if (asked) {
        const uint64_t interval = (uint64_t(1000000) * asked->den + asked->num / 2) / asked->num;
        timing.interval = static_cast<uint32_t>(
            std::clamp<uint64_t>(interval, ZELCAP_MIN_FRAME_INTERVAL, ZELCAP_MAX_FRAME_INTERVAL));
        timing.requestInterval = timing.interval;
        timing.rate = *asked;
        return timing;
    }
    TempFile file("vidcap-settings");
    const DWORD error = SaveSettingsFile(capture.in, file.path());
    if (error != DV_ERR_OK) throw Failure("the capture driver cannot save its settings: " + DriverErrorName(error));
    if (ReadSettingsImage(file.path()).standard == pixfmt::kStandardNtsc) {
        timing.interval = ZELCAP_NTSC_FRAME_INTERVAL;
        timing.rate = {30000, 1001};
    } else {
        timing.interval = ZELCAP_PAL_FRAME_INTERVAL;
        timing.rate = {25, 1};
    }
    return timing;
}

// ---------------------------------------------------------------------------------
// Where the frames go: an AVI file or raw frames, each keeping the timeline.

class FrameSink {
public:
    virtual ~FrameSink() = default;
    // Both throw AviWriteError.
    virtual void Frame(const uint8_t* data, uint32_t size) = 0;
    virtual void Dropped() = 0;  // the place of a frame that was lost
    virtual void Close() = 0;
    virtual uint64_t frames() const = 0;  // places in the timeline written
    virtual uint64_t bytes() const = 0;
};

AviVideoFormat AviFormatFor(const Capture& capture, const StreamTiming& timing) {
    AviVideoFormat format;
    format.header = capture.header;
    for (const auto& c : capture.palette) format.palette.push_back({c.b, c.g, c.r, 0});
    // Readers take 16-bit BI_RGB for 5-5-5, so 5-6-5 frames are described by their masks;
    // yuvp's byte order is the one commonly known as YVYU, and yuvu's bytes are written
    // reordered as UYVY, which every reader knows.
    if (capture.code == pixfmt::kFormatRgb565) {
        format.header.biCompression = BI_BITFIELDS;
        format.masks = {0xF800, 0x07E0, 0x001F};
    } else if (capture.code == pixfmt::kFormatYvyu) {
        format.header.biCompression = mmioFOURCC('Y', 'V', 'Y', 'U');
    } else if (capture.code == pixfmt::kFormatVyuy) {
        format.header.biCompression = mmioFOURCC('U', 'Y', 'V', 'Y');
    }
    format.microSecPerFrame = timing.interval;
    format.rate = timing.rate.num;
    format.scale = timing.rate.den;
    return format;
}

class AviSink : public FrameSink {
public:
    AviSink(const std::filesystem::path& path, const Capture& capture, const StreamTiming& timing, uint64_t riffLimit)
        : writer_(path, AviFormatFor(capture, timing), riffLimit), reorder_(capture.code == pixfmt::kFormatVyuy) {}
    void Frame(const uint8_t* data, uint32_t size) override {
        if (reorder_) {
            // V Y0 U Y1 -> U Y0 V Y1: the same samples in UYVY order.
            scratch_.assign(data, data + size);
            for (size_t i = 0; i + 3 < scratch_.size(); i += 4) std::swap(scratch_[i], scratch_[i + 2]);
            data = scratch_.data();
        }
        writer_.WriteFrame(data, size);
    }
    void Dropped() override { writer_.WriteDropped(); }
    void Close() override { writer_.Close(); }
    uint64_t frames() const override { return writer_.frames(); }
    uint64_t bytes() const override { return writer_.bytes(); }
    AviWriter& writer() { return writer_; }

private:
    AviWriter writer_;
    bool reorder_;
    std::vector<uint8_t> scratch_;
};

// Frames one after another, each top-down with its rows packed (no padding), as readers
// of raw video take them; a lost frame repeats the one before, so that frame N still sits
// at N / rate. The driver's RGB and 8-bit frames are bottom-up with rows padded to 4 bytes,
// and yuvu's bytes are reordered as UYVY (the layouts are in RawVideoLayouts).
class RawSink : public FrameSink {
public:
    RawSink(const std::filesystem::path& path, const Capture& capture)
        : path_(path == "-" ? "standard output" : path),
          height_(capture.height()),
          stride_(pixfmt::RowStride(capture.code, capture.width())),
          row_(capture.width() * pixfmt::BitsPerPixel(capture.code) / 8),
          bottomUp_(pixfmt::IsBottomUp(capture.code)),
          reorder_(capture.code == pixfmt::kFormatVyuy) {
        if (path == "-") {
            fd_ = STDOUT_FILENO;
            return;
        }
        // Written beside the file and renamed over it once closed.
        out_ = std::make_unique<platform::OutputFile>(path);
        if (out_->fd() < 0) {
            const int error = out_->error();
            throw AviWriteError(path.string() + ": cannot create: " + std::strerror(error), error);
        }
        fd_ = out_->fd();
    }
    void Frame(const uint8_t* data, uint32_t size) override {
        last_.resize(size_t(row_) * height_);
        for (uint32_t y = 0; y < height_; ++y) {
            const size_t from = size_t(bottomUp_ ? height_ - 1 - y : y) * stride_;
            uint8_t* to = last_.data() + size_t(y) * row_;
            if (from + row_ <= size) std::memcpy(to, data + from, row_);
            else std::memset(to, 0, row_);
        }
        if (reorder_)  // V Y0 U Y1 -> U Y0 V Y1
            for (size_t i = 0; i + 3 < last_.size(); i += 4) std::swap(last_[i], last_[i + 2]);
        Write(last_);
    }
    void Dropped() override { Write(last_); }
    void Close() override {
        fd_ = -1;
        if (!out_) return;
        const int error = out_->Commit();
        if (error != 0) throw AviWriteError(path_.string() + ": cannot close: " + std::strerror(error), error);
    }
    uint64_t frames() const override { return frames_; }
    uint64_t bytes() const override { return bytes_; }

private:
    void Write(const std::vector<uint8_t>& frame) {
        size_t done = 0;
        while (done < frame.size()) {
            const ssize_t n = ::write(fd_, frame.data() + done, frame.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int error = n < 0 ? errno : ENOSPC;
                throw AviWriteError(path_.string() + ": cannot write: " + std::strerror(error), error);
            }
            done += static_cast<size_t>(n);
        }
        bytes_ += frame.size();
        ++frames_;
    }
    std::filesystem::path path_;
    uint32_t height_, stride_, row_;
    bool bottomUp_, reorder_;
    int fd_ = -1;
    std::unique_ptr<platform::OutputFile> out_;  // null for standard output
    std::vector<uint8_t> last_;
    uint64_t frames_ = 0, bytes_ = 0;
};

// ---------------------------------------------------------------------------------
// The writer: the sink is written on a thread of its own, through a bounded queue, so that
// a reader that pauses (a pipe holds less than one frame) never holds up the capture. The
// capture copies each frame into the queue and gives its buffer back to the driver at once;
// only a frame that finds the queue full is lost, and it keeps its place as a lost frame.

class WriteQueue {
public:
    WriteQueue(FrameSink& sink, size_t capacity) : sink_(sink), capacity_(std::max<size_t>(capacity, 1)) {
        thread_ = std::thread([this] { Run(); });
    }
    ~WriteQueue() { Finish(); }
    WriteQueue(const WriteQueue&) = delete;
    WriteQueue& operator=(const WriteQueue&) = delete;

    // A frame for the next place; false when the queue is full (nothing is queued then).
    bool Frame(const uint8_t* data, uint32_t size) {
        std::unique_lock lock(mutex_);
        if (frames_ >= capacity_) return false;
        std::vector<uint8_t> copy;
        if (!spare_.empty()) {
            copy = std::move(spare_.back());
            spare_.pop_back();
        }
        lock.unlock();
        copy.assign(data, data + size);  // copied outside the lock: the writer goes on meanwhile
        lock.lock();
        items_.push_back(Item{std::move(copy), true});
        ++frames_;
        ready_.notify_one();
        return true;
    }
    // The place of a lost frame. It holds no picture, so it is always taken.
    void Dropped() {
        std::lock_guard lock(mutex_);
        items_.push_back(Item{{}, false});
        ready_.notify_one();
    }
    // The first write error, once the writer has stopped on it.
    std::optional<AviWriteError> failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    // Places and bytes written so far (for the progress line).
    uint64_t written() const { return written_.load(std::memory_order_relaxed); }
    uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    // Writes what is queued and ends the writer.
    void Finish() {
        {
            std::lock_guard lock(mutex_);
            finishing_ = true;
        }
        ready_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

private:
    struct Item {
        std::vector<uint8_t> data;
        bool frame = false;
    };
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return !items_.empty() || finishing_; });
            if (items_.empty()) return;
            Item item = std::move(items_.front());
            items_.pop_front();
            if (failure_) {  // after a failed write the rest is only let go
                if (item.frame) --frames_;
                continue;
            }
            lock.unlock();
            std::optional<AviWriteError> error;
            try {
                if (item.frame) sink_.Frame(item.data.data(), static_cast<uint32_t>(item.data.size()));
                else sink_.Dropped();
            } catch (const AviWriteError& e) {
                error = e;
            }
            written_.store(sink_.frames(), std::memory_order_relaxed);
            bytes_.store(sink_.bytes(), std::memory_order_relaxed);
            lock.lock();
            if (error) failure_ = error;
            if (item.frame) {
                --frames_;
                spare_.push_back(std::move(item.data));
            }
        }
    }

    FrameSink& sink_;
    const size_t capacity_;  // frames waiting to be written, at most
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> items_;
    std::vector<std::vector<uint8_t>> spare_;  // written frames' memory, used again
    size_t frames_ = 0;                        // frames in items_ and being written
    bool finishing_ = false;
    std::optional<AviWriteError> failure_;
    std::atomic<uint64_t> written_{0}, bytes_{0};
    std::thread thread_;
};

// ---------------------------------------------------------------------------------
// The stream on the driver: initialised, given its buffers and started by the
// constructor; stopped, reset and finalised by End or the destructor, before the
// buffers go.

class StreamSession {
public:
    StreamSession(const Channel& in, uint32_t frameSize, uint32_t bufferCount, uint32_t requestInterval)
        : in_(in), buffers_(bufferCount, std::vector<uint8_t>(frameSize)), headers_(bufferCount) {
        for (size_t i = 0; i < headers_.size(); ++i) {
            headers_[i] = VIDEOHDR{};
            headers_[i].lpData = buffers_[i].data();
            headers_[i].dwBufferLength = frameSize;
        }
        VIDEO_STREAM_INIT_PARMS init{};
        init.dwMicroSecPerFrame = requestInterval;
        init.dwCallback = reinterpret_cast<DWORD_PTR>(&OnStreamEvent);
        init.dwCallbackInst = reinterpret_cast<DWORD_PTR>(&queue_);
        init.dwFlags = CALLBACK_FUNCTION;
        init.hVideo = reinterpret_cast<DWORD_PTR>(in.handle());
        DWORD error = static_cast<DWORD>(in.Send(DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&init), sizeof init));
        if (error != DV_ERR_OK) throw Failure("the capture driver cannot start a stream: " + DriverErrorName(error));
        initialised_ = true;
        try {
            for (auto& h : headers_) AddBuffer(h);
            error = static_cast<DWORD>(in.Send(DVM_STREAM_START));
            if (error != DV_ERR_OK)
                throw Failure("the capture driver cannot start the stream: " + DriverErrorName(error));
        } catch (...) {
            End();  // no destructor runs for an object that was never made
            throw;
        }
    }
    ~StreamSession() { End(); }
    StreamSession(const StreamSession&) = delete;
    StreamSession& operator=(const StreamSession&) = delete;

    void AddBuffer(VIDEOHDR& h) {
        h.dwFlags = 0;  // the driver only ever adds flags
        h.dwBytesUsed = 0;
        const DWORD e = static_cast<DWORD>(in_.Send(DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(&h), sizeof h));
        if (e != DV_ERR_OK) throw Failure("the capture driver refused a buffer: " + DriverErrorName(e));
    }
    // What the driver told since the last call, waiting up to the timeout for something.
    // The caller keeps `arrived` from call to call and it is swapped with the queue's, so
    // that neither allocates per frame.
    void Arrived(std::chrono::milliseconds timeout, std::deque<StreamEvent>& arrived) {
        arrived.clear();
        std::unique_lock lock(queue_.mutex);
        queue_.ready.wait_for(lock, timeout, [&] { return !queue_.events.empty(); });
        arrived.swap(queue_.events);
    }
    void End() {
        if (!initialised_) return;
        initialised_ = false;
        in_.Send(DVM_STREAM_STOP);
        in_.Send(DVM_STREAM_RESET);
        in_.Send(DVM_STREAM_FINI);
    }

private:
    const Channel& in_;
    FrameQueue queue_;
    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<VIDEOHDR> headers_;
    bool initialised_ = false;
};

// ---------------------------------------------------------------------------------
// Receiving: every frame goes to its place in the timeline. The frames the driver reported
// as skipped since the frame before take the places before it, written as lost. (Periods
// a stalled host never let the hardware produce are no frames, and take no place.)

struct StreamProgress {
    uint64_t received = 0;        // frames the driver delivered
    uint64_t captured = 0;        // of those, frames queued for writing
    uint64_t dropped = 0;         // places of lost frames
    uint64_t queueFull = 0;       // of those, frames that found the write queue full
    uint64_t placed = 0;          // places in the timeline queued
    uint64_t skipsReported = 0;   // frames skipped since the stream began
    uint64_t skipsPlaced = 0;     // of those, given their place (or before the first frame)
    uint32_t firstTime = 0, lastTime = 0;
};

enum class StreamEnd { Done, Interrupted, Stalled, WriteFailed, BufferRefused, BadFrame };

struct StreamOutcome {
    StreamEnd end = StreamEnd::Done;
    std::string message;               // for BufferRefused and BadFrame
    std::optional<AviWriteError> writeError;
    double wallSeconds = 0;
};

StreamOutcome ReceiveFrames(StreamSession& session, WriteQueue& queue, const Capture& capture,
                            const StreamTiming& timing, uint64_t target, StreamProgress& progress) {
    const uint32_t frameSize = capture.header.biSizeImage;
    const bool showProgress = isatty(STDERR_FILENO) != 0;
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto lastFrameAt = started, lastProgress = started;
    const auto stallLimit = std::chrono::microseconds(std::max<uint64_t>(5000000, uint64_t(timing.interval) * 20));
    std::vector<uint8_t> padded;
    StreamOutcome outcome;

    auto show = [&](bool final) {
        if (!showProgress) return;
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        // Built piece by piece: a temporary string here trips a false -Wrestrict at -O3.
        std::string of;
        if (target != UINT64_MAX) {
            of = "/";
            of += std::to_string(target);
        }
        char line[160];
        std::snprintf(line, sizeof line, "\rframes %llu%s  %.2f fps  dropped %llu  %s   ",
                      static_cast<unsigned long long>(queue.written()), of.c_str(),
                      elapsed > 0 ? progress.received / elapsed : 0.0,
                      static_cast<unsigned long long>(progress.dropped), Megabytes(queue.bytes()).c_str());
        std::fputs(line, stderr);
        if (final) std::fputs("\n", stderr);
        std::fflush(stderr);
    };
    // The places of the frames lost since the last frame; the timeline starts with the
    // first frame.
    auto lostBefore = [&]() -> uint64_t {
        uint64_t lost = progress.skipsReported - progress.skipsPlaced;
        progress.skipsPlaced = progress.skipsReported;
        if (progress.received == 0) return 0;
        if (target != UINT64_MAX) lost = std::min<uint64_t>(lost, target - progress.placed - 1);
        return lost;
    };

    bool stopping = false;
    std::deque<StreamEvent> arrived;
    while (!stopping) {
        session.Arrived(std::chrono::milliseconds(100), arrived);
        for (const StreamEvent& event : arrived) {
            if (!event.header) {
                progress.skipsReported = std::max(progress.skipsReported, event.skippedSoFar);
                continue;
            }
            VIDEOHDR* h = event.header;
            if (!(h->dwFlags & VHDR_KEYFRAME) || stopping) continue;  // returned without a frame
            lastFrameAt = Clock::now();
            // Nothing the driver reports is taken on trust: a frame larger than its buffer
            // would end up as a chunk that disagrees with the file's headers.
            if (h->dwBytesUsed > h->dwBufferLength || h->dwBytesUsed > frameSize) {
                outcome.end = StreamEnd::BadFrame;
                outcome.message = "the capture driver reported " + std::to_string(h->dwBytesUsed) +
                                  " bytes in a buffer of " + std::to_string(h->dwBufferLength) + " for frames of " +
                                  std::to_string(frameSize) + " bytes";
                stopping = true;
                continue;
            }
            const uint8_t* frame = h->lpData;
            if (h->dwBytesUsed < frameSize) {
                padded.assign(h->lpData, h->lpData + h->dwBytesUsed);
                padded.resize(frameSize, 0);
                frame = padded.data();
            }
            const uint64_t lost = lostBefore();
            for (uint64_t i = 0; i < lost; ++i) queue.Dropped();
            progress.dropped += lost;
            progress.placed += lost;
            if (queue.Frame(frame, frameSize)) {
                ++progress.captured;
            } else {
                queue.Dropped();
                ++progress.dropped;
                ++progress.queueFull;
            }
            ++progress.placed;
            if (progress.received++ == 0) progress.firstTime = h->dwTimeCaptured;
            progress.lastTime = h->dwTimeCaptured;
            if (progress.placed >= target) {
                stopping = true;
                continue;
            }
            try {
                session.AddBuffer(*h);
            } catch (const Failure& e) {
                outcome.end = StreamEnd::BufferRefused;
                outcome.message = e.what();
                stopping = true;
            }
        }
        if (!stopping) {
            if (auto failure = queue.failure()) {
                outcome.end = StreamEnd::WriteFailed;
                outcome.writeError = failure;
                stopping = true;
            }
        }
        if (!stopping && Interrupted()) {
            outcome.end = StreamEnd::Interrupted;
            stopping = true;
        }
        const auto now = Clock::now();
        if (!stopping && now - lastFrameAt > stallLimit) {
            outcome.end = StreamEnd::Stalled;
            stopping = true;
        }
        if (stopping || now - lastProgress >= std::chrono::milliseconds(250)) {
            lastProgress = now;
            show(false);
        }
    }
    session.End();
    outcome.wallSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    show(true);
    return outcome;
}

// ---------------------------------------------------------------------------------
// The report.

std::string RateText(const Rate& rate) {
    return rate.den == 1 ? std::to_string(rate.num) : std::to_string(rate.num) + "/" + std::to_string(rate.den);
}

void ReportStream(const StreamOptions& options, const Capture& capture, const StreamTiming& timing,
                  const StreamProgress& progress, FrameSink& sink, AviWriter* avi, double wallSeconds,
                  size_t queueFrames) {
    const uint64_t frames = sink.frames();
    const double seconds = frames * double(timing.rate.den) / timing.rate.num;
    double reached = 0;
    if (progress.received >= 2 && progress.lastTime > progress.firstTime)
        reached = (progress.received - 1) * 1000.0 / (progress.lastTime - progress.firstTime);
    else if (wallSeconds > 0)
        reached = progress.received / wallSeconds;
    const std::string name = options.output == "-" ? "standard output" : options.output.string();
    const bool indexed = avi && avi->seekable();

    if (options.json) {
        JsonObject json;
        json.Add("output", name)
            .Add("container", avi ? "avi" : "raw")
            .Add("indexed", indexed)
            .Add("frames", frames)
            .Add("frames_captured", progress.captured)
            .Add("frames_dropped", progress.dropped)
            .Add("frames_dropped_queue_full", progress.queueFull)
            .Add("queue_frames", queueFrames)
            .Add("width", capture.width())
            .Add("height", capture.height())
            .Add("format", FormatLabel(capture.code))
            .Add("frame_rate", RateText(timing.rate))
            .Add("frame_interval_us", timing.interval)
            .Add("seconds", seconds)
            .Add("fps_reached", reached)
            .Add("bytes", sink.bytes());
        if (avi) json.Add("riff_parts", avi->riffCount());
        // Standard output may carry the frames; the summary then goes with the status.
        (options.output == "-" ? std::cerr : std::cout) << json.str() << "\n" << std::flush;
        return;
    }
    char summary[512];
    std::snprintf(summary, sizeof summary, "Wrote %s: %llu frames of %ux%u %s, %.2f s at %s fps (%s", name.c_str(),
                  static_cast<unsigned long long>(frames), capture.width(), capture.height(),
                  FormatLabel(capture.code).c_str(), seconds, RateText(timing.rate).c_str(),
                  Megabytes(sink.bytes()).c_str());
    std::string text = summary;
    if (!avi) {
        text += ", raw frames";
    } else if (!indexed) {
        text += ", an AVI stream without index";
    } else {
        text += ", " + std::to_string(avi->riffCount()) + " RIFF part" + (avi->riffCount() == 1 ? "" : "s");
    }
    std::snprintf(summary, sizeof summary, ")\nFrame rate reached: %.2f fps; frames dropped: %llu", reached,
                  static_cast<unsigned long long>(progress.dropped));
    text += summary;
    if (progress.queueFull > 0)
        text += " (" + std::to_string(progress.queueFull) + " found the write queue of " + std::to_string(queueFrames) +
                " frames full: a larger --queue holds them)";
    std::cerr << text << "\n" << std::flush;
}

// Two seconds of frames (a reader's pause of a second or so loses nothing), within 256 MiB.
size_t DefaultQueueFrames(uint32_t frameSize, const Rate& rate) {
    const uint64_t twoSeconds = (uint64_t(2) * rate.num + rate.den - 1) / rate.den;
    const uint64_t memory = std::max<uint64_t>(2, (uint64_t(256) << 20) / std::max<uint32_t>(frameSize, 1));
    return static_cast<size_t>(std::clamp<uint64_t>(twoSeconds, 8, std::max<uint64_t>(memory, 8)));
}

// A pipe holds 64 KiB by default, less than most frames: as much as the system lets an
// ordinary process have lets the reader take whole frames in one read.
void WidenPipe(int fd) {
#ifdef F_SETPIPE_SZ
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    for (int size = 1 << 20; size >= (1 << 16); size /= 2)
        if (fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
#else
    (void)fd;
#endif
}

}  // namespace

int RunStream(const StreamOptions& options) {
    const InterruptWatch watch;  // Ctrl-C stops the stream and finalises the file
    const uint64_t riffLimit = RiffLimitFromEnvironment();
    Capture capture = PrepareCapture(options.capture);
    const StreamTiming timing = ChooseTiming(capture, options.rate);
    uint64_t target = UINT64_MAX;
    if (options.frames) target = *options.frames;
    if (options.seconds)
        target = std::max<uint64_t>(
            1, static_cast<uint64_t>(std::llround(*options.seconds * timing.rate.num / timing.rate.den)));

    std::unique_ptr<FrameSink> sink;
    AviSink* avi = nullptr;
    try {
        if (options.raw) {
            sink = std::make_unique<RawSink>(options.output, capture);
        } else {
            auto aviSink = std::make_unique<AviSink>(options.output, capture, timing, riffLimit);
            avi = aviSink.get();
            sink = std::move(aviSink);
        }
    } catch (const AviWriteError& e) {
        throw Failure(WriteFailureText(e));
    }
    const std::string name = options.output == "-" ? "standard output" : options.output.string();
    // Into a pipe an AVI is read as it is written (the summary says it has no index); any
    // other output that cannot seek gets a word at once.
    struct stat outputStat {};
    const bool pipe = options.output == "-" && fstat(STDOUT_FILENO, &outputStat) == 0 &&
                      (S_ISFIFO(outputStat.st_mode) || S_ISSOCK(outputStat.st_mode));
    if (avi && !avi->writer().seekable() && !pipe)
        std::cerr << "vidcap: " << name
                  << " cannot seek: the AVI is written as a stream, without index and with its sizes left open\n";

    const size_t queueFrames = options.queue ? *options.queue : DefaultQueueFrames(capture.header.biSizeImage, timing.rate);
    if (options.output == "-") WidenPipe(STDOUT_FILENO);
    StreamProgress progress;
    StreamOutcome outcome;
    {
        std::optional<StreamSession> session;
        try {
            session.emplace(capture.in, capture.header.biSizeImage, options.buffers, timing.requestInterval);
        } catch (const Failure&) {
            // A stream that cannot start leaves no file behind: the sink's file, never put in
            // place, goes with it, and an existing file stays as it was.
            session.reset();
            sink.reset();
            throw;
        }
        WriteQueue queue(*sink, queueFrames);
        outcome = ReceiveFrames(*session, queue, capture, timing, target, progress);
        session.reset();  // the driver lets go of its buffers while the queue is written
        queue.Finish();
        if (outcome.end != StreamEnd::WriteFailed) {
            if (auto failure = queue.failure()) {
                outcome.end = StreamEnd::WriteFailed;
                outcome.writeError = failure;
            }
        }
    }
    capture.in.Close();

    // A reader that closed the pipe ended the stream as Ctrl-C would: one line, and the
    // status of an interrupted capture when a length was asked for and not reached.
    if (outcome.end == StreamEnd::WriteFailed && outcome.writeError->error() == EPIPE) {
        try {
            sink->Close();
        } catch (const AviWriteError&) {
        }
        const bool complete = target == UINT64_MAX || sink->frames() >= target;
        std::cerr << "vidcap: the reader of " << name << " closed it after " << sink->frames() << " frames"
                  << (complete ? "" : "; the capture stopped") << "\n";
        return complete ? kExitSuccess : kExitReaderGone;
    }

    std::optional<AviWriteError> closeFailure;
    try {
        sink->Close();
    } catch (const AviWriteError& e) {
        closeFailure = e;
    }
    if (closeFailure)
        throw Failure(WriteFailureText(*closeFailure) + "; " + name + " was not written" +
                      (options.output == "-" ? std::string() : " (a file of that name stays as it was)"));
    ReportStream(options, capture, timing, progress, *sink, avi ? &avi->writer() : nullptr, outcome.wallSeconds,
                 queueFrames);

    const uint64_t frames = sink->frames();
    switch (outcome.end) {
        case StreamEnd::WriteFailed: {
            std::string text = WriteFailureText(*outcome.writeError) + "; the capture stopped after " +
                               std::to_string(frames) + " frames, which " + name + " holds";
            if (avi && avi->writer().framesGivenUp() > 0)
                text += " (" + std::to_string(avi->writer().framesGivenUp()) + " more gave way to the index)";
            throw Failure(text);
        }
        case StreamEnd::BufferRefused:
        case StreamEnd::BadFrame:
            throw Failure(outcome.message + "; " + name + " holds the " + std::to_string(frames) + " frames captured");
        case StreamEnd::Stalled:
            throw Failure("the capture device stopped delivering frames; " + name + " holds the " +
                          std::to_string(frames) + " frames captured");
        case StreamEnd::Interrupted:
            if (target != UINT64_MAX && frames < target)
                throw Failure("interrupted; " + name + " holds the " + std::to_string(frames) + " frames captured",
                              kExitInterrupted);
            break;
        case StreamEnd::Done:
            break;
    }
    return kExitSuccess;
}

std::string LowerExtension(const std::string& path) {
    std::string extension = std::filesystem::path(path).extension().string();
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

std::optional<Rate> ParseRate(const std::string& text) {
    // Exact: "15" is 15/1, "29.97" 2997/100, "30000/1001" stays as it is.
    auto decimal = [](std::string_view word, uint64_t& num, uint64_t& den) {
        const auto dot = word.find('.');
        const std::string_view whole = word.substr(0, dot);
        const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : word.substr(dot + 1);
        if ((whole.empty() && fraction.empty()) || fraction.size() > 6) return false;
        auto w = whole.empty() ? std::optional<uint64_t>(0) : ParseUnsigned(whole);
        auto f = fraction.empty() ? std::optional<uint64_t>(0) : ParseUnsigned(fraction);
        if (!w || !f || *w > 1000000) return false;
        den = 1;
        for (size_t i = 0; i < fraction.size(); ++i) den *= 10;
        num = *w * den + *f;
        return true;
    };
    uint64_t num = 0, den = 1;
    const auto slash = text.find('/');
    if (slash == std::string::npos) {
        if (!decimal(text, num, den)) return std::nullopt;
    } else {
        auto n = ParseUnsigned(std::string_view(text).substr(0, slash));
        auto d = ParseUnsigned(std::string_view(text).substr(slash + 1));
        if (!n || !d || *d == 0 || *n > UINT32_MAX || *d > UINT32_MAX) return std::nullopt;
        num = *n;
        den = *d;
    }
    if (num == 0) return std::nullopt;
    const uint64_t divisor = std::gcd(num, den);
    num /= divisor;
    den /= divisor;
    if (num > UINT32_MAX || den > UINT32_MAX) return std::nullopt;
    return Rate{static_cast<uint32_t>(num), static_cast<uint32_t>(den)};
}

int CommandGrab(const ParsedArgs& args) {
    auto output = args.Get("output");
    if (!output) throw UsageError("grab needs -o FILE.png (or -o - for standard output)");
    if (!args.operands().empty()) throw UsageError("grab takes no operand '" + args.operands().front() + "'");
    const std::string extension = LowerExtension(*output);
    if (extension == ".avi" || extension == ".raw" || extension == ".yuv")
        throw UsageError("grab writes one frame as a PNG picture, not " + *output +
                         "; for video use 'vidcap stream -o " + *output + "'");
    return RunGrab(*output, ReadCaptureOptions(args));
}

int CommandStream(const ParsedArgs& args) {
    StreamOptions options;
    auto output = args.Get("output");
    if (!output) throw UsageError("stream needs -o FILE.avi (or -o - for standard output)");
    if (!args.operands().empty()) throw UsageError("stream takes no operand '" + args.operands().front() + "'");
    options.raw = args.Has("raw");
    options.json = args.Has("json");
    const std::string extension = LowerExtension(*output);
    if (extension == ".png" || extension == ".jpg" || extension == ".bmp")
        throw UsageError("stream writes video, not the picture " + *output + "; for one frame use 'vidcap grab -o " +
                         *output + "'");
    if (extension == ".avi" && options.raw)
        throw UsageError("--raw writes bare frames, not an AVI file; name the output FILE.raw (or leave out --raw)");
    options.output = *output;
    options.capture = ReadCaptureOptions(args);
    options.frames = args.GetUnsigned("frames", 1, UINT32_MAX);
    options.seconds = args.GetNumber("seconds", 0, 86400.0 * 365);
    if (options.frames && options.seconds) throw UsageError("give either -n FRAMES or --seconds S, not both");
    options.buffers = static_cast<uint32_t>(args.GetUnsigned("buffers", 1, 64).value_or(8));
    if (auto queue = args.GetUnsigned("queue", 1, 100000)) options.queue = static_cast<size_t>(*queue);
    if (args.GetNumber("rate", 0.1 - 1e-9, 1000)) {
        options.rate = ParseRate(*args.Get("rate"));
        if (!options.rate)
            throw UsageError("--rate " + *args.Get("rate") + ": expected frames per second, such as 15, 29.97 or 30000/1001");
    }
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
