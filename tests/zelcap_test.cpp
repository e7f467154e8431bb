// The kernel capture driver zelcap.SYS as the capture driver library meets it: loaded at
// machine start-up in a freshly provisioned machine, opened with CreateFileW and driven
// with DeviceIoControl. The test control exported by the module gives a manual frame
// clock, the request log, fault injection and a read-out of the device state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "pixfmt/pixfmt.h"
#include "platform/machine.h"
#include "support/machine_support.h"
#include "win/ddk.h"
#include "win/vfw.h"
#include "win/windows.h"
#include "zelcap/zelcap_control.h"

namespace {

// The byte length of a VIDEOHDR, used as both the input and the output length of every ADD_BUFFER
// and PARTIAL_CAPTURE request. The wrong-length table tries kHeader - 1 and kHeader + 1 around it.
constexpr DWORD kHeader = sizeof(VIDEOHDR);
// The device name matches TestHardware's deviceName. Open uses it for every handle, and the
// restart test expects it to vanish while the service is stopped.
constexpr const char16_t* kDevicePath = u"\\\\.\\ZelcapTest0";
// SetUpTestSuite writes the installation settings here before the machine boots. The first test
// reads the published hardware values back from the same key.
constexpr const char16_t* kParametersKey = u"SYSTEM\\CurrentControlSet\\Services\\zelcap\\Parameters";

// Each value set here comes back under its own registry name in the first test. tuner = false is
// why Source(x, 0) is refused as "tuner without a tuner". frameBufferSize bounds SET_ALLOC_MEM: a
// 153600-byte block at 2097152 - 100 is refused, while one ending exactly at 2097152 is accepted.
hw::HardwareDescription TestHardware() {
    hw::HardwareDescription hardware;
    hardware.chip = 263;
    hardware.frameBufferSize = 2097152;
    hardware.decoder = 12846;
    hardware.scaler = 273;
    hardware.tuner = false;
    hardware.deviceName = "ZelcapTest0";
    return hardware;
}

// Stores a 4-byte REG_DWORD under the open key and reports any status other than ERROR_SUCCESS
// through gtest.
void WriteDword(HKEY key, const char16_t* name, DWORD value) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
              ERROR_SUCCESS);
}

// Sends one request without an OVERLAPPED and reduces the outcome to a Win32 error code, 0 for
// success. Tests therefore compare against the error the driver's NTSTATUS becomes, for example
// STATUS_DEVICE_BUSY as ERROR_BUSY and STATUS_NOT_SUPPORTED as ERROR_NOT_SUPPORTED.
DWORD Send(HANDLE device, DWORD code, const void* input = nullptr, DWORD inputLength = 0, void* output = nullptr,
           DWORD outputLength = 0) {
    // The returned byte count is discarded; callers judge a request only by its status.
    DWORD bytes = 0;
    if (DeviceIoControl(device, code, const_cast<void*>(input), inputLength, output, outputLength, &bytes, nullptr))
        return ERROR_SUCCESS;
    return GetLastError();
}

// The record's own bytes are the whole input and there is no output, so the input length is
// sizeof(record). For a source record that is 12, the inputLength the log test reads back.
template <typename Record>
DWORD SendRecord(HANDLE device, DWORD code, const Record& record) {
    return Send(device, code, &record, sizeof(record));
}

// A query sends no input and exactly 4 output bytes. The length table shows that outputs of 3 or 5
// bytes, or any input, are refused for these codes.
DWORD Query(HANDLE device, DWORD code, uint32_t& value) { return Send(device, code, nullptr, 0, &value, 4); }

// An overlapped request with its own buffer and guard bytes behind the buffer.
class Capture {
public:
    // The vector holds length + guard bytes, all set to kGuard, but only the first length bytes
    // are offered as dwBufferLength. For example, Capture(50) owns 114 bytes of 0xA5 and offers
    // 50, so a write past the buffer shows up as a changed guard byte.
    explicit Capture(DWORD length, DWORD guard = 64) : memory_(length + guard, kGuard), length_(length) {
        header.lpData = memory_.data();
        header.dwBufferLength = length;
        header.dwBytesUsed = 12345;  // must be overwritten by a capture, left alone otherwise
        // The event is manual-reset and starts unsignalled. Once the driver completes the request
        // it stays signalled, so Done and Wait can be called repeatedly without consuming it.
        event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        overlapped_.hEvent = event_;
    }
    ~Capture() { CloseHandle(event_); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    // Answers 0 for a request completed at once, else the last error (ERROR_IO_PENDING).
    DWORD Start(HANDLE device, DWORD code = ZELCAP_IOCTL_ADD_BUFFER) {
        // The header codes send the same VIDEOHDR as input and output. dwBytesUsed and
        // dwTimeCaptured are therefore updated in place in the public header field.
        const bool header = code == ZELCAP_IOCTL_ADD_BUFFER || code == ZELCAP_IOCTL_PARTIAL_CAPTURE;
        // WAIT_ERROR sends no input and answers a 4-byte count of skipped frames into value.
        const bool word = code == ZELCAP_IOCTL_WAIT_ERROR;
        // Any other code, such as CAP_TO_SYSBUF or STREAM_START in the fault tests, goes with no
        // buffers at all, so a Capture(0) is just a carrier for an overlapped request.
        void* out = header ? static_cast<void*>(&this->header) : word ? static_cast<void*>(&value) : nullptr;
        const DWORD outLength = header ? kHeader : word ? 4 : 0;
        // A TRUE return means the driver finished before returning, as PARTIAL_CAPTURE from a held
        // frame or a WAIT_ERROR with skips already counted do. Otherwise the last error is
        // ERROR_IO_PENDING or the refusal itself.
        if (DeviceIoControl(device, code, header ? &this->header : nullptr, header ? kHeader : 0, out, outLength,
                            nullptr, &overlapped_))
            return ERROR_SUCCESS;
        return GetLastError();
    }
    // Done polls with a zero timeout. Tests call it straight after Tick or a reset, so they rely
    // on those calls completing requests before they return.
    bool Done() const { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
    bool Wait(DWORD milliseconds = 10000) const { return WaitForSingleObject(event_, milliseconds) == WAIT_OBJECT_0; }
    // Internal holds the request's NTSTATUS. This lets tests tell STATUS_CANCELLED from
    // STATUS_SUCCESS directly, without the Win32 mapping.
    NTSTATUS Status() const { return static_cast<NTSTATUS>(overlapped_.Internal); }
    // The request's outcome as GetOverlappedResult reports it (0 for success).
    DWORD Result(HANDLE device) {
        DWORD bytes = 0;
        return GetOverlappedResult(device, &overlapped_, &bytes, FALSE) ? ERROR_SUCCESS : GetLastError();
    }
    const uint8_t* data() const { return memory_.data(); }
    // Checks only the guard bytes from length_ on. Whether the driver filled the offered part is
    // left to the caller's comparison with a reference frame.
    bool GuardIntact() const {
        return std::all_of(memory_.begin() + length_, memory_.end(), [](uint8_t b) { return b == kGuard; });
    }

    // The header is public so tests can set dwReserved (offset and count for partial copies)
    // before Start and read the results after completion.
    VIDEOHDR header{};
    uint32_t value = 0;

private:
    // 0xA5 is also compared directly by the partial-copy tests, at the first byte past the copied
    // data.
    static constexpr uint8_t kGuard = 0xA5;
    std::vector<uint8_t> memory_;
    DWORD length_;
    OVERLAPPED overlapped_{};
    HANDLE event_;
};

// A translation table in the global heap, whose addresses fit the format record's 32 bits.
class GlobalTable {
public:
    // GMEM_FIXED memory does not move, so the pointer from GlobalLock stays valid as the table's
    // address for the object's whole life. GMEM_ZEROINIT starts every entry at zero.
    GlobalTable() {
        memory_ = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, ZELCAP_TRANSLATION_TABLE_SIZE);
        bytes = static_cast<uint8_t*>(GlobalLock(memory_));
    }
    ~GlobalTable() {
        GlobalUnlock(memory_);
        GlobalFree(memory_);
    }
    // Narrows the pointer to the 32-bit field of the format record. Tests compare
    // state.format.tableAddress with this same value.
    uint32_t address() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bytes)); }
    uint8_t* bytes;

private:
    HGLOBAL memory_;
};

// The leading size field is what the driver checks first. The table size is set only with a
// nonzero table address, so Format(w, h, c) carries neither, and Format(w, h, c, addr) carries the
// full ZELCAP_TRANSLATION_TABLE_SIZE. Tests overwrite fields afterwards to build the address-only
// and size-only cases.
ZELCAP_CONFIG_FORMAT Format(uint32_t width, uint32_t height, uint32_t code, uint32_t table = 0) {
    return {sizeof(ZELCAP_CONFIG_FORMAT), width, height, code, table, table ? uint32_t(ZELCAP_TRANSLATION_TABLE_SIZE) : 0};
}
// The size field comes first here as well; the bad-records test sends 13 in place of sizeof to see
// it refused.
ZELCAP_CONFIG_SOURCE Source(uint32_t standard, uint32_t connector) {
    return {sizeof(ZELCAP_CONFIG_SOURCE), standard, connector};
}
// Display controls in record order. The accepted limits proven later are brightness 0..255,
// saturation and contrast up to 127, hue -128..127, hfilter up to 7 and vfilter up to 3.
ZELCAP_CONFIG_DISPLAY Display(uint32_t brightness, uint32_t saturation, uint32_t contrast, int32_t hue,
                              uint32_t hfilter, uint32_t vfilter) {
    return {sizeof(ZELCAP_CONFIG_DISPLAY), brightness, saturation, contrast, hue, hfilter, vfilter};
}

// The frame the hardware should produce for the state's source and controls.
std::vector<uint8_t> Reference(const ZELCAP_STATE& state, uint64_t frameNumber, const uint8_t* table) {
    // Reference reads width, height, source and controls from the state passed in. Callers must
    // therefore read State() while those settings are the ones the captured frame was made with;
    // in the settings test that means after the change.
    pixfmt::PatternParams params;
    params.width = state.format.width;
    params.height = state.format.height;
    params.connector = state.source.connector;
    params.standard = state.source.standard;
    params.controls = {state.display.brightness, state.display.saturation, state.display.contrast,
                       state.display.hue,        state.display.hfilter,    state.display.vfilter};
    // The frame is sized by pixfmt::ImageSize for the format code. std::equal over the whole
    // vector therefore checks exactly the bytes a full capture must fill. A null table selects the
    // pattern's own handling for 8-bit frames.
    std::vector<uint8_t> frame(pixfmt::ImageSize(state.format.code, params.width, params.height));
    pixfmt::RenderFrame(params, state.format.code, frameNumber, table, frame.data(), frame.size());
    return frame;
}

