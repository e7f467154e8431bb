// Kernel driver module zelcap.SYS: the entry the service manager calls, the dispatch
// routines, and the exported test control. The capture unit itself is CaptureDevice.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "display/hwdesc.h"
#include "platform/machine.h"
#include "win/ddk.h"
#include "win/winreg.h"
#include "zelcap/capture_device.h"
#include "zelcap/zelcap_control.h"

namespace {

// The one device of the loaded driver, for the test control.
std::atomic<zelcap::CaptureDevice*> g_device{nullptr};

// Device extension laid out by IoCreateDevice (sized by sizeof(Extension)); DriverEntry fills in
// the CaptureDevice pointer before any dispatch routine is installed.
struct Extension {
    zelcap::CaptureDevice* device;
};

// Works only on the device DriverEntry created: the extension's pointer is read without a check.
zelcap::CaptureDevice* DeviceOf(DEVICE_OBJECT* device) {
    return static_cast<Extension*>(device->DeviceExtension)->device;
}

// Completes with no bytes returned and hands back the same status, so a dispatch routine can
// return the call's result directly.
NTSTATUS CompleteNow(IRP* irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchCreateClose(DEVICE_OBJECT*, IRP* irp) { return CompleteNow(irp, STATUS_SUCCESS); }

// The device cancels the handle's pending requests and finalises a stream the handle owns before
// the cleanup request itself completes.
NTSTATUS DispatchCleanup(DEVICE_OBJECT* device, IRP* irp) {
    DeviceOf(device)->Cleanup(irp->FileObject);
    return CompleteNow(irp, STATUS_SUCCESS);
}

// No completion here: DeviceControl either completes the request or marks it pending and returns
// STATUS_PENDING.
NTSTATUS DispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp) { return DeviceOf(device)->DeviceControl(irp); }

// The device fills IoStatus before it calls this hook, so the hook only completes.
void CompleteIrp(IRP* irp) { IoCompleteRequest(irp, IO_NO_INCREMENT); }

// Cancel routine set by ArmCancel: CancelRequest takes the request off its queue and completes it
// as cancelled.
void CancelIrp(DEVICE_OBJECT* device, IRP* irp) { DeviceOf(device)->CancelRequest(irp); }

void ArmCancel(IRP* irp) { IoSetCancelRoutine(irp, CancelIrp); }

// IoSetCancelRoutine returns the routine it replaces; null means a cancellation has already
// claimed the request, so false leaves it to CancelRequest.
bool DisarmCancel(IRP* irp) { return IoSetCancelRoutine(irp, nullptr) != nullptr; }

// DriverExtension holds the DEVICE_OBJECT only once DriverEntry succeeded; g_device is cleared
// before the delete so test-control calls made afterwards find no device.
void DriverUnload(DRIVER_OBJECT* driver) {
    auto* device = static_cast<DEVICE_OBJECT*>(driver->DriverExtension);
    if (!device) return;
    zelcap::CaptureDevice* core = DeviceOf(device);
    g_device.store(nullptr);
    delete core;  // stops the clock and cancels what is still pending
    IoDeleteDevice(device);
    driver->DriverExtension = nullptr;
}

// ---------------------------------------------------------------------------------------
// Parameters key

class ParametersKey {
public:
    // A null registryPath falls back to the default service path; if the key cannot be opened or
    // created, key_ stays null, every write is skipped and every read returns its fallback.
    explicit ParametersKey(LPCWSTR registryPath) {
        std::u16string path = registryPath ? registryPath : u"SYSTEM\\CurrentControlSet\\Services\\zelcap";
        path += u"\\Parameters";
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                            nullptr, &key_, nullptr) != ERROR_SUCCESS)
            key_ = nullptr;
    }
    ~ParametersKey() {
        if (key_) RegCloseKey(key_);
    }
    ParametersKey(const ParametersKey&) = delete;
    ParametersKey& operator=(const ParametersKey&) = delete;

    void WriteDword(LPCWSTR name, uint32_t value) {
        Write(name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    }
    void WriteString(LPCWSTR name, const std::u16string& value) {
        // Size in bytes with the terminating null: "zelcap" gives (6 + 1) * 2 = 14.
        Write(name, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
              static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)));
    }
    // Every process that boots the machine loads the driver: a value that is already
    // there as it would be written is left alone, which spares a write transaction.
    void Write(LPCWSTR name, DWORD type, const BYTE* data, DWORD size) {
        if (!key_) return;
        // Values over 256 bytes are never compared and are always written.
        BYTE stored[256];
        DWORD storedType = 0, storedSize = sizeof(stored);
        // A failed query (absent value, or stored data larger than the buffer) or any difference
        // in type, size or bytes leads to the write.
        if (size <= sizeof(stored) &&
            RegQueryValueExW(key_, name, nullptr, &storedType, stored, &storedSize) == ERROR_SUCCESS &&
            storedType == type && storedSize == size && std::memcmp(stored, data, size) == 0)
            return;
        RegSetValueExW(key_, name, 0, type, data, size);
    }
    // Gives the fallback unless the value exists, is REG_DWORD and is exactly four bytes.
    uint32_t ReadDword(LPCWSTR name, uint32_t fallback) {
        if (!key_) return fallback;
        DWORD type = 0, value = 0, size = sizeof(value);
        if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
            type != REG_DWORD || size != sizeof(value))
            return fallback;
        return value;
    }

private:
    HKEY key_ = nullptr;
};

}  // namespace

