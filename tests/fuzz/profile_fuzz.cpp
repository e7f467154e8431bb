// Fuzz target: the values the driver reads from the registry (the per-user capture
// settings and the kernel driver's hardware parameters) with wrong types, sizes, negative
// and huge numbers, and a settings file of any bytes loaded on top. The input then opens
// the capture channel, reads the format back and runs a short stream. After each input:
// no crash, every request that reached the kernel had its record's length, the format
// the driver reports never carries a wrapped image size, every stream buffer came back
// once and the kernel holds nothing; the registry is put back as it was. Its seeds, shaped
// like the values and settings files of a real machine, come from profile_seeds.py.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/testhooks.h"
#include "support/machine_support.h"
#include "support/stream_session.h"
#include "finding.h"

namespace {

const ZELCAP_TEST_CONTROL* gControl = nullptr;
std::string gSettingsFile;

const char16_t kUserKey[] = u"Software\\Microsoft\\Multimedia\\Video Capture\\zelcap";
const char16_t kParametersKey[] = u"SYSTEM\\CurrentControlSet\\Services\\zelcap\\Parameters";
const char16_t* const kUserValues[] = {u"Width",      u"Height",     u"Format",   u"Connector",
                                       u"VideoStd",   u"Hue",        u"Saturation", u"Brightness",
                                       u"Contrast",   u"HFilter",    u"VFilter"};
const char16_t* const kHardwareValues[] = {u"FBSize", u"ZelVgaChip", u"Decoder", u"Scaler", u"TunerExist"};

struct Saved {
    std::u16string name;
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};
std::vector<Saved> gHardware;  // the parameters as provisioned

HKEY OpenKey(HKEY root, const char16_t* path) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        Finding("cannot open a registry key");
    return key;
}

// A value of a fuzzed type and size: mostly 4-byte numbers that matter, sometimes not.
void WriteValue(FuzzedDataProvider& in, HKEY key, const char16_t* name) {
    static const DWORD kNumbers[] = {0, 1, 2, 3, 7, 8, 127, 128, 255, 256, 320, 640, 1024, 1025, 65536, 65537,
                                     0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFF80, 273, 274};
    switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0: RegDeleteValueW(key, name); return;
    case 1:
    case 2: {
        const DWORD v = kNumbers[in.ConsumeIntegralInRange<size_t>(0, std::size(kNumbers) - 1)];
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
        return;
    }
    case 3: {
        const DWORD v = in.ConsumeIntegral<DWORD>();
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
        return;
    }
    default: {
        static const DWORD kTypes[] = {REG_DWORD, REG_SZ, REG_BINARY, REG_QWORD, REG_MULTI_SZ, REG_NONE};
        const DWORD type = kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)];
        const std::vector<BYTE> bytes = in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange<size_t>(0, 12));
        RegSetValueExW(key, name, 0, type, bytes.empty() ? nullptr : bytes.data(), static_cast<DWORD>(bytes.size()));
        return;
    }
    }
}