class ZelcapTest : public ::testing::Test {
protected:
    // The test control pointer is static, so later suites in the same process find it set and
    // reuse the booted machine instead of provisioning a second one.
    static void SetUpTestSuite() {
        if (control_) return;  // one machine per process
        ASSERT_FALSE(vctest::KernelDriverModulePath().empty()) << "zelcap.SYS not built";
        vctest::ProvisionOptions options;
        options.hardware = TestHardware();
        options.registerDriver = false;
        vctest::ProvisionTestMachine(options);
        // Installation settings as the setup dialog leaves them, before the driver starts.
        HKEY key = nullptr;
        // The settings are written before BootMachine so the driver finds them when it starts. The
        // first test sees them as ioBase 768, interrupt 5 and frameBuffer 12, and they still read
        // back after the service restart in the last test.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        WriteDword(key, u"IOBase", 768);
        WriteDword(key, u"Interrupt", 5);
        WriteDword(key, u"FrameBF", 12);
        RegCloseKey(key);
        // The control symbol is looked up only after boot; a null result means the driver module
        // never started.
        platform::BootMachine();
        auto proc = reinterpret_cast<ZELCAP_TEST_CONTROL_PROC>(
            platform::KernelModuleSymbol(u"zelcap", ZELCAP_TEST_CONTROL_SYMBOL));
        ASSERT_NE(proc, nullptr) << "the zelcap driver did not start";
        // The version check makes sure the ZELCAP_TEST_CONTROL layout the driver exports is the
        // one this file compiles against.
        control_ = proc();
        ASSERT_EQ(control_->version, uint32_t(ZELCAP_TEST_CONTROL_VERSION));
    }

    // The order matters. Faults left by a previous test are cleared before any request, every test
    // starts on the plain manual clock whatever clock the last test chose, and the log is cleared
    // after Open so a test's first request is log entry 0.
    void SetUp() override {
        ASSERT_NE(control_, nullptr);
        // tc is kept per test so the restart test can replace both it and control_ after reloading
        // the driver.
        tc = control_;
        tc->ClearFaults();
        tc->SetManualClock(1);
        device_ = Open();
        ASSERT_NE(device_, INVALID_HANDLE_VALUE);
        tc->ClearLog();
    }
    // Closing every handle still open ends any stream a test left behind, so the next test's Init
    // does not get ERROR_BUSY. Faults are cleared again so a stuck or pend fault cannot outlive
    // its test. tc is null only if SetUp stopped before assigning it.
    void TearDown() override {
        for (HANDLE handle : handles_) CloseHandle(handle);  // finalises a stream they own
        if (tc) tc->ClearFaults();
    }