// Creates the device named by the hardware description, publishes the hardware
// information under the service's Parameters key and reads the installation settings
// from there. Registry writes are best effort: the device works without them.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(DRIVER_OBJECT* driver, LPCWSTR registryPath) {
    // A second DriverEntry while a device is loaded fails without touching the registry.
    if (g_device.load()) return STATUS_DEVICE_BUSY;  // one capture unit per machine
    const hw::HardwareDescription description = hw::LoadHardwareDescription(hw::HardwareDescriptionFile());
    // An empty name in the hardware description gives "zelcap".
    const std::u16string name = platform::FromUtf8(description.deviceName.empty() ? "zelcap" : description.deviceName);

    ParametersKey parameters(registryPath);
    parameters.WriteString(u"DeviceName", name);
    parameters.WriteDword(u"FBSize", description.frameBufferSize);
    parameters.WriteDword(u"ZelVgaChip", description.chip);
    parameters.WriteDword(u"Decoder", description.decoder);
    parameters.WriteDword(u"Scaler", description.scaler);
    parameters.WriteDword(u"TunerExist", description.tuner ? 1 : 0);
    // The InstallSettings defaults (990, 11, 10) serve as fallbacks for absent or malformed
    // values.
    zelcap::InstallSettings settings;
    settings.ioBase = parameters.ReadDword(u"IOBase", settings.ioBase);
    settings.interrupt = parameters.ReadDword(u"Interrupt", settings.interrupt);
    settings.frameBuffer = parameters.ReadDword(u"FrameBF", settings.frameBuffer);

    DEVICE_OBJECT* device = nullptr;
    // On failure nothing has been created yet: no CaptureDevice exists and g_device stays null.
    const NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), name.c_str(), &device);
    if (!NT_SUCCESS(status)) return status;

    zelcap::HardwareInfo hardware;
    hardware.chip = description.chip;
    hardware.frameBufferSize = description.frameBufferSize;
    hardware.decoder = description.decoder;
    hardware.scaler = description.scaler;
    hardware.tuner = description.tuner;
    hardware.skipFrames = description.skipFrames;
    zelcap::IoHooks io;
    io.markPending = IoMarkIrpPending;
    io.complete = CompleteIrp;
    io.armCancel = ArmCancel;
    io.disarmCancel = DisarmCancel;
    // Constructing the device starts its clock thread, whose member is declared last.
    auto* core = new zelcap::CaptureDevice(hardware, settings, io);
    // The log costs an allocation per request: only test programs ask for it.
    const char* log = std::getenv(ZELCAP_REQUEST_LOG_ENV);
    // Any non-empty value other than "0" turns the log on: "1" enables it, while unset, "" and "0"
    // leave it off.
    core->SetRequestLog(log != nullptr && *log != 0 && std::string_view(log) != "0");
    // Stored before the dispatch table is filled, so every dispatch routine finds the device.
    static_cast<Extension*>(device->DeviceExtension)->device = core;

    driver->DriverExtension = device;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->DriverUnload = DriverUnload;
    // Published last, so the test control reaches the device only once it is fully set up.
    g_device.store(core);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------
// Test control

namespace {

// Each test-control entry loads g_device once and does nothing, or returns 0, when no device is
// loaded; this one also refuses a null state.
int TcGetState(ZELCAP_STATE* state) {
    zelcap::CaptureDevice* device = g_device.load();
    if (!device || !state) return 0;
    device->GetState(state);
    return 1;
}

// ZELCAP_CLOCK_PACED selects the paced manual clock, any other nonzero value the plain manual
// clock, and 0 the free-running clock.
void TcSetManualClock(int manual) {
    if (zelcap::CaptureDevice* device = g_device.load())
        device->SetManualClock(manual != 0, manual == ZELCAP_CLOCK_PACED);
}

uint32_t TcTick(uint32_t periods) {
    zelcap::CaptureDevice* device = g_device.load();
    return device ? device->Tick(periods) : 0;
}

uint32_t TcLogCount() {
    zelcap::CaptureDevice* device = g_device.load();
    return device ? device->LogCount() : 0;
}

int TcGetLogEntry(uint32_t index, ZELCAP_LOG_ENTRY* entry, void* input, uint32_t capacity) {
    zelcap::CaptureDevice* device = g_device.load();
    return device && device->GetLogEntry(index, entry, input, capacity) ? 1 : 0;
}

void TcClearLog() {
    if (zelcap::CaptureDevice* device = g_device.load()) device->ClearLog();
}

void TcSetFault(uint32_t code, uint32_t action, int32_t status, uint32_t count) {
    if (zelcap::CaptureDevice* device = g_device.load()) device->SetFault(code, action, status, count);
}

void TcClearFaults() {
    if (zelcap::CaptureDevice* device = g_device.load()) device->ClearFaults();
}

void TcSetRequestLog(int on) {
    if (zelcap::CaptureDevice* device = g_device.load()) device->SetRequestLog(on != 0);
}

void TcSetFaultAt(uint32_t skip, uint32_t action, int32_t status) {
    if (zelcap::CaptureDevice* device = g_device.load()) device->SetFaultAt(skip, action, status);
}

void TcForgetPictures() {
    if (zelcap::CaptureDevice* device = g_device.load()) device->ForgetPictures();
}

// Positional initialisation: the order must match the field order of ZELCAP_TEST_CONTROL, with the
// version first.
const ZELCAP_TEST_CONTROL kTestControl = {
    ZELCAP_TEST_CONTROL_VERSION, TcGetState, TcSetManualClock, TcTick,   TcLogCount,
    TcGetLogEntry,               TcClearLog, TcSetFault,       TcClearFaults, TcSetRequestLog, TcSetFaultAt,
    TcForgetPictures,
};

}  // namespace

// The table is static and available even when no driver device is loaded; its functions check
// g_device on each call.
extern "C" __attribute__((visibility("default"))) const ZELCAP_TEST_CONTROL* ZelcapTestControl(void) {
    return &kTestControl;
}
