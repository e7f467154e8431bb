// The test kernel driver's interface (tests/kdrv), shared by the driver and the
// programs that talk to it. Its device opens as "\\.\VcKdrv". Every control is
// METHOD_BUFFERED and needs no particular access.
#pragma once

#define KDRV_DEVICE_NAME "VcKdrv"
#define KDRV_CTL(function) CTL_CODE(0x22, 0x900 + (function), METHOD_BUFFERED, FILE_ANY_ACCESS)
// Copies the input to the output and completes at once with the input's length.
#define IOCTL_KDRV_ECHO KDRV_CTL(1)
// Held pending, with a cancel routine, until IOCTL_KDRV_RELEASE, CancelIo or the
// close of its handle.
#define IOCTL_KDRV_HOLD KDRV_CTL(2)
// Input: KdrvCompletion. Completes the oldest held request with that status and
// byte count, its output filled with the byte given; then completes itself with
// STATUS_SUCCESS and no bytes, or with STATUS_DEVICE_NOT_READY when none
// is held.
#define IOCTL_KDRV_RELEASE KDRV_CTL(3)
// Input: KdrvCompletion. Completes at once with that status and byte count, the
// output filled with the byte given.
#define IOCTL_KDRV_COMPLETE KDRV_CTL(4)
// Output: one ULONG, the number of requests held.
#define IOCTL_KDRV_HELD KDRV_CTL(5)

typedef struct KdrvCompletion {
    LONG status;        // the NTSTATUS to complete with
    ULONG information;  // the byte count (IoStatus.Information)
    UCHAR fill;         // the output's bytes
    UCHAR reserved[3];
} KdrvCompletion;