    // Read and write sharing lets several handles coexist, as the closing and real-clock tests
    // need. FILE_FLAG_OVERLAPPED is needed for Capture's asynchronous requests. Every handle
    // opened is recorded so TearDown can close it.
    HANDLE Open() {
        HANDLE handle = CreateFileW(kDevicePath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (handle != INVALID_HANDLE_VALUE) handles_.push_back(handle);
        return handle;
    }
    // Removing the handle from handles_ first keeps TearDown from closing it a second time.
    void Close(HANDLE handle) {
        std::erase(handles_, handle);
        CloseHandle(handle);
    }

    // The record is zeroed before GetState fills it, so padding bytes are equal between two reads
    // and SameState's byte comparison depends only on the fields.
    ZELCAP_STATE State() const {
        ZELCAP_STATE state;
        std::memset(&state, 0, sizeof(state));
        tc->GetState(&state);
        return state;
    }
    // Do, Init and Config all go through device_. A stream initialised with Init is therefore
    // owned by device_, which the closing test depends on.
    DWORD Do(DWORD code) const { return Send(device_, code); }
    // An interval of 0 asks for the standard's own frame interval. Values below 1000 are raised to
    // 1000, and the interval test shows both cases.
    DWORD Init(uint32_t interval = 0) const { return SendRecord(device_, ZELCAP_IOCTL_STREAM_INIT, interval); }
    template <typename Record>
    DWORD Config(DWORD code, const Record& record) const {
        return SendRecord(device_, code, record);
    }

    // Static, so it outlives each test object, and the restart test can reassign it for every
    // later test.
    static inline const ZELCAP_TEST_CONTROL* control_ = nullptr;
    const ZELCAP_TEST_CONTROL* tc = nullptr;
    HANDLE device_ = INVALID_HANDLE_VALUE;
    std::vector<HANDLE> handles_;
};

// Compares the whole state byte for byte, counters included. A refused request must therefore
// leave every field alone, not just the setting it named.
bool SameState(const ZELCAP_STATE& a, const ZELCAP_STATE& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// ---------------------------------------------------------------------------------------

TEST_F(ZelcapTest, PublishesTheHardwareDescriptionAndKeepsTheInstallationSettings) {
    // The driver publishes the hardware description at start-up into the same Parameters key the
    // installation settings came from; this test reads back both halves.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    // The REG_SZ value is read into a zero-filled 64-unit buffer, so the u16string built from it
    // ends at the first null.
    char16_t name[64] = {};
    DWORD type = 0, size = sizeof(name);
    ASSERT_EQ(RegQueryValueExW(key, u"DeviceName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(name), u"ZelcapTest0");
    const struct {
        const char16_t* name;
        DWORD expected;
    } values[] = {{u"FBSize", 2097152}, {u"ZelVgaChip", 263}, {u"Decoder", 12846}, {u"Scaler", 273}, {u"TunerExist", 0}};
    for (const auto& value : values) {
        DWORD data = 0;
        size = sizeof(data);
        ASSERT_EQ(RegQueryValueExW(key, value.name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, REG_DWORD);
        EXPECT_EQ(data, value.expected) << platform::ToUtf8(value.name);
    }
    RegCloseKey(key);

    // The installation settings show up in the driver's own state, not only in the registry.
    const ZELCAP_STATE state = State();
    EXPECT_EQ(state.ioBase, 768u);
    EXPECT_EQ(state.interrupt, 5u);
    EXPECT_EQ(state.frameBuffer, 12u);
}

TEST_F(ZelcapTest, RequestsWithWrongLengthsAreRefusedAndChangeNothing) {
    // A full-sized input whose leading bytes are a valid record for every code, so that
    // only the length can be wrong.
    std::vector<uint8_t> frame(64);
    // Every length in the table stays under 4096 bytes; the largest is 1044. A request can
    // therefore never read or write past either vector.
    std::vector<uint8_t> input(4096, 0);
    auto put = [&](const auto& record) { std::memcpy(input.data(), &record, sizeof(record)); };
    std::vector<uint8_t> output(4096, 0);
    ASSERT_EQ(Init(), ERROR_SUCCESS);  // bad requests must not touch a live stream either

    // Each row pairs a code with wrong (input, output) length pairs. The first two pairs usually
    // sit one byte either side of the right input length, and the third adds an output to a code
    // that takes none. For SET_OVERLAY_RECT, 1028 is right for a count of 1, so 1027, 1029, the
    // two-rect length 1044 and the shorter 1012 all fail.
    const struct Row {
        DWORD code;
        std::vector<std::pair<DWORD, DWORD>> bad;  // (input, output) lengths
    } rows[] = {
        {ZELCAP_IOCTL_CONFIG_FORMAT, {{23, 0}, {25, 0}, {24, 4}}},
        {ZELCAP_IOCTL_CONFIG_SOURCE, {{11, 0}, {13, 0}, {12, 4}}},
        {ZELCAP_IOCTL_CONFIG_DISPLAY, {{27, 0}, {29, 0}, {28, 4}}},
        {ZELCAP_IOCTL_GET_OVERLAY_MODE, {{0, 3}, {0, 5}, {4, 4}}},
        {ZELCAP_IOCTL_GET_KEY_COLOUR, {{0, 0}, {0, 8}, {4, 4}}},
        {ZELCAP_IOCTL_SET_OVERLAY_RECT, {{1027, 0}, {1029, 0}, {1044, 0}, {1028, 4}, {1012, 0}}},
        {ZELCAP_IOCTL_SET_OVERLAY_OFFSET, {{15, 0}, {17, 0}, {16, 4}}},
        {ZELCAP_IOCTL_CAPTURE_ON, {{4, 0}, {0, 4}}},
        {ZELCAP_IOCTL_CAPTURE_OFF, {{4, 0}, {0, 4}}},
        {ZELCAP_IOCTL_OVERLAY_ON, {{4, 0}, {0, 4}}},
        {ZELCAP_IOCTL_OVERLAY_OFF, {{4, 0}, {0, 4}}},
        {ZELCAP_IOCTL_STREAM_INIT, {{3, 0}, {5, 0}, {4, 4}}},
        {ZELCAP_IOCTL_STREAM_FINI, {{4, 0}, {0, 4}}},
        {ZELCAP_IOCTL_STREAM_START, {{4, 0}, {0, 4}}},
        {ZELCAP_IOCTL_STREAM_STOP, {{4, 0}, {0, 4}}},
        {ZELCAP_IOCTL_STREAM_RESET, {{4, 0}, {0, 4}}},
        {ZELCAP_IOCTL_WAIT_ERROR, {{0, 3}, {0, 5}, {4, 4}, {0, 0}}},
        {ZELCAP_IOCTL_ADD_BUFFER, {{kHeader - 1, kHeader}, {kHeader, kHeader - 1}, {kHeader, 0}, {40, 40}}},
        {ZELCAP_IOCTL_GET_POSITION, {{0, 3}, {0, 5}, {4, 4}}},
        {ZELCAP_IOCTL_CAP_TO_SYSBUF, {{4, 0}, {0, 4}}},
        {ZELCAP_IOCTL_PARTIAL_CAPTURE, {{kHeader - 1, kHeader}, {kHeader, kHeader + 1}, {0, kHeader}}},
        {ZELCAP_IOCTL_RELEASE_SYSBUF, {{4, 0}, {0, 4}}},
        {ZELCAP_IOCTL_SET_ALLOC_MEM, {{23, 0}, {25, 0}, {24, 4}}},
    };
    // The input is rebuilt per row so one row's record cannot leak into the next. Codes that take
    // no record are sent all zeros.
    for (const Row& row : rows) {
        std::fill(input.begin(), input.end(), 0);
        switch (row.code) {
        case ZELCAP_IOCTL_CONFIG_FORMAT: put(Format(160, 120, 6)); break;
        case ZELCAP_IOCTL_CONFIG_SOURCE: put(Source(1, 2)); break;
        case ZELCAP_IOCTL_CONFIG_DISPLAY: put(Display(1, 2, 3, 4, 5, 1)); break;
        case ZELCAP_IOCTL_SET_OVERLAY_RECT: put(ZELCAP_OVERLAY_REGION{1, {{1, 2, 30, 40}}}); break;
        case ZELCAP_IOCTL_SET_OVERLAY_OFFSET: put(ZELCAP_RECT{1, 2, 3, 4}); break;
        case ZELCAP_IOCTL_STREAM_INIT: put(uint32_t(40000)); break;
        // The leading 24 is the record's own size field, which the bad-records test changes to 23
        // to see it refused.
        case ZELCAP_IOCTL_SET_ALLOC_MEM: put(ZELCAP_ALLOC_MEM{24, 0, 4096, 640, 480, 16}); break;
        case ZELCAP_IOCTL_ADD_BUFFER:
        case ZELCAP_IOCTL_PARTIAL_CAPTURE: {
            VIDEOHDR header{};
            header.lpData = frame.data();
            header.dwBufferLength = static_cast<DWORD>(frame.size());
            // dwReserved[1] is the partial-copy count, set to the buffer's 64 bytes, so the header
            // is a valid PARTIAL_CAPTURE record apart from the lengths under test.
            header.dwReserved[1] = frame.size();
            put(header);
            break;
        }
        default: break;
        }
        for (const auto& [in, out] : row.bad) {
            SCOPED_TRACE(testing::Message() << std::hex << row.code << std::dec << " in " << in << " out " << out);
            // The state is read before and after each refused request, while the stream from Init
            // is live.
            const ZELCAP_STATE before = State();
            EXPECT_EQ(Send(device_, row.code, input.data(), in, output.data(), out), DWORD(ERROR_INVALID_PARAMETER));
            EXPECT_TRUE(SameState(before, State()));
        }
    }
}

TEST_F(ZelcapTest, BadRecordsAreRefusedAndChangeNothing) {
    // The table must outlive every case and the later accepted format that points at it.
    GlobalTable table;
    std::vector<uint8_t> frame(64);
    // noData has a length but no pointer, and noLength a pointer but zero length. noCount has a
    // valid buffer but a zero count in dwReserved[1]. tooLong asks to copy 65 bytes into a 64-byte
    // buffer.
    VIDEOHDR noData{}, noLength{}, noCount{}, tooLong{};
    noData.dwBufferLength = 64;
    noLength.lpData = frame.data();
    for (VIDEOHDR* header : {&noCount, &tooLong}) {
        header->lpData = frame.data();
        header->dwBufferLength = 64;
    }
    tooLong.dwReserved[1] = 65;
    // The region length follows 1012 + 16 per rectangle, at least one: count 1 is 1028 bytes and
    // count 64 is 2036. A count of 0 is thus sent at the one-rectangle length, so only the count
    // itself is wrong.
    auto region = [](uint32_t count, ZELCAP_RECT first) {
        std::vector<uint8_t> bytes(1012 + 16 * std::max<uint32_t>(count, 1), 0);
        std::memcpy(bytes.data(), &count, 4);
        std::memcpy(bytes.data() + 4, &first, sizeof(first));
        return bytes;
    };
    auto bytesOf = [](const auto& record) {
        const auto* p = reinterpret_cast<const uint8_t*>(&record);
        return std::vector<uint8_t>(p, p + sizeof(record));
    };
    // Each edited format differs from a valid record in one field only: the size field, a table
    // address without a size, a size without an address, or half the table size.
    ZELCAP_CONFIG_FORMAT badSize = Format(160, 120, 1);
    badSize.size = 25;
    ZELCAP_CONFIG_FORMAT addressOnly = Format(160, 120, 0, table.address());
    addressOnly.tableSize = 0;
    ZELCAP_CONFIG_FORMAT sizeOnly = Format(160, 120, 0);
    sizeOnly.tableSize = ZELCAP_TRANSLATION_TABLE_SIZE;
    ZELCAP_CONFIG_FORMAT halfTable = Format(160, 120, 0, table.address());
    halfTable.tableSize = ZELCAP_TRANSLATION_TABLE_SIZE / 2;
    // The length is right for 65 rectangles, so only the upper limit of 64 refuses it.
    std::vector<uint8_t> region65(1012 + 16 * 65, 0);
    const uint32_t count65 = 65;
    std::memcpy(region65.data(), &count65, 4);
    // A count of 2 sent in the 1028 bytes that hold one rectangle: the count runs past the
    // request's length.
    std::vector<uint8_t> countTwoInOneSlot = region(2, {0, 0, 10, 10});
    countTwoInOneSlot.resize(1028);

    const struct {
        const char* what;
        DWORD code;
        std::vector<uint8_t> input;
        DWORD outputLength;
    } cases[] = {
        {"format size field", ZELCAP_IOCTL_CONFIG_FORMAT, bytesOf(badSize), 0},
        {"width 0", ZELCAP_IOCTL_CONFIG_FORMAT, bytesOf(Format(0, 120, 1)), 0},
        {"height 0", ZELCAP_IOCTL_CONFIG_FORMAT, bytesOf(Format(160, 0, 1)), 0},
        {"width 1025", ZELCAP_IOCTL_CONFIG_FORMAT, bytesOf(Format(1025, 768, 1)), 0},
        {"height 769", ZELCAP_IOCTL_CONFIG_FORMAT, bytesOf(Format(1024, 769, 1)), 0},
        {"code 9", ZELCAP_IOCTL_CONFIG_FORMAT, bytesOf(Format(160, 120, 9)), 0},
        {"table address without size", ZELCAP_IOCTL_CONFIG_FORMAT, bytesOf(addressOnly), 0},
        {"table size without address", ZELCAP_IOCTL_CONFIG_FORMAT, bytesOf(sizeOnly), 0},
        {"table of 16384", ZELCAP_IOCTL_CONFIG_FORMAT, bytesOf(halfTable), 0},
        {"source size field", ZELCAP_IOCTL_CONFIG_SOURCE, bytesOf(ZELCAP_CONFIG_SOURCE{13, 0, 1}), 0},
        {"standard 3", ZELCAP_IOCTL_CONFIG_SOURCE, bytesOf(Source(3, 1)), 0},
        {"connector 4", ZELCAP_IOCTL_CONFIG_SOURCE, bytesOf(Source(0, 4)), 0},
        {"tuner without a tuner", ZELCAP_IOCTL_CONFIG_SOURCE, bytesOf(Source(0, 0)), 0},
        {"display size field", ZELCAP_IOCTL_CONFIG_DISPLAY, bytesOf(ZELCAP_CONFIG_DISPLAY{27, 128, 64, 64, 0, 0, 0}), 0},
        {"brightness 256", ZELCAP_IOCTL_CONFIG_DISPLAY, bytesOf(Display(256, 64, 64, 0, 0, 0)), 0},
        {"saturation 128", ZELCAP_IOCTL_CONFIG_DISPLAY, bytesOf(Display(128, 128, 64, 0, 0, 0)), 0},
        {"contrast 128", ZELCAP_IOCTL_CONFIG_DISPLAY, bytesOf(Display(128, 64, 128, 0, 0, 0)), 0},
        {"hue 128", ZELCAP_IOCTL_CONFIG_DISPLAY, bytesOf(Display(128, 64, 64, 128, 0, 0)), 0},
        {"hue -129", ZELCAP_IOCTL_CONFIG_DISPLAY, bytesOf(Display(128, 64, 64, -129, 0, 0)), 0},
        {"hfilter 8", ZELCAP_IOCTL_CONFIG_DISPLAY, bytesOf(Display(128, 64, 64, 0, 8, 0)), 0},
        {"vfilter 4", ZELCAP_IOCTL_CONFIG_DISPLAY, bytesOf(Display(128, 64, 64, 0, 0, 4)), 0},
        {"overlay count 0", ZELCAP_IOCTL_SET_OVERLAY_RECT, region(0, {0, 0, 10, 10}), 0},
        {"overlay count 65", ZELCAP_IOCTL_SET_OVERLAY_RECT, region65, 0},
        {"overlay count beyond length", ZELCAP_IOCTL_SET_OVERLAY_RECT, countTwoInOneSlot, 0},
        {"overlay rect inverted", ZELCAP_IOCTL_SET_OVERLAY_RECT, region(1, {10, 0, 5, 10}), 0},
        {"overlay offset inverted", ZELCAP_IOCTL_SET_OVERLAY_OFFSET, bytesOf(ZELCAP_RECT{0, 10, 10, 5}), 0},
        {"interval above 10 s", ZELCAP_IOCTL_STREAM_INIT, bytesOf(uint32_t(10000001)), 0},
        {"capture without data", ZELCAP_IOCTL_ADD_BUFFER, bytesOf(noData), kHeader},
        {"capture without length", ZELCAP_IOCTL_ADD_BUFFER, bytesOf(noLength), kHeader},
        {"partial copy of 0 bytes", ZELCAP_IOCTL_PARTIAL_CAPTURE, bytesOf(noCount), kHeader},
        {"partial copy beyond the buffer", ZELCAP_IOCTL_PARTIAL_CAPTURE, bytesOf(tooLong), kHeader},
        {"alloc-mem size field", ZELCAP_IOCTL_SET_ALLOC_MEM, bytesOf(ZELCAP_ALLOC_MEM{23, 0, 4096, 640, 480, 16}), 0},
        {"block past the frame buffer", ZELCAP_IOCTL_SET_ALLOC_MEM,
         bytesOf(ZELCAP_ALLOC_MEM{24, 2097152 - 100, 153600, 640, 480, 16}), 0},
    };
    // One output buffer of kHeader serves every case. Header cases pass its full length and the
    // rest pass 0.
    std::vector<uint8_t> output(kHeader);
    // Every case here has a correct length, so a refusal can only come from the record's contents.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ZELCAP_STATE before = State();
        EXPECT_EQ(Send(device_, c.code, c.input.data(), static_cast<DWORD>(c.input.size()), output.data(),
                       c.outputLength),
                  DWORD(ERROR_INVALID_PARAMETER));
        EXPECT_TRUE(SameState(before, State()));
    }

    // The limits themselves are accepted, and 8 bits with or without a table.
    EXPECT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(1024, 768, 8)), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(1, 1, 6)), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(160, 120, 0)), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(160, 120, 0, table.address())), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Config(ZELCAP_IOCTL_CONFIG_DISPLAY, Display(255, 127, 127, -128, 7, 3)), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Config(ZELCAP_IOCTL_CONFIG_SOURCE, Source(2, 3)), DWORD(ERROR_SUCCESS));
    // The block ends exactly at the 2097152-byte frame buffer, while the refused case starting 100
    // bytes before the end runs past it.
    EXPECT_EQ(Config(ZELCAP_IOCTL_SET_ALLOC_MEM, ZELCAP_ALLOC_MEM{24, 2097152 - 153600, 153600, 640, 480, 16}),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Init(ZELCAP_MAX_FRAME_INTERVAL), DWORD(ERROR_SUCCESS));
    // The state holds the last accepted value of each record. The format is code 0 with the table,
    // sent after the 1024x768 and 1x1 formats.
    const ZELCAP_STATE state = State();
    EXPECT_EQ(state.format.code, 0u);
    EXPECT_EQ(state.format.tableAddress, table.address());
    EXPECT_EQ(state.display.hue, -128);
    EXPECT_EQ(state.source.connector, 3u);
    EXPECT_EQ(state.frameInterval, uint32_t(ZELCAP_MAX_FRAME_INTERVAL));
}

