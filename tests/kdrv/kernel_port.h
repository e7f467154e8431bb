// What differs between the two kernels the test driver is built for: Windows (the
// mingw-w64 ddk headers; the driver then runs under Wine's kernel emulation) and our
// platform's kernel modules (win/ddk.h). The driver (kdrv.cpp) is written once against
// these few names; everything else it calls is the same documented interface on both.
#pragma once

#ifdef _WIN32
#include <ntddk.h>

#define KDRV_WIDE_NAME L"VcKdrv"

#define KDRV_ENTRY NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
#define KDRV_CANCEL_ROUTINE(name) VOID NTAPI name(PDEVICE_OBJECT device, PIRP irp)
#define KDRV_DISPATCH_ROUTINE(name) NTSTATUS NTAPI name(PDEVICE_OBJECT device, PIRP irp)
#define KDRV_UNLOAD_ROUTINE(name) VOID NTAPI name(PDRIVER_OBJECT driver)

// The request's parameters, in its current stack location.
static inline PVOID KdrvBuffer(PIRP irp) { return irp->AssociatedIrp.SystemBuffer; }
static inline ULONG KdrvControlCode(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode; }
static inline ULONG KdrvInputLength(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.InputBufferLength; }
static inline ULONG KdrvOutputLength(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.OutputBufferLength; }
static inline PFILE_OBJECT KdrvFile(PIRP irp) { return IoGetCurrentIrpStackLocation(irp)->FileObject; }

// The driver's held list is kept under the cancel spin lock, which also orders the
// driver's release of a request against its cancellation.
typedef KIRQL KdrvLockState;
static inline void KdrvLock(KdrvLockState* state) { IoAcquireCancelSpinLock(state); }
static inline void KdrvUnlock(KdrvLockState state) { IoReleaseCancelSpinLock(state); }
// A cancel routine is called with the cancel spin lock held; it takes the lock over.
static inline KdrvLockState KdrvCancelLockState(PIRP irp) { return irp->CancelIrql; }

// The device "\Device\VcKdrv", reached by Win32 as "\\.\VcKdrv" through its link.
static inline NTSTATUS KdrvCreateDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT* device) {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, L"\\Device\\" KDRV_WIDE_NAME);
    RtlInitUnicodeString(&link, L"\\DosDevices\\" KDRV_WIDE_NAME);
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, device);
    if (!NT_SUCCESS(status)) return status;
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) IoDeleteDevice(*device);
    return status;
}
static inline void KdrvDeleteDevice(PDEVICE_OBJECT device) {
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, L"\\DosDevices\\" KDRV_WIDE_NAME);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(device);
}
#else
#include <mutex>

#include "win/ddk.h"
#include "win/winioctl.h"

#define KDRV_WIDE_NAME u"VcKdrv"

#define KDRV_ENTRY extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(DRIVER_OBJECT* driver, LPCWSTR registryPath)
#define KDRV_CANCEL_ROUTINE(name) void name(DEVICE_OBJECT* device, IRP* irp)
#define KDRV_DISPATCH_ROUTINE(name) NTSTATUS name(DEVICE_OBJECT* device, IRP* irp)
#define KDRV_UNLOAD_ROUTINE(name) void name(DRIVER_OBJECT* driver)

// Our kernel keeps a request's parameters in the request itself.
static inline PVOID KdrvBuffer(IRP* irp) { return irp->SystemBuffer; }
static inline ULONG KdrvControlCode(IRP* irp) { return irp->IoControlCode; }
static inline ULONG KdrvInputLength(IRP* irp) { return irp->InputBufferLength; }
static inline ULONG KdrvOutputLength(IRP* irp) { return irp->OutputBufferLength; }
static inline FILE_OBJECT* KdrvFile(IRP* irp) { return irp->FileObject; }

// Our kernel calls a cancel routine with no lock held: the driver's own lock.
static inline std::mutex& KdrvMutex() {
    static std::mutex mutex;
    return mutex;
}
typedef int KdrvLockState;
static inline void KdrvLock(KdrvLockState* state) {
    KdrvMutex().lock();
    *state = 0;
}
static inline void KdrvUnlock(KdrvLockState) { KdrvMutex().unlock(); }
// A cancel routine takes the lock itself.
static inline KdrvLockState KdrvCancelLockState(IRP*) {
    KdrvMutex().lock();
    return 0;
}

// Our kernel's devices are named as Win32 opens them.
static inline NTSTATUS KdrvCreateDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT** device) {
    return IoCreateDevice(driver, 0, KDRV_WIDE_NAME, device);
}
static inline void KdrvDeleteDevice(DEVICE_OBJECT* device) { IoDeleteDevice(device); }
#endif
