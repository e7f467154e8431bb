// The test kernel driver: a device that echoes, holds requests pending until told,
// completes them with the status and byte count it is given, and honours their
// cancellation. Written once against the kernel interface; kernel_port.h holds the few
// names that differ between the two kernels it is built for (our platform's kernel
// modules, and a Windows .sys that Wine's kernel emulation loads). It is C for the
// Windows build and compiles as C++ against our platform, whose kernel header is C++.
#include "kernel_port.h"
// After the kernel headers, which define CTL_CODE.
#include "kdrv.h"

// The held requests, oldest first, under the driver's lock.
#define kMaxHeld 16
static PIRP g_held[kMaxHeld];
static int g_heldCount = 0;
static PDEVICE_OBJECT g_device = NULL;

static NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static void Fill(PIRP irp, UCHAR fill) {
    UCHAR* buffer = (UCHAR*)KdrvBuffer(irp);
    for (ULONG i = 0, n = KdrvOutputLength(irp); i < n; ++i) buffer[i] = fill;
}

// Takes a request off the held list; false when it is not there. Under the lock.
static int Unlist(PIRP irp) {
    for (int i = 0; i < g_heldCount; ++i) {
        if (g_held[i] != irp) continue;
        for (int j = i + 1; j < g_heldCount; ++j) g_held[j - 1] = g_held[j];
        --g_heldCount;
        return 1;
    }
    return 0;
}

static KDRV_CANCEL_ROUTINE(CancelHeld) {
    (void)device;
    KdrvLockState state = KdrvCancelLockState(irp);
    Unlist(irp);
    KdrvUnlock(state);
    Complete(irp, STATUS_CANCELLED, 0);
}

static int ReadCompletion(PIRP irp, KdrvCompletion* completion) {
    if (KdrvInputLength(irp) < sizeof(KdrvCompletion)) return 0;
    const UCHAR* from = (const UCHAR*)KdrvBuffer(irp);
    UCHAR* to = (UCHAR*)completion;
    for (ULONG i = 0; i < sizeof(KdrvCompletion); ++i) to[i] = from[i];
    return 1;
}

static KDRV_DISPATCH_ROUTINE(DispatchCreateClose) {
    (void)device;
    return Complete(irp, STATUS_SUCCESS, 0);
}

// The handle's last close: its held requests end as cancelled.
static KDRV_DISPATCH_ROUTINE(DispatchCleanup) {
    (void)device;
    PIRP mine[kMaxHeld];
    int count = 0;
    KdrvLockState state;
    KdrvLock(&state);
    for (int i = 0; i < g_heldCount;) {
        PIRP held = g_held[i];
        if (KdrvFile(held) == KdrvFile(irp) && IoSetCancelRoutine(held, NULL) != NULL) {
            Unlist(held);
            mine[count++] = held;
        } else {
            ++i;
        }
    }
    KdrvUnlock(state);
    for (int i = 0; i < count; ++i) Complete(mine[i], STATUS_CANCELLED, 0);
    return Complete(irp, STATUS_SUCCESS, 0);
}

static KDRV_DISPATCH_ROUTINE(DispatchControl) {
    (void)device;
    const ULONG in = KdrvInputLength(irp), out = KdrvOutputLength(irp);
    KdrvCompletion completion;
    switch (KdrvControlCode(irp)) {
        case IOCTL_KDRV_ECHO:
            // The input is already in the buffer the output is copied from.
            return Complete(irp, STATUS_SUCCESS, in < out ? in : out);
        case IOCTL_KDRV_HOLD: {
            KdrvLockState state;
            KdrvLock(&state);
            if (g_heldCount == kMaxHeld) {
                KdrvUnlock(state);
                return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
            }
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, CancelHeld);
            g_held[g_heldCount++] = irp;
            KdrvUnlock(state);
            return STATUS_PENDING;
        }
        case IOCTL_KDRV_RELEASE: {
            if (!ReadCompletion(irp, &completion)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
            PIRP held = NULL;
            KdrvLockState state;
            KdrvLock(&state);
            for (int i = 0; i < g_heldCount && !held; ++i)
                if (IoSetCancelRoutine(g_held[i], NULL) != NULL) held = g_held[i];
            if (held) Unlist(held);
            KdrvUnlock(state);
            if (!held) return Complete(irp, STATUS_DEVICE_NOT_READY, 0);
            Fill(held, completion.fill);
            Complete(held, completion.status, completion.information);
            return Complete(irp, STATUS_SUCCESS, 0);
        }
        case IOCTL_KDRV_COMPLETE:
            if (!ReadCompletion(irp, &completion)) return Complete(irp, STATUS_INVALID_PARAMETER, 0);
            Fill(irp, completion.fill);
            return Complete(irp, completion.status, completion.information);
        case IOCTL_KDRV_HELD: {
            if (out < sizeof(ULONG)) return Complete(irp, STATUS_BUFFER_TOO_SMALL, 0);
            KdrvLockState state;
            KdrvLock(&state);
            const ULONG count = (ULONG)g_heldCount;
            KdrvUnlock(state);
            *(ULONG*)KdrvBuffer(irp) = count;
            return Complete(irp, STATUS_SUCCESS, sizeof(ULONG));
        }
        default:
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

static KDRV_UNLOAD_ROUTINE(Unload) {
    (void)driver;
    if (g_device) KdrvDeleteDevice(g_device);
    g_device = NULL;
}

KDRV_ENTRY {
    (void)registryPath;
    const NTSTATUS status = KdrvCreateDevice(driver, &g_device);
    if (!NT_SUCCESS(status)) return status;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCreateClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchControl;
    driver->DriverUnload = Unload;
    return STATUS_SUCCESS;
}