TEST_F(ZelcapTest, SwitchesOverlayAndStreamStateRules) {
    // Capture and overlay switches take effect at once and need no stream.
    EXPECT_EQ(Do(ZELCAP_IOCTL_CAPTURE_ON), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Do(ZELCAP_IOCTL_OVERLAY_ON), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(State().captureOn, 1u);
    EXPECT_EQ(State().overlayOn, 1u);
    EXPECT_EQ(Do(ZELCAP_IOCTL_CAPTURE_OFF), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Do(ZELCAP_IOCTL_OVERLAY_OFF), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(State().captureOn, 0u);
    EXPECT_EQ(State().overlayOn, 0u);

    uint32_t value = 0;
    // The key colour is a fixed value the driver answers through a 4-byte output.
    ASSERT_EQ(Query(device_, ZELCAP_IOCTL_GET_KEY_COLOUR, value), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(value, 0x00FF00FFu);
    // The overlay needs the off-screen block the last ALLOC_MEM announced.
    ASSERT_EQ(Config(ZELCAP_IOCTL_SET_ALLOC_MEM, ZELCAP_ALLOC_MEM{24, 4096, 0, 1024, 768, 16}), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Query(device_, ZELCAP_IOCTL_GET_OVERLAY_MODE, value), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(Config(ZELCAP_IOCTL_SET_ALLOC_MEM, ZELCAP_ALLOC_MEM{24, 1572864, 153600, 1024, 768, 16}),
              DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Query(device_, ZELCAP_IOCTL_GET_OVERLAY_MODE, value), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(State().allocMem.addrOffset, 1572864u);

    ZELCAP_OVERLAY_REGION region{};
    region.count = 1;
    region.rects[0] = {10, 20, 330, 260};
    ASSERT_EQ(Config(ZELCAP_IOCTL_SET_OVERLAY_RECT, region), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(State().overlay.count, 1u);
    EXPECT_EQ(State().overlay.rects[0].bottom, 260);
    // The 64-rectangle maximum: 1012 + 16 * 64 = 2036 bytes, with the last rectangle at 4 + 63 *
    // 16 = 1012.
    std::vector<uint8_t> many(1012 + 16 * 64);
    const uint32_t count = 64;
    std::memcpy(many.data(), &count, 4);
    const ZELCAP_RECT last{5, 6, 7, 8};
    std::memcpy(many.data() + 4 + 63 * 16, &last, 16);
    ASSERT_EQ(Send(device_, ZELCAP_IOCTL_SET_OVERLAY_RECT, many.data(), static_cast<DWORD>(many.size())),
              DWORD(ERROR_SUCCESS));
    EXPECT_EQ(State().overlay.count, 64u);
    EXPECT_EQ(State().overlay.rects[63].right, 7);
    ASSERT_EQ(Config(ZELCAP_IOCTL_SET_OVERLAY_OFFSET, ZELCAP_RECT{0, 0, 320, 240}), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(State().overlayOffset.right, 320);

    // Stream requests need a stream; a second initialisation is refused.
    for (DWORD code : {ZELCAP_IOCTL_STREAM_START, ZELCAP_IOCTL_STREAM_STOP, ZELCAP_IOCTL_STREAM_RESET,
                       ZELCAP_IOCTL_STREAM_FINI, ZELCAP_IOCTL_CAP_TO_SYSBUF})
        EXPECT_EQ(Do(code), DWORD(ERROR_NOT_READY)) << std::hex << code;
    // A position query and a capture are refused ERROR_NOT_READY without a stream, like the stream
    // requests above.
    EXPECT_EQ(Query(device_, ZELCAP_IOCTL_GET_POSITION, value), DWORD(ERROR_NOT_READY));
    Capture capture(64);
    EXPECT_EQ(capture.Start(device_), DWORD(ERROR_NOT_READY));
    // Init is refused with ERROR_BUSY while a stream exists, however many handles are open. Every
    // test must end its stream through FINI or by closing the owner.
    ASSERT_EQ(Init(), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(State().streamState, uint32_t(ZELCAP_STREAM_INITIALISED));
    EXPECT_EQ(Init(), DWORD(ERROR_BUSY));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));  // a running stream stays running
    EXPECT_EQ(State().streamState, uint32_t(ZELCAP_STREAM_RUNNING));
    // Stop is a separate state from initialised. FINI from it returns to ZELCAP_STREAM_NONE, after
    // which the stream requests above would again be refused.
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_STOP), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(State().streamState, uint32_t(ZELCAP_STREAM_STOPPED));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_FINI), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(State().streamState, uint32_t(ZELCAP_STREAM_NONE));
    EXPECT_EQ(Do(ZELCAP_IOCTL_RELEASE_SYSBUF), DWORD(ERROR_SUCCESS));  // harmless at any time
    // A code the driver does not handle gets ERROR_INVALID_FUNCTION, not the
    // ERROR_INVALID_PARAMETER of a known code with bad lengths.
    EXPECT_EQ(Do(0x1D0000 + 4 * 0x900), DWORD(ERROR_INVALID_FUNCTION));
}

TEST_F(ZelcapTest, EveryFormatFillsItsBitmapAndNeverWritesPastTheBuffer) {
    // The table is filled with a non-trivial pattern so that an 8-bit frame made through it
    // differs from one made without it.
    GlobalTable table;
    for (uint32_t i = 0; i < ZELCAP_TRANSLATION_TABLE_SIZE; ++i) table.bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_SOURCE, Source(1, 2)), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_DISPLAY, Display(150, 80, 70, -20, 2, 3)), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Init(), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));
    // Code 0 is sent with the table each time and every other code without one, so the same loop
    // covers both kinds of formats.
    for (uint32_t code = 0; code < pixfmt::kFormatCount; ++code) {
        SCOPED_TRACE(testing::Message() << "format code " << code);
        ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(160, 120, code, code == 0 ? table.address() : 0)),
                  DWORD(ERROR_SUCCESS));
        const uint32_t size = pixfmt::ImageSize(code, 160, 120);
        // The short buffer is a little over half the image. For an image of 1000 bytes it is 503:
        // the driver must fill exactly those bytes, report 503 as used and leave the guard alone.
        const DWORD shortLength = size / 2 + 3;
        Capture whole(size), part(shortLength);
        // Both captures wait before the clock runs, and nextFrameNumber is read after they are
        // queued. Tick(2) then gives the older capture, whole, frame first and part frame first +
        // 1.
        ASSERT_EQ(whole.Start(device_), DWORD(ERROR_IO_PENDING));
        ASSERT_EQ(part.Start(device_), DWORD(ERROR_IO_PENDING));
        const uint64_t first = State().nextFrameNumber;
        // Tick returns how many frames the clock produced. With a running stream and the manual
        // clock each tick makes one frame.
        ASSERT_EQ(tc->Tick(2), 2u);
        ASSERT_TRUE(whole.Done());
        ASSERT_TRUE(part.Done());
        EXPECT_EQ(whole.Status(), STATUS_SUCCESS);
        EXPECT_EQ(whole.header.dwBytesUsed, size);
        EXPECT_EQ(part.header.dwBytesUsed, shortLength);
        EXPECT_TRUE(whole.GuardIntact());
        EXPECT_TRUE(part.GuardIntact());
        const uint8_t* used = code == 0 ? table.bytes : nullptr;
        // The state still carries this loop's format, so the reference has the same size and code
        // as the capture.
        const auto expected = Reference(State(), first, used);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), whole.data()));
        const auto next = Reference(State(), first + 1, used);
        // Only the first shortLength bytes of the next frame are compared, the part the short
        // buffer could hold.
        EXPECT_TRUE(std::equal(next.begin(), next.begin() + shortLength, part.data()));
    }
}

TEST_F(ZelcapTest, EightBitFramesFollowTheTableOfTheLastFormatRequest) {
    GlobalTable table;
    // Entries step down from 255 every 128 indices, and the copy keeps this first table after the
    // memory is rewritten.
    for (uint32_t i = 0; i < ZELCAP_TRANSLATION_TABLE_SIZE; ++i) table.bytes[i] = static_cast<uint8_t>(255 - (i >> 7));
    const std::vector<uint8_t> first(table.bytes, table.bytes + ZELCAP_TRANSLATION_TABLE_SIZE);
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_SOURCE, Source(0, 1)), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_DISPLAY, Display(128, 64, 64, 0, 0, 0)), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(64, 48, 0, table.address())), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Init(), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));
    const uint32_t size = pixfmt::ImageSize(0, 64, 48);

    struct Grabbed {
        std::vector<uint8_t> bytes;
        uint64_t number = 0;
    };
    // The frame number is read after the capture is queued but before the tick, so it names the
    // frame that capture receives.
    auto grab = [&](Grabbed& out) {
        Capture capture(size);
        ASSERT_EQ(capture.Start(device_), DWORD(ERROR_IO_PENDING));
        out.number = State().nextFrameNumber;
        ASSERT_EQ(tc->Tick(1), 1u);
        ASSERT_TRUE(capture.Done());
        out.bytes.assign(capture.data(), capture.data() + size);
    };
    // The reference is built from the current state, so the format request in force when the frame
    // was made must still be the latest one.
    auto follows = [&](const Grabbed& grabbed, const uint8_t* with) {
        return Reference(State(), grabbed.number, with) == grabbed.bytes;
    };

    Grabbed frame;
    grab(frame);
    EXPECT_TRUE(follows(frame, first.data()));
    // The table is taken with the format request: a rewrite shows only once it is sent again.
    for (uint32_t i = 0; i < ZELCAP_TRANSLATION_TABLE_SIZE; ++i) table.bytes[i] = static_cast<uint8_t>(i & 0x3F);
    grab(frame);
    EXPECT_TRUE(follows(frame, first.data()));
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(64, 48, 0, table.address())), DWORD(ERROR_SUCCESS));
    grab(frame);
    EXPECT_TRUE(follows(frame, table.bytes));

    // The first table again: the change is noticed by content, not by address.
    std::copy(first.begin(), first.end(), table.bytes);
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(64, 48, 0, table.address())), DWORD(ERROR_SUCCESS));
    grab(frame);
    EXPECT_TRUE(follows(frame, first.data()));

    // Without a table the indices are a 64-step grey scale.
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(64, 48, 0)), DWORD(ERROR_SUCCESS));
    grab(frame);
    const auto [low, high] = std::minmax_element(frame.bytes.begin(), frame.bytes.end());
    EXPECT_LE(*high, 63);
    EXPECT_GE(*high - *low, 40);
}

