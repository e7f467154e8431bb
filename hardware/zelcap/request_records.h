// Reading and answering a request's system buffer, shared by the capture unit's files
// (capture_device.cpp, frame_clock.cpp, test_control.cpp). Internal to the kernel module.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>

#include "win/ddk.h"
#include "win/vfw.h"

namespace zelcap {

using SteadyClock = std::chrono::steady_clock;
inline constexpr ULONG kHeaderSize = sizeof(VIDEOHDR);

inline bool HasLengths(const IRP* irp, ULONG input, ULONG output) {
    return irp->InputBufferLength == input && irp->OutputBufferLength == output;
}

template <typename Record>
Record ReadRecord(const IRP* irp) {
    Record record;
    std::memcpy(&record, irp->SystemBuffer, sizeof(Record));
    return record;
}

inline void WriteU32(IRP* irp, uint32_t value) {
    std::memcpy(irp->SystemBuffer, &value, sizeof(value));
    irp->IoStatus.Information = sizeof(value);
}

}  // namespace zelcap
