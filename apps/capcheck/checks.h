// The groups of checks. Each opens the channels it needs, sends its messages, judges
// the answers against the capture interface's documented contract, and leaves every
// channel closed and every stream ended (unless the driver's state is past repair).
#pragma once
#include <set>
#include <string>

#include "driver_client.h"
#include "zelcap/zelcap_control.h"

namespace capcheck {

struct Context {
    Context(Target t, Report& r) : target(std::move(t)), report(r) {}
    Target target;
    Report& report;
    // The simulated capture unit's test control, when the driver under test drives it.
    const ZELCAP_TEST_CONTROL* hardware = nullptr;
    // How long a callback that must come is waited for. Only bounds a hang.
    milliseconds patience{10000};
    // How long the checker watches for a callback that must not come.
    milliseconds quiet{250};
    // The channel types the driver opens (filled by the open checks).
    std::set<DWORD> offered;
    // Set when a channel had to be abandoned: later checks that need it are skipped.
    bool damaged = false;
};

// "external-in", "in" ... as the id suffix of a per-channel check.
inline std::string At(const std::string& id, const Channel& channel) { return id + "@" + channel.name(); }

void CheckOpenClose(Context& c);
void CheckChannelBasics(Context& c);  // API version, error texts, capabilities, dialog query
void CheckRouting(Context& c);        // messages on the wrong channel
void CheckFormat(Context& c);
void CheckPalette(Context& c);
void CheckRectangles(Context& c);
void CheckFrame(Context& c);
void CheckStream(Context& c);
void CheckHardware(Context& c);  // with the simulated hardware's test control
void CheckMisuse(Context& c);    // last: a faulty driver may not survive it

// Shared by the groups.
std::unique_ptr<Channel> OpenIn(Context& c);
// DVM_FORMAT GET of the current format (a zeroed header when the driver answers
// otherwise); *answer gets the driver's answer.
BITMAPINFOHEADER CurrentFormat(Channel& in, LRESULT* answer = nullptr);
// The bytes one frame of the current format takes (at least 1).
DWORD FrameBytes(Channel& in);
// "a, b and c".
std::string Join(const std::vector<std::string>& parts, const char* separator = "; ");

}  // namespace capcheck