TEST_F(ZelcapTest, ManualClockMakesFramesOnlyWhenTickedOldestCaptureFirst) {
    // On the manual clock time moves only in frames made while the stream runs. Stream time is
    // frame count times 33367 us, truncated to whole milliseconds.
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_SOURCE, Source(0, 1)), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(160, 120, 1)), DWORD(ERROR_SUCCESS));
    const uint32_t size = pixfmt::ImageSize(1, 160, 120);
    ASSERT_EQ(Init(), DWORD(ERROR_SUCCESS));
    Capture a(size), b(size);
    ASSERT_EQ(a.Start(device_), DWORD(ERROR_IO_PENDING));  // captures may wait before the start
    EXPECT_EQ(tc->Tick(3), 0u);                            // no frames before the start
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(b.Start(device_), DWORD(ERROR_IO_PENDING));
    // The pause gives any other source of frames time to act. On the manual clock neither capture
    // may complete, and both are counted as pending.
    Sleep(50);
    EXPECT_FALSE(a.Done());
    EXPECT_EQ(State().pendingCaptures, 2u);

    const uint64_t produced = State().framesProduced;
    // Frame 1 goes to a, stamped 33367 us, so 33 ms. Of the next two, frame 2 goes to b at 66734
    // us, so 66, and frame 3 finds no capture. The three frames end at 100101 us, which the
    // position query reports as 100.
    ASSERT_EQ(tc->Tick(1), 1u);
    ASSERT_TRUE(a.Done());
    EXPECT_FALSE(b.Done());
    EXPECT_EQ(a.header.dwTimeCaptured, 33u);  // one NTSC frame, 33367 us
    ASSERT_EQ(tc->Tick(2), 2u);
    ASSERT_TRUE(b.Done());
    EXPECT_EQ(b.header.dwTimeCaptured, 66u);
    EXPECT_EQ(State().framesProduced, produced + 3);
    uint32_t position = 0;
    ASSERT_EQ(Query(device_, ZELCAP_IOCTL_GET_POSITION, position), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(position, 100u);

    // Stopped, the clock makes nothing and the stream time stands still; pending captures wait.
    Capture c(size);
    // Stopped, Tick makes 0 frames and the position stays at 100. After the restart, frame 4 ends
    // at 133468 us, so c reads 133.
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_STOP), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(c.Start(device_), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(tc->Tick(5), 0u);
    ASSERT_EQ(Query(device_, ZELCAP_IOCTL_GET_POSITION, position), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(position, 100u);
    EXPECT_FALSE(c.Done());
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(tc->Tick(1), 1u);
    ASSERT_TRUE(c.Done());
    EXPECT_EQ(c.header.dwTimeCaptured, 133u);
}

// The paced clock of the benchmarks: a frame as soon as a capture waits while the
// stream runs, none while it is stopped.
TEST_F(ZelcapTest, PacedClockMakesAFrameAsSoonAsACaptureWaits) {
    // No tick is issued anywhere in this test: completions come from the paced clock alone, or
    // from the single tick after switching back.
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(32, 24, 1)), DWORD(ERROR_SUCCESS));
    const uint32_t size = pixfmt::ImageSize(1, 32, 24);
    ASSERT_EQ(Init(), DWORD(ERROR_SUCCESS));
    tc->SetManualClock(ZELCAP_CLOCK_PACED);
    EXPECT_EQ(State().manualClock, 1u);
    // A paced frame is made only when a capture waits, so none can find an empty queue, and
    // framesSkipped must not move.
    const uint64_t skipped = State().framesSkipped;
    Capture early(size);
    ASSERT_EQ(early.Start(device_), DWORD(ERROR_IO_PENDING));
    Sleep(20);
    EXPECT_FALSE(early.Done()) << "no frame before the start";
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(early.Wait());
    for (int i = 0; i < 3; ++i) {
        Capture next(size);
        // The frame may be made before Start returns, so an immediate success is accepted as well
        // as ERROR_IO_PENDING.
        const DWORD started = next.Start(device_);
        EXPECT_TRUE(started == ERROR_IO_PENDING || started == ERROR_SUCCESS);
        EXPECT_TRUE(next.Wait());
        EXPECT_GT(next.header.dwBytesUsed, 0u);
    }
    EXPECT_EQ(State().framesSkipped, skipped);
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_STOP), DWORD(ERROR_SUCCESS));
    Capture stopped(size);
    ASSERT_EQ(stopped.Start(device_), DWORD(ERROR_IO_PENDING));
    Sleep(20);
    EXPECT_FALSE(stopped.Done());
    // Back on the plain manual clock, restarting the stream does not complete the waiting capture;
    // one Tick does.
    tc->SetManualClock(1);
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));
    Sleep(20);
    EXPECT_FALSE(stopped.Done()) << "the plain manual clock waits for a tick";
    ASSERT_EQ(tc->Tick(1), 1u);
    EXPECT_TRUE(stopped.Done());
}

TEST_F(ZelcapTest, FrameIntervalComesFromTheStandardOrTheStream) {
    // A zero interval takes the standard's interval: 33367 us for standard 0 and 40000 us for 1
    // and 2. A nonzero interval overrides it, but values under 1000 us are raised to 1000.
    const struct {
        uint32_t standard, interval, effective;
    } cases[] = {
        {0, 0, 33367}, {1, 0, 40000}, {2, 0, 40000}, {0, 50000, 50000}, {1, 30, 1000}, {2, 999, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "standard " << c.standard << " interval " << c.interval);
        // The source is set before Init, and FINI at the end of the loop lets the next Init
        // through without ERROR_BUSY.
        ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_SOURCE, Source(c.standard, 1)), DWORD(ERROR_SUCCESS));
        ASSERT_EQ(Init(c.interval), DWORD(ERROR_SUCCESS));
        ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));
        EXPECT_EQ(State().effectiveInterval, c.effective);
        ASSERT_EQ(tc->Tick(30), 30u);
        uint32_t position = 0;
        ASSERT_EQ(Query(device_, ZELCAP_IOCTL_GET_POSITION, position), DWORD(ERROR_SUCCESS));
        // After 30 frames the position is 30 * interval / 1000 ms. For standard 0 that is 30 *
        // 33367 / 1000 = 1001.
        EXPECT_EQ(position, 30 * c.effective / 1000);
        ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_FINI), DWORD(ERROR_SUCCESS));
    }
}

TEST_F(ZelcapTest, SkippedFramesAreCountedAndReportedOnce) {
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(32, 24, 1)), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Init(), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));
    // Three frames with no capture queued are three skips.
    const uint64_t skippedBefore = State().framesSkipped;
    ASSERT_EQ(tc->Tick(3), 3u);
    EXPECT_EQ(State().framesSkipped, skippedBefore + 3);

    // Skips that happened while nobody asked are answered at once.
    Capture report(0);
    // Skips already counted answer a WAIT_ERROR at once with their count, 3 here, and leave none
    // unreported.
    EXPECT_EQ(report.Start(device_, ZELCAP_IOCTL_WAIT_ERROR), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(report.value, 3u);

    // A waiting report completes with the first skip; a frame that finds a capture is no skip.
    Capture wait(0), capture(pixfmt::ImageSize(1, 32, 24));
    // Of three frames, the first fills the capture and is no skip. The second skip completes the
    // waiting report with 1, and the third stays in skipsUnreported for the next report, which
    // returns 1 at once.
    ASSERT_EQ(wait.Start(device_, ZELCAP_IOCTL_WAIT_ERROR), DWORD(ERROR_IO_PENDING));
    ASSERT_EQ(capture.Start(device_), DWORD(ERROR_IO_PENDING));
    ASSERT_EQ(tc->Tick(1), 1u);
    EXPECT_TRUE(capture.Done());
    EXPECT_FALSE(wait.Done());
    ASSERT_EQ(tc->Tick(2), 2u);
    ASSERT_TRUE(wait.Done());
    EXPECT_EQ(wait.Status(), STATUS_SUCCESS);
    EXPECT_EQ(wait.value, 1u);
    EXPECT_EQ(State().skipsUnreported, 1u);  // the second skip waits for the next report
    Capture again(0);
    EXPECT_EQ(again.Start(device_, ZELCAP_IOCTL_WAIT_ERROR), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(again.value, 1u);

    // A reset leaves a waiting report alone; finalisation ends it.
    Capture last(0);
    // A report waiting across a reset keeps waiting, while FINI cancels it.
    ASSERT_EQ(last.Start(device_, ZELCAP_IOCTL_WAIT_ERROR), DWORD(ERROR_IO_PENDING));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_RESET), DWORD(ERROR_SUCCESS));
    EXPECT_FALSE(last.Done());
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_FINI), DWORD(ERROR_SUCCESS));
    ASSERT_TRUE(last.Done());
    EXPECT_EQ(last.Status(), STATUS_CANCELLED);
}

