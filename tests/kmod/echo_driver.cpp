// A kernel driver module for the I/O manager's tests (see echo_driver.h).
#include "echo_driver.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "win/ddk.h"
#include "win/winreg.h"

// Exported functions get default visibility and C linkage, so they can be looked up by their plain
// names in the loaded module.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// State is shared by the dispatch routines, the worker thread and the exported functions. Its
// mutex guards record, held, queue and stopping, and the worker's wait uses it with the wake
// condition.
struct State {
    std::mutex mutex;
    std::condition_variable wake;
    EchoRecord record{};
    std::deque<IRP*> held;   // IOCTL_ECHO_HOLD
    std::deque<IRP*> queue;  // IOCTL_ECHO_ASYNC, for the worker
    bool stopping = false;
    std::thread worker;
    DEVICE_OBJECT* device = nullptr;
    std::u16string registryPath;
};
// DriverEntry creates it and Unload deletes it. The exported functions dereference it unchecked,
// so they may only be called while the driver is loaded.
State* g_state = nullptr;

// Status and Information are stored before IoCompleteRequest. The status is returned so that a
// dispatch routine can return this call's result directly.
NTSTATUS Complete(IRP* irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The worker completes IOCTL_ECHO_ASYNC requests. Example: with input length 3, buffer[0] = 0x41
// and output length 8, all 8 bytes become 0x41 and Information is 8. With input length 0 the fill
// byte is 0.
void Worker() {
    std::unique_lock lock(g_state->mutex);
    for (;;) {
        g_state->wake.wait(lock, [] { return g_state->stopping || !g_state->queue.empty(); });
        // The worker returns only when the queue is empty. A stop request therefore still lets
        // every queued request be completed first.
        if (g_state->queue.empty()) return;
        IRP* irp = g_state->queue.front();
        g_state->queue.pop_front();
        // The mutex is released while filling and completing, so dispatch routines can queue new
        // requests meanwhile.
        lock.unlock();
        auto* buffer = static_cast<BYTE*>(irp->SystemBuffer);
        const BYTE fill = irp->InputBufferLength ? buffer[0] : 0;
        if (irp->OutputBufferLength) std::memset(buffer, fill, irp->OutputBufferLength);
        Complete(irp, STATUS_SUCCESS, irp->OutputBufferLength);
        lock.lock();
    }
}

// The erase does nothing if the request has already left held. In either case the cancellation
// completes the request.
void CancelHeld(DEVICE_OBJECT*, IRP* irp) {
    {
        std::lock_guard lock(g_state->mutex);
        std::erase(g_state->held, irp);
    }
    Complete(irp, STATUS_CANCELLED, 0);
}

NTSTATUS DispatchCreate(DEVICE_OBJECT*, IRP* irp) {
    {
        std::lock_guard lock(g_state->mutex);
        ++g_state->record.creates;
    }
    // The create is counted before the access check, so refused opens are counted too.
    if (irp->FileObject->DesiredAccess & GENERIC_EXECUTE) return Complete(irp, STATUS_ACCESS_DENIED, 0);
    return Complete(irp, STATUS_SUCCESS, 0);
}

// A held request is taken only if its cancel routine could still be cleared. A null result means
// the request's cancellation already owns it and CancelHeld will complete it.
NTSTATUS DispatchCleanup(DEVICE_OBJECT*, IRP* irp) {
    std::deque<IRP*> mine;
    {
        std::lock_guard lock(g_state->mutex);
        ++g_state->record.cleanups;
        for (auto it = g_state->held.begin(); it != g_state->held.end();) {
            if ((*it)->FileObject == irp->FileObject && IoSetCancelRoutine(*it, nullptr)) {
                mine.push_back(*it);
                it = g_state->held.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The collected requests are completed after the mutex is released.
    for (IRP* pending : mine) Complete(pending, STATUS_CANCELLED, 0);
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchClose(DEVICE_OBJECT*, IRP* irp) {
    {
        std::lock_guard lock(g_state->mutex);
        ++g_state->record.closes;
    }
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS DispatchControl(DEVICE_OBJECT*, IRP* irp) {
    auto* buffer = static_cast<BYTE*>(irp->SystemBuffer);
    const ULONG in = irp->InputBufferLength, out = irp->OutputBufferLength;
    {
        std::lock_guard lock(g_state->mutex);
        // The record is updated for every control code, including ones the driver rejects.
        g_state->record.systemBuffer = buffer;
        g_state->record.inputLength = in;
        g_state->record.outputLength = out;
    }
    switch (irp->IoControlCode) {
        case IOCTL_ECHO_TRANSFORM:
            // Example: in = 2 with bytes {0x0F, 0xF0} and out = 4 gives {0xF0, 0x0F, 0xEE, 0xEE},
            // with Information reported as 104.
            for (ULONG i = 0; i < in; ++i) buffer[i] = static_cast<BYTE>(~buffer[i]);
            for (ULONG i = in; i < out; ++i) buffer[i] = 0xEE;
            return Complete(irp, STATUS_SUCCESS, out + 100);
        case IOCTL_ECHO_STATUS: {
            if (in < sizeof(EchoStatusRequest)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            EchoStatusRequest request;
            // The request is copied out first, because the 0xAB fill on the next line overwrites
            // the buffer.
            std::memcpy(&request, buffer, sizeof request);
            if (out) std::memset(buffer, 0xAB, out);
            // With leaveIncomplete set, Information is set but IoCompleteRequest is not called;
            // the status goes back to the caller as is.
            if (request.leaveIncomplete) {
                irp->IoStatus.Information = out;
                return request.status;
            }
            return Complete(irp, request.status, out);
        }
        case IOCTL_ECHO_HOLD: {
            // The cancel routine is set under the mutex before the push. A CancelHeld that runs at
            // once waits on that mutex and then finds the request in held.
            IoMarkIrpPending(irp);
            std::lock_guard lock(g_state->mutex);
            IoSetCancelRoutine(irp, CancelHeld);
            g_state->held.push_back(irp);
            return STATUS_PENDING;
        }
        case IOCTL_ECHO_ASYNC: {
            IoMarkIrpPending(irp);
            {
                std::lock_guard lock(g_state->mutex);
                g_state->queue.push_back(irp);
            }
            // The notify comes after the mutex is released, so the worker wakes to a queue it can
            // lock.
            g_state->wake.notify_one();
            return STATUS_PENDING;
        }
        // The driver checks nothing itself; the only access requirement is the one in the control
        // code.
        case IOCTL_ECHO_WRITE_ACCESS:
            return Complete(irp, STATUS_SUCCESS, 0);
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// If "Unloads" cannot be read, count stays 0, so the value written is 1. The key is created when
// it is missing.
void CountUnload() {
    HKEY key = nullptr;
    const std::u16string path = g_state->registryPath + u"\\Parameters";
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
        return;
    DWORD count = 0, size = sizeof count;
    RegQueryValueExW(key, u"Unloads", nullptr, nullptr, reinterpret_cast<BYTE*>(&count), &size);
    ++count;
    RegSetValueExW(key, u"Unloads", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&count), sizeof count);
    RegCloseKey(key);
}

// "DeviceName" of the service's Parameters key, "Echo" when there is none.
std::u16string DeviceName() {
    // Example: "Echo" becomes the device name when the key or the value is missing.
    HKEY key = nullptr;
    const std::u16string path = g_state->registryPath + u"\\Parameters";
    char16_t name[64] = u"Echo";
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == 0) {
        // The size leaves one character spare, so with the zero-filled array a value of up to 63
        // characters stays terminated.
        DWORD size = sizeof name - sizeof(char16_t);
        if (RegQueryValueExW(key, u"DeviceName", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size) != 0)
            std::char_traits<char16_t>::copy(name, u"Echo", 5);
        RegCloseKey(key);
    }
    return name;
}

// The order matters. The worker is stopped and joined before the device is deleted, and the state
// is freed last because the worker and the count both read it.
void Unload(DRIVER_OBJECT*) {
    CountUnload();
    {
        std::lock_guard lock(g_state->mutex);
        g_state->stopping = true;
    }
    g_state->wake.notify_one();
    g_state->worker.join();
    IoDeleteDevice(g_state->device);
    delete g_state;
    g_state = nullptr;
}

}  // namespace

EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT* driver, LPCWSTR registryPath) {
    g_state = new State;
    g_state->registryPath = registryPath;
    const std::u16string name = DeviceName();
    // The device gets a 64-byte extension, and its name comes from the registry.
    const NTSTATUS status = IoCreateDevice(driver, 64, name.c_str(), &g_state->device);
    if (!NT_SUCCESS(status)) {
        delete g_state;
        g_state = nullptr;
        return status;
    }
    DEVICE_OBJECT* second = nullptr;
    std::u16string upper = name;
    // Only ASCII lower-case letters are raised, for example "Echo" becomes "ECHO". The resulting
    // status is only recorded, not acted on.
    for (auto& c : upper) c = (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
    g_state->record.secondDeviceStatus = IoCreateDevice(driver, 0, upper.c_str(), &second);
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->DriverUnload = Unload;
    // The worker is started last, after every dispatch routine is in place.
    g_state->worker = std::thread(Worker);
    return STATUS_SUCCESS;
}

// The record is copied whole under the mutex, so its fields come from one consistent moment.
EXPORT void EchoReadRecord(EchoRecord* record) {
    std::lock_guard lock(g_state->mutex);
    *record = g_state->record;
}

// Candidates are taken oldest first. Any whose cancel routine was already cleared are dropped,
// since their cancellation completes them. The result is FALSE when no held request could be
// taken.
EXPORT BOOL EchoCompleteHeld(BYTE fill) {
    IRP* irp = nullptr;
    {
        std::lock_guard lock(g_state->mutex);
        while (!g_state->held.empty() && !irp) {
            IRP* candidate = g_state->held.front();
            g_state->held.pop_front();
            if (IoSetCancelRoutine(candidate, nullptr)) irp = candidate;  // else its cancellation completes it
        }
    }
    if (!irp) return FALSE;
    if (irp->OutputBufferLength) std::memset(irp->SystemBuffer, fill, irp->OutputBufferLength);
    Complete(irp, STATUS_SUCCESS, irp->OutputBufferLength);
    return TRUE;
}

EXPORT ULONG EchoHeldCount(void) {
    std::lock_guard lock(g_state->mutex);
    return static_cast<ULONG>(g_state->held.size());
}