// The format as the driver reports it; its image size must be the real one.
void CheckFormat(HDRVR channel) {
    DWORD needed = 0;
    VIDEOCONFIGPARMS parms{};
    parms.lpdwReturn = &needed;
    if (SendDriverMessage(channel, DVM_FORMAT, VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_QUERYSIZE,
                          reinterpret_cast<LPARAM>(&parms)) != DV_ERR_OK)
        return;
    if (needed < sizeof(BITMAPINFOHEADER) || needed > 4096) Finding("format size " + std::to_string(needed));
    std::vector<BYTE> block(needed);
    parms = VIDEOCONFIGPARMS{};
    parms.lpData1 = block.data();
    parms.dwSize1 = needed;
    if (SendDriverMessage(channel, DVM_FORMAT, VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_CURRENT,
                          reinterpret_cast<LPARAM>(&parms)) != DV_ERR_OK)
        return;
    BITMAPINFOHEADER bi{};
    std::memcpy(&bi, block.data(), sizeof bi);
    if (bi.biWidth <= 0 || bi.biHeight == 0 || bi.biBitCount == 0) return;
    const uint64_t row = ((uint64_t(bi.biWidth) * bi.biBitCount + 31) / 32) * 4;
    const uint64_t image = row * uint64_t(bi.biHeight < 0 ? -int64_t(bi.biHeight) : bi.biHeight);
    if (image != bi.biSizeImage)
        Finding("the format says " + std::to_string(bi.biSizeImage) + " bytes for a " + std::to_string(bi.biWidth) +
                " x " + std::to_string(bi.biHeight) + " image of " + std::to_string(image));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static const auto machine = vctest::CreateFreshMachine();
    setenv(ZELCAP_REQUEST_LOG_ENV, "1", 1);  // the request-length check reads the kernel's log
    // The machine lives as long as this process: its registry needs no file.
    platform::KeepRegistryInMemory();
    std::atexit([] { vctest::RemoveMachine(machine); });
    vctest::ProvisionTestMachine();
    gControl = vctest::KernelControl();
    if (!gControl) Finding("the kernel driver did not start");
    gSettingsFile = (machine / "settings.cfg").string();
    HKEY key = OpenKey(HKEY_LOCAL_MACHINE, kParametersKey);
    for (const char16_t* name : kHardwareValues) {
        Saved s;
        s.name = name;
        DWORD size = 0;
        if (RegQueryValueExW(key, name, nullptr, &s.type, nullptr, &size) == ERROR_SUCCESS) {
            s.present = true;
            s.data.resize(size);
            RegQueryValueExW(key, name, nullptr, &s.type, s.data.data(), &size);
        }
        gHardware.push_back(std::move(s));
    }
    RegCloseKey(key);
    if (!OpenDriver(u"msvideo", nullptr, 0)) Finding("the driver does not load");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    gControl->ClearFaults();
    gControl->ClearLog();
    gControl->SetManualClock(1);

    HKEY user = OpenKey(HKEY_CURRENT_USER, kUserKey);
    HKEY hardware = OpenKey(HKEY_LOCAL_MACHINE, kParametersKey);
    for (const char16_t* name : kUserValues)
        if (in.ConsumeBool()) WriteValue(in, user, name);
    for (const char16_t* name : kHardwareValues)
        if (in.ConsumeIntegralInRange(0, 3) == 0) WriteValue(in, hardware, name);

    const bool loadFile = in.ConsumeBool();
    const std::vector<BYTE> file = in.ConsumeBytes<BYTE>(in.ConsumeIntegralInRange<size_t>(0, 80));
    if (HDRVR channel = vctest::OpenChannel(VIDEO_IN)) {
        if (loadFile) {
            FILE* f = std::fopen(gSettingsFile.c_str(), "wb");
            if (!f) Finding("cannot write the settings file");
            if (!file.empty()) std::fwrite(file.data(), 1, file.size(), f);
            std::fclose(f);
            SendDriverMessage(channel, DVM_CONFIGURESTORAGE, reinterpret_cast<LPARAM>(gSettingsFile.c_str()),
                              VIDEO_CONFIGURE_GET);
        }
        CheckFormat(channel);
        {
            vctest::StreamLedger ledger(2, 64 * 1024);
            ledger.channel = channel;
            if (vctest::StreamInit(channel, ledger, 0) == DV_ERR_OK) {
                for (size_t i = 0; i < ledger.Count(); ++i) ledger.Add(i);
                SendDriverMessage(channel, DVM_STREAM_START, 0, 0);
                gControl->Tick(1);
                SendDriverMessage(channel, DVM_STREAM_FINI, 0, 0);
            }
            CloseDriver(channel, 0, 0);
            Check(ledger.FinalProblems(), "stream buffers:");
        }
    }
    Check(vctest::CheckKernelIdle(gControl), "kernel after the channel closed:");
    Check(vctest::CheckRequestLengths(gControl), "kernel request log:");

    // Back as it was: no per-user settings, the provisioned hardware parameters.
    for (const char16_t* name : kUserValues) RegDeleteValueW(user, name);
    for (const Saved& s : gHardware) {
        if (s.present)
            RegSetValueExW(hardware, s.name.c_str(), 0, s.type, s.data.data(), static_cast<DWORD>(s.data.size()));
        else
            RegDeleteValueW(hardware, s.name.c_str());
    }
    RegCloseKey(user);
    RegCloseKey(hardware);
    return 0;
}