TEST_F(ZelcapTest, ResetCancelsEveryPendingCaptureWithoutWritingTheHeader) {
    // The setup queues two ADD_BUFFER captures and one CAP_TO_SYSBUF request. pendingCaptures
    // counts only the former, and the latter has its own counter.
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(32, 24, 6)), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Init(), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));
    const uint32_t size = pixfmt::ImageSize(6, 32, 24);
    Capture a(size), b(size), sysbuf(0);
    ASSERT_EQ(a.Start(device_), DWORD(ERROR_IO_PENDING));
    ASSERT_EQ(b.Start(device_), DWORD(ERROR_IO_PENDING));
    ASSERT_EQ(sysbuf.Start(device_, ZELCAP_IOCTL_CAP_TO_SYSBUF), DWORD(ERROR_IO_PENDING));

    // Stop alone leaves them pending.
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_STOP), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(State().pendingCaptures, 2u);
    EXPECT_FALSE(a.Done());

    // Every pending request ends cancelled before the reset answers. Their headers keep the
    // constructor's 12345, and the stream keeps its stopped state.
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_RESET), DWORD(ERROR_SUCCESS));
    // Ended before the reset answered.
    for (const Capture* capture : {&a, &b, &sysbuf}) {
        EXPECT_TRUE(capture->Done());
        EXPECT_EQ(capture->Status(), STATUS_CANCELLED);
    }
    EXPECT_EQ(a.header.dwBytesUsed, 12345u);
    EXPECT_EQ(b.header.dwBytesUsed, 12345u);
    const ZELCAP_STATE state = State();
    EXPECT_EQ(state.streamState, uint32_t(ZELCAP_STREAM_STOPPED));
    EXPECT_EQ(state.pendingCaptures + state.pendingSystemBufferCaptures, 0u);
    // Through GetOverlappedResult the cancelled NTSTATUS reads as ERROR_OPERATION_ABORTED.
    EXPECT_EQ(a.Result(device_), DWORD(ERROR_OPERATION_ABORTED));

    // Finalisation ends captures too, and the stream with them.
    Capture c(size);
    // A capture queued on a stopped stream is cancelled by FINI without writing its header, and
    // the stream goes back to none.
    ASSERT_EQ(c.Start(device_), DWORD(ERROR_IO_PENDING));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_FINI), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(c.Done());
    EXPECT_EQ(c.Status(), STATUS_CANCELLED);
    EXPECT_EQ(c.header.dwBytesUsed, 12345u);
    EXPECT_EQ(State().streamState, uint32_t(ZELCAP_STREAM_NONE));
}

TEST_F(ZelcapTest, SystemBufferHoldsTheNextFrameForPartialCopies) {
    // A partial copy needs a frame held in the system buffer. Before CAP_TO_SYSBUF has completed,
    // it is refused ERROR_NOT_READY.
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_SOURCE, Source(0, 2)), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(80, 60, 2)), DWORD(ERROR_SUCCESS));
    const uint32_t size = pixfmt::ImageSize(2, 80, 60);
    ASSERT_EQ(Init(), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));

    Capture copy(size + 100);
    copy.header.dwReserved[1] = size + 100;
    ASSERT_EQ(copy.Start(device_, ZELCAP_IOCTL_PARTIAL_CAPTURE), DWORD(ERROR_NOT_READY));

    Capture sysbuf(0);
    // CAP_TO_SYSBUF waits like a capture until the next frame, which becomes the held frame for
    // the copies below.
    ASSERT_EQ(sysbuf.Start(device_, ZELCAP_IOCTL_CAP_TO_SYSBUF), DWORD(ERROR_IO_PENDING));
    EXPECT_FALSE(sysbuf.Done());
    const uint64_t number = State().nextFrameNumber;
    ASSERT_EQ(tc->Tick(1), 1u);
    ASSERT_TRUE(sysbuf.Done());
    EXPECT_EQ(sysbuf.Status(), STATUS_SUCCESS);
    const auto expected = Reference(State(), number, nullptr);

    // The whole frame into a larger buffer: only the frame's bytes are written.
    ASSERT_EQ(copy.Start(device_, ZELCAP_IOCTL_PARTIAL_CAPTURE), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(copy.header.dwBytesUsed, size);
    EXPECT_EQ(copy.header.dwTimeCaptured, 33u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), copy.data()));
    EXPECT_EQ(copy.data()[size], 0xA5);
    // A part of it: dwReserved[0] is the offset, dwReserved[1] the count.
    Capture part(50);
    part.header.dwReserved[0] = 100;
    part.header.dwReserved[1] = 50;
    ASSERT_EQ(part.Start(device_, ZELCAP_IOCTL_PARTIAL_CAPTURE), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(part.header.dwBytesUsed, 50u);
    EXPECT_TRUE(std::equal(expected.begin() + 100, expected.begin() + 150, part.data()));
    EXPECT_TRUE(part.GuardIntact());
    // The offset is size - 10 and the count 50, so only the last 10 bytes are copied. An offset
    // equal to size is refused outright.
    Capture tail(50);  // the count runs past the frame's end: only the rest is copied
    tail.header.dwReserved[0] = size - 10;
    tail.header.dwReserved[1] = 50;
    ASSERT_EQ(tail.Start(device_, ZELCAP_IOCTL_PARTIAL_CAPTURE), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(tail.header.dwBytesUsed, 10u);
    EXPECT_TRUE(std::equal(expected.end() - 10, expected.end(), tail.data()));
    EXPECT_EQ(tail.data()[10], 0xA5);
    Capture outside(50);
    outside.header.dwReserved[0] = size;
    outside.header.dwReserved[1] = 50;
    EXPECT_EQ(outside.Start(device_, ZELCAP_IOCTL_PARTIAL_CAPTURE), DWORD(ERROR_INVALID_PARAMETER));

    // A second release is accepted as well. Afterwards a partial copy is refused ERROR_NOT_READY
    // again until another frame is held.
    ASSERT_EQ(Do(ZELCAP_IOCTL_RELEASE_SYSBUF), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Do(ZELCAP_IOCTL_RELEASE_SYSBUF), DWORD(ERROR_SUCCESS));
    Capture late(size);
    late.header.dwReserved[1] = size;
    EXPECT_EQ(late.Start(device_, ZELCAP_IOCTL_PARTIAL_CAPTURE), DWORD(ERROR_NOT_READY));
}

TEST_F(ZelcapTest, SingleFrameWithoutOverlappedCompletesWithTheNextFrame) {
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(160, 120, 8)), DWORD(ERROR_SUCCESS));
    const uint32_t size = pixfmt::ImageSize(8, 160, 120);
    std::vector<uint8_t> buffer(size);
    VIDEOHDR header{};
    header.lpData = buffer.data();
    header.dwBufferLength = size;
    // The single-frame sequence: init (30), start, a waiting capture, stop, fini.
    ASSERT_EQ(Init(30), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));
    std::atomic<uint32_t> ticked{0};
    // The ticker waits until the capture is queued. A tick made earlier would be a skip, and the
    // synchronous Send below would never return.
    std::thread ticker([&] {
        while (State().pendingCaptures == 0) Sleep(1);
        ticked = tc->Tick(1);
    });
    // Without an OVERLAPPED this call blocks until the ticker's frame completes the capture.
    EXPECT_EQ(Send(device_, ZELCAP_IOCTL_ADD_BUFFER, &header, kHeader, &header, kHeader), DWORD(ERROR_SUCCESS));
    ticker.join();
    EXPECT_EQ(ticked.load(), 1u);
    EXPECT_EQ(header.dwBytesUsed, size);
    EXPECT_EQ(header.dwTimeCaptured, 1u);  // one period of 1000 us
    EXPECT_EQ(Do(ZELCAP_IOCTL_STREAM_STOP), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Do(ZELCAP_IOCTL_STREAM_FINI), DWORD(ERROR_SUCCESS));
}

// A source or picture setting sent between two frames shows from the next frame on, as
// the channel dialogs' live preview relies on.
TEST_F(ZelcapTest, ASettingSentBetweenFramesShowsFromTheNextFrameOn) {
    using Pixels = std::vector<uint8_t>;  // 32-bit B,G,R,0
    // The pixels are B, G, R, 0, so the luma weights go 0.114 to B, 0.587 to G and 0.299 to R. The
    // mean divides by the pixel count, size / 4.
    auto meanLuma = [](const Pixels& p) {
        double sum = 0;
        for (size_t i = 0; i + 3 < p.size(); i += 4) sum += 0.114 * p[i] + 0.587 * p[i + 1] + 0.299 * p[i + 2];
        return sum / double(p.size() / 4);
    };
    // Zero for a grey pixel. A spread of 2 or less over the whole image means the picture has no
    // colour.
    auto spread = [](const Pixels& p) {  // largest difference between a pixel's colours
        int most = 0;
        for (size_t i = 0; i + 3 < p.size(); i += 4)
            most = std::max({most, std::abs(p[i] - p[i + 1]), std::abs(p[i + 1] - p[i + 2]), std::abs(p[i] - p[i + 2])});
        return most;
    };
    struct Case {
        const char* name;
        ZELCAP_CONFIG_SOURCE source;
        ZELCAP_CONFIG_DISPLAY display;
        std::function<bool(const Pixels& before, const Pixels& after)> shows;
        uint32_t interval;  // the clock's interval after the change
    };
    // Each case starts from colour bars on connector 1 with neutral controls, so its "shows" check
    // compares a changed frame with the same baseline.
    const ZELCAP_CONFIG_SOURCE bars = Source(0, 1);
    const ZELCAP_CONFIG_DISPLAY neutral = Display(128, 64, 64, 0, 0, 0);
    const Case cases[] = {
        {"brightness 200", bars, Display(200, 64, 64, 0, 0, 0),
         [&](const Pixels& b, const Pixels& a) { return meanLuma(a) > meanLuma(b) + 40; }, ZELCAP_NTSC_FRAME_INTERVAL},
        {"brightness 40", bars, Display(40, 64, 64, 0, 0, 0),
         [&](const Pixels& b, const Pixels& a) { return meanLuma(a) < meanLuma(b) - 40; }, ZELCAP_NTSC_FRAME_INTERVAL},
        {"saturation 0", bars, Display(128, 0, 64, 0, 0, 0),
         [&](const Pixels& b, const Pixels& a) { return spread(b) > 100 && spread(a) <= 2; }, ZELCAP_NTSC_FRAME_INTERVAL},
        {"hue 64", bars, Display(128, 64, 64, 64, 0, 0),
         [&](const Pixels& b, const Pixels& a) { return a != b && std::abs(meanLuma(a) - meanLuma(b)) < 20; },
         ZELCAP_NTSC_FRAME_INTERVAL},
        {"contrast 0", bars, Display(128, 64, 0, 0, 0, 0),
         [&](const Pixels& b, const Pixels& a) { return spread(b) > 100 && a != b; }, ZELCAP_NTSC_FRAME_INTERVAL},
        {"S-Video connector", Source(0, 2), neutral, [](const Pixels& b, const Pixels& a) { return a != b; },
         ZELCAP_NTSC_FRAME_INTERVAL},
        {"PAL standard", Source(1, 1), neutral, [](const Pixels&, const Pixels&) { return true; },
         ZELCAP_PAL_FRAME_INTERVAL},
    };
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(64, 48, 3)), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Init(), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));
    const uint32_t size = pixfmt::ImageSize(3, 64, 48);
    // The frame number is read after queueing and before the tick, as in the other grab helpers.
    auto grab = [&](Pixels& out, uint64_t& number) {
        Capture capture(size);
        ASSERT_EQ(capture.Start(device_), DWORD(ERROR_IO_PENDING));
        number = State().nextFrameNumber;
        ASSERT_EQ(tc->Tick(1), 1u);
        ASSERT_TRUE(capture.Done());
        out.assign(capture.data(), capture.data() + size);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_SOURCE, bars), DWORD(ERROR_SUCCESS));
        ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_DISPLAY, neutral), DWORD(ERROR_SUCCESS));
        Pixels before, after;
        uint64_t first = 0, second = 0;
        grab(before, first);
        // Both records are sent between the two grabs, so the second frame must already match the
        // reference built from the new state.
        ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_SOURCE, c.source), DWORD(ERROR_SUCCESS));
        ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_DISPLAY, c.display), DWORD(ERROR_SUCCESS));
        grab(after, second);
        const ZELCAP_STATE state = State();
        EXPECT_EQ(after, Reference(state, second, nullptr));
        EXPECT_TRUE(c.shows(before, after));
        // The PAL case changes only the interval to the PAL frame interval. The other cases keep
        // NTSC, because each case first returns to the NTSC bar source.
        EXPECT_EQ(state.effectiveInterval, c.interval);
    }
}

TEST_F(ZelcapTest, RealClockStreamsWhileOtherRequestsArrive) {
    // On the real clock frames come on their own, so this test waits on events and never calls
    // Tick.
    tc->SetManualClock(0);
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(64, 48, 7)), DWORD(ERROR_SUCCESS));
    const uint32_t size = pixfmt::ImageSize(7, 64, 48);
    ASSERT_EQ(Init(2000), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));
    std::atomic<bool> done{false};
    // A second handle keeps sending position queries and display records while frames are made.
    // Their results are ignored; only the captures on device_ are checked.
    std::thread other([&] {
        HANDLE second = Open();
        uint32_t brightness = 0;
        while (!done) {
            uint32_t position = 0;
            Query(second, ZELCAP_IOCTL_GET_POSITION, position);
            SendRecord(second, ZELCAP_IOCTL_CONFIG_DISPLAY, Display(brightness++ % 256, 64, 64, 0, 0, 0));
        }
    });
    // Two captures are kept in flight. Each one that completes is replaced, so a frame usually
    // finds a capture waiting.
    std::deque<std::unique_ptr<Capture>> flight;
    uint32_t completed = 0, lastTime = 0;
    bool ordered = true;
    for (int i = 0; i < 2; ++i) {
        flight.push_back(std::make_unique<Capture>(size));
        ASSERT_EQ(flight.back()->Start(device_), DWORD(ERROR_IO_PENDING));
    }
    while (completed < 60) {
        ASSERT_TRUE(flight.front()->Wait()) << "no frame from the real clock";
        EXPECT_EQ(flight.front()->header.dwBytesUsed, size);
        // Capture times must never go down from one completion to the next, since the oldest
        // capture is filled first.
        ordered = ordered && flight.front()->header.dwTimeCaptured >= lastTime;
        lastTime = flight.front()->header.dwTimeCaptured;
        ++completed;
        flight.pop_front();
        flight.push_back(std::make_unique<Capture>(size));
        ASSERT_EQ(flight.back()->Start(device_), DWORD(ERROR_IO_PENDING));
    }
    EXPECT_TRUE(ordered);
    // The reset ends whatever is still in flight, by a frame or by cancellation, before the other
    // thread is told to stop.
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_RESET), DWORD(ERROR_SUCCESS));
    for (auto& capture : flight) {
        EXPECT_TRUE(capture->Done());  // completed with a frame or cancelled, never left open
        EXPECT_TRUE(capture->Status() == STATUS_SUCCESS || capture->Status() == STATUS_CANCELLED);
    }
    done = true;
    other.join();
}

TEST_F(ZelcapTest, FaultsRefusePendOrCompleteChosenRequests) {
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(32, 24, 3)), DWORD(ERROR_SUCCESS));
    const uint32_t size = pixfmt::ImageSize(3, 32, 24);
    uint32_t value = 0;

    // Refuse with a status, once; then the request works again.
    tc->SetFault(ZELCAP_IOCTL_GET_OVERLAY_MODE, ZELCAP_FAULT_FAIL, STATUS_DEVICE_BUSY, 1);
    EXPECT_EQ(Query(device_, ZELCAP_IOCTL_GET_OVERLAY_MODE, value), DWORD(ERROR_BUSY));
    EXPECT_EQ(Query(device_, ZELCAP_IOCTL_GET_OVERLAY_MODE, value), DWORD(ERROR_SUCCESS));
    // Fail at once (no status given) until cleared, and the refused request changes nothing.
    tc->SetFault(ZELCAP_IOCTL_STREAM_INIT, ZELCAP_FAULT_FAIL, 0, 0);
    EXPECT_EQ(Init(), DWORD(ERROR_GEN_FAILURE));
    EXPECT_EQ(Init(), DWORD(ERROR_GEN_FAILURE));
    // A refused Init leaves no stream behind, so Init succeeds once the fault is set back to none.
    EXPECT_EQ(State().streamState, uint32_t(ZELCAP_STREAM_NONE));
    tc->SetFault(ZELCAP_IOCTL_STREAM_INIT, ZELCAP_FAULT_NONE, 0, 0);
    ASSERT_EQ(Init(), DWORD(ERROR_SUCCESS));

    // A capture refused at once, as the stream's fallback expects to see it.
    tc->SetFault(ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_FAULT_FAIL, STATUS_NOT_SUPPORTED, 1);
    // The capture is refused before the header is written, so dwBytesUsed keeps 12345.
    Capture refused(size);
    EXPECT_EQ(refused.Start(device_), DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(refused.header.dwBytesUsed, 12345u);

    // Complete at once: a frame now, whatever the clock.
    tc->SetFault(ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_FAULT_COMPLETE, 0, 1);
    Capture now(size);
    EXPECT_EQ(now.Start(device_), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(now.header.dwBytesUsed, size);
    tc->SetFault(ZELCAP_IOCTL_CAP_TO_SYSBUF, ZELCAP_FAULT_COMPLETE, 0, 1);
    EXPECT_EQ(Do(ZELCAP_IOCTL_CAP_TO_SYSBUF), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(State().systemBufferBytes, size);

    // Pend forever, until a reset ends it.
    tc->SetFault(ZELCAP_IOCTL_STREAM_START, ZELCAP_FAULT_PEND, 0, 1);
    Capture held(0);
    ASSERT_EQ(held.Start(device_, ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(tc->Tick(3), 0u);
    EXPECT_FALSE(held.Done());
    EXPECT_EQ(State().pendingHeld, 1u);
    EXPECT_EQ(State().streamState, uint32_t(ZELCAP_STREAM_INITIALISED));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_RESET), DWORD(ERROR_SUCCESS));
    ASSERT_TRUE(held.Done());
    EXPECT_EQ(held.Status(), STATUS_CANCELLED);

    // ... or until its handle closes.
    HANDLE second = Open();
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    // Count 0 keeps the pend fault on GET_KEY_COLOUR until ClearFaults. Closing the second handle
    // cancels the held request it sent and drops pendingHeld back to 0.
    tc->SetFault(ZELCAP_IOCTL_GET_KEY_COLOUR, ZELCAP_FAULT_PEND, 0, 0);
    OVERLAPPED overlapped{};
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    overlapped.hEvent = event;
    EXPECT_FALSE(DeviceIoControl(second, ZELCAP_IOCTL_GET_KEY_COLOUR, nullptr, 0, &value, 4, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    Close(second);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(static_cast<NTSTATUS>(overlapped.Internal), STATUS_CANCELLED);
    CloseHandle(event);
    EXPECT_EQ(State().pendingHeld, 0u);
    tc->ClearFaults();
    EXPECT_EQ(Query(device_, ZELCAP_IOCTL_GET_KEY_COLOUR, value), DWORD(ERROR_SUCCESS));
}

// Every pending request can be cancelled by the thread that sent it; a stuck one is
// ended by nothing else (a kernel that never ends a capture, for the driver's bounded
// waits).
TEST_F(ZelcapTest, CancelIoEndsPendingRequestsAndAloneEndsStuckOnes) {
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(32, 24, 3)), DWORD(ERROR_SUCCESS));
    const uint32_t size = pixfmt::ImageSize(3, 32, 24);
    ASSERT_EQ(Init(), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));

    // A capture, a CAP_TO_SYSBUF and a WAIT_ERROR are queued, then a capture made stuck. Only the
    // stuck one is untouched by reset and FINI.
    Capture pending(size), sysbuf(0), report(0);
    ASSERT_EQ(pending.Start(device_), DWORD(ERROR_IO_PENDING));
    ASSERT_EQ(sysbuf.Start(device_, ZELCAP_IOCTL_CAP_TO_SYSBUF), DWORD(ERROR_IO_PENDING));
    ASSERT_EQ(report.Start(device_, ZELCAP_IOCTL_WAIT_ERROR), DWORD(ERROR_IO_PENDING));
    tc->SetFault(ZELCAP_IOCTL_ADD_BUFFER, ZELCAP_FAULT_STUCK, 0, 1);
    Capture stuck(size);
    ASSERT_EQ(stuck.Start(device_), DWORD(ERROR_IO_PENDING));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_RESET), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(pending.Done());
    EXPECT_TRUE(sysbuf.Done());
    EXPECT_FALSE(report.Done()) << "a reset leaves the skip report";
    EXPECT_FALSE(stuck.Done());
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_FINI), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(report.Done());
    EXPECT_FALSE(stuck.Done()) << "nor does a finalisation end a stuck request";
    EXPECT_EQ(State().pendingHeld, 1u);

    // CancelIo ends the requests this thread sent on device_, the stuck capture included. The
    // capture still reads ERROR_OPERATION_ABORTED with its header unwritten.
    ASSERT_TRUE(CancelIo(device_));
    ASSERT_TRUE(stuck.Done());
    EXPECT_EQ(stuck.Result(device_), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(stuck.header.dwBytesUsed, 12345u);
    EXPECT_EQ(State().pendingHeld, 0u);

    // A capture waiting for its frame, cancelled: the next frame is skipped.
    ASSERT_EQ(Init(), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));
    Capture waiting(size);
    // Cancelling a queued capture removes it from pendingCaptures, so the next frame finds no
    // capture and is counted as a skip.
    ASSERT_EQ(waiting.Start(device_), DWORD(ERROR_IO_PENDING));
    ASSERT_TRUE(CancelIo(device_));
    ASSERT_TRUE(waiting.Done());
    EXPECT_EQ(waiting.Result(device_), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(State().pendingCaptures, 0u);
    const uint64_t skippedBefore = State().framesSkipped;  // the count runs on across streams
    EXPECT_EQ(tc->Tick(1), 1u);
    EXPECT_EQ(State().framesSkipped, skippedBefore + 1);
    EXPECT_EQ(waiting.header.dwBytesUsed, 12345u);
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_FINI), DWORD(ERROR_SUCCESS));
}

// The fault sweep's tool: a fault placed on the Nth request from now, whatever its code,
// once, ahead of a fault set for that code.
TEST_F(ZelcapTest, FaultAtAPlaceHitsThatRequestOnly) {
    uint32_t value = 0;
    // SetFaultAt counts from the next request, starting at 0. Request 0 succeeds and request 1
    // meets the code fault, ERROR_BUSY. Request 2 takes the place fault, ERROR_NOT_SUPPORTED,
    // ahead of the code fault. Request 3 meets the code fault again.
    tc->SetFault(ZELCAP_IOCTL_GET_KEY_COLOUR, ZELCAP_FAULT_FAIL, STATUS_DEVICE_BUSY, 0);
    tc->SetFaultAt(2, ZELCAP_FAULT_FAIL, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Query(device_, ZELCAP_IOCTL_GET_OVERLAY_MODE, value), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Query(device_, ZELCAP_IOCTL_GET_KEY_COLOUR, value), DWORD(ERROR_BUSY));
    EXPECT_EQ(Query(device_, ZELCAP_IOCTL_GET_KEY_COLOUR, value), DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(Query(device_, ZELCAP_IOCTL_GET_KEY_COLOUR, value), DWORD(ERROR_BUSY));
    EXPECT_EQ(Query(device_, ZELCAP_IOCTL_GET_OVERLAY_MODE, value), DWORD(ERROR_SUCCESS));

    // Cleared with the other faults before its turn.
    tc->SetFaultAt(0, ZELCAP_FAULT_FAIL, 0);
    tc->ClearFaults();
    EXPECT_EQ(Query(device_, ZELCAP_IOCTL_GET_OVERLAY_MODE, value), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(Query(device_, ZELCAP_IOCTL_GET_KEY_COLOUR, value), DWORD(ERROR_SUCCESS));
}

TEST_F(ZelcapTest, LogRecordsEveryRequestWithItsBytesInOrder) {
    const ZELCAP_CONFIG_SOURCE source = Source(1, 2);
    const ZELCAP_CONFIG_DISPLAY bad = Display(999, 64, 64, 0, 0, 0);
    uint32_t value = 0;
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_SOURCE, source), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Query(device_, ZELCAP_IOCTL_GET_KEY_COLOUR, value), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_DISPLAY, bad), DWORD(ERROR_INVALID_PARAMETER));  // refused ones too
    // The refused display request is logged like the two accepted ones, so the count is 3.
    ASSERT_EQ(tc->LogCount(), 3u);

    ZELCAP_LOG_ENTRY entry{};
    uint8_t bytes[64] = {};
    // GetLogEntry answers 1 for a recorded index and copies the request's input bytes into the
    // buffer. An index past the last entry answers 0.
    ASSERT_EQ(tc->GetLogEntry(0, &entry, bytes, sizeof(bytes)), 1);
    EXPECT_EQ(entry.code, uint32_t(ZELCAP_IOCTL_CONFIG_SOURCE));
    EXPECT_EQ(entry.inputLength, 12u);
    EXPECT_EQ(std::memcmp(bytes, &source, sizeof(source)), 0);
    ASSERT_EQ(tc->GetLogEntry(1, &entry, bytes, sizeof(bytes)), 1);
    EXPECT_EQ(entry.code, uint32_t(ZELCAP_IOCTL_GET_KEY_COLOUR));
    EXPECT_EQ(entry.inputLength, 0u);
    EXPECT_EQ(entry.outputLength, 4u);
    ASSERT_EQ(tc->GetLogEntry(2, &entry, bytes, sizeof(bytes)), 1);
    EXPECT_EQ(entry.code, uint32_t(ZELCAP_IOCTL_CONFIG_DISPLAY));
    EXPECT_EQ(std::memcmp(bytes, &bad, sizeof(bad)), 0);
    EXPECT_EQ(tc->GetLogEntry(3, &entry, bytes, sizeof(bytes)), 0);

    tc->ClearLog();
    EXPECT_EQ(tc->LogCount(), 0u);
}

// The request log costs memory per request: it is off unless asked for (test programs
// ask through ZELCAP_REQUEST_LOG_ENV) and keeps the most recent ZELCAP_LOG_CAPACITY.
TEST_F(ZelcapTest, LogIsKeptOnlyWhileOnAndIsBounded) {
    uint32_t value = 0;
    // SetUp cleared the log, so this query is the only entry.
    ASSERT_EQ(Query(device_, ZELCAP_IOCTL_GET_KEY_COLOUR, value), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(tc->LogCount(), 1u) << "test programs run with the log on";
    // Turning the log off empties it at once, and requests made while off are not recorded.
    tc->SetRequestLog(0);
    EXPECT_EQ(tc->LogCount(), 0u);
    ASSERT_EQ(Query(device_, ZELCAP_IOCTL_GET_KEY_COLOUR, value), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(tc->LogCount(), 0u);

    tc->SetRequestLog(1);
    // One source request and then ZELCAP_LOG_CAPACITY key-colour queries make one entry more than
    // the log holds. The source request, the oldest, is dropped.
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_SOURCE, Source(0, 1)), DWORD(ERROR_SUCCESS));
    for (uint32_t i = 0; i < ZELCAP_LOG_CAPACITY; ++i)
        ASSERT_EQ(Query(device_, ZELCAP_IOCTL_GET_KEY_COLOUR, value), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(tc->LogCount(), uint32_t(ZELCAP_LOG_CAPACITY));
    ZELCAP_LOG_ENTRY entry{};
    ASSERT_EQ(tc->GetLogEntry(0, &entry, nullptr, 0), 1);
    EXPECT_EQ(entry.code, uint32_t(ZELCAP_IOCTL_GET_KEY_COLOUR)) << "the oldest gave way";
    // The newest request lands at the last index, with its own 12 input bytes in the entry.
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_SOURCE, Source(1, 2)), DWORD(ERROR_SUCCESS));
    uint8_t bytes[12] = {};
    ASSERT_EQ(tc->GetLogEntry(ZELCAP_LOG_CAPACITY - 1, &entry, bytes, sizeof(bytes)), 1);
    const ZELCAP_CONFIG_SOURCE newest = Source(1, 2);
    EXPECT_EQ(entry.code, uint32_t(ZELCAP_IOCTL_CONFIG_SOURCE));
    EXPECT_EQ(std::memcmp(bytes, &newest, sizeof(newest)), 0) << "a reused record holds the new bytes";
}

TEST_F(ZelcapTest, ClosingAHandleEndsItsRequestsAndTheStreamItOwns) {
    // Two handles each queue a capture, and the stream is owned by device_ through Init.
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(32, 24, 1)), DWORD(ERROR_SUCCESS));
    const uint32_t size = pixfmt::ImageSize(1, 32, 24);
    HANDLE other = Open();
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    ASSERT_EQ(Init(), DWORD(ERROR_SUCCESS));  // owned by device_
    Capture mine(size), theirs(size);
    ASSERT_EQ(mine.Start(device_), DWORD(ERROR_IO_PENDING));
    ASSERT_EQ(theirs.Start(other), DWORD(ERROR_IO_PENDING));

    // Closing the other handle cancels only its capture. The stream, and the capture sent through
    // device_, are untouched.
    Close(other);  // ends only what came through it
    ASSERT_TRUE(theirs.Done());
    EXPECT_EQ(theirs.Status(), STATUS_CANCELLED);
    EXPECT_FALSE(mine.Done());
    EXPECT_EQ(State().streamState, uint32_t(ZELCAP_STREAM_INITIALISED));

    // Closing the owner cancels its capture and ends the stream as well.
    Close(device_);  // the stream's owner: the stream ends too
    ASSERT_TRUE(mine.Done());
    EXPECT_EQ(mine.Status(), STATUS_CANCELLED);
    EXPECT_EQ(State().streamState, uint32_t(ZELCAP_STREAM_NONE));
}

TEST_F(ZelcapTest, StopsWithItsClockAndStartsAgainFresh) {
    // A stream on the real clock, ended by closing its handle, then the driver stopped.
    tc->SetManualClock(0);
    ASSERT_EQ(Config(ZELCAP_IOCTL_CONFIG_FORMAT, Format(48, 36, 2)), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Init(1000), DWORD(ERROR_SUCCESS));
    ASSERT_EQ(Do(ZELCAP_IOCTL_STREAM_START), DWORD(ERROR_SUCCESS));
    Capture capture(pixfmt::ImageSize(2, 48, 36));
    ASSERT_EQ(capture.Start(device_), DWORD(ERROR_IO_PENDING));
    ASSERT_TRUE(capture.Wait());
    Close(device_);

    // Stopped and started again through the service manager.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(manager, u"zelcap", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOPPED));
    EXPECT_EQ(CreateFileW(kDevicePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    // The test control is looked up again after the restart, and both control_ and tc are set to
    // it, so every later test's SetUp uses the driver's new one.
    auto proc = reinterpret_cast<ZELCAP_TEST_CONTROL_PROC>(
        platform::KernelModuleSymbol(u"zelcap", ZELCAP_TEST_CONTROL_SYMBOL));
    ASSERT_NE(proc, nullptr);
    control_ = tc = proc();
    device_ = Open();
    ASSERT_NE(device_, INVALID_HANDLE_VALUE);
    // The restarted driver shows its start-up state: no stream, the real clock, a 320-wide format
    // with code 1 and no frames produced. The ioBase from the registry is still in place.
    const ZELCAP_STATE state = State();
    EXPECT_EQ(state.streamState, uint32_t(ZELCAP_STREAM_NONE));
    EXPECT_EQ(state.manualClock, 0u);
    EXPECT_EQ(state.format.width, 320u);  // the power-on format
    EXPECT_EQ(state.format.code, 1u);
    EXPECT_EQ(state.framesProduced, 0u);
    EXPECT_EQ(state.ioBase, 768u);
}


}  // namespace
