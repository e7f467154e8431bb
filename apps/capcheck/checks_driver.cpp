// Driver open and close, and what every channel answers alike: the API version, the
// error texts, the channel capabilities, the dialog query, and the refusal of messages
// a channel does not serve.
#include <cstring>

#include "checks.h"

namespace capcheck {

// The separator goes between parts, not after the last: {"a", "b"} gives "a; b", and an empty list
// gives "". While the text is still empty, an empty part adds no separator before the next one.
std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
    return out;
}

std::unique_ptr<Channel> OpenIn(Context& c) {
    DWORD error = 0;
    // A refusal is noted with the driver's dwError and answered with null, which callers test
    // before use.
    auto in = Channel::Open(c.target, VIDEO_IN, &error);
    if (!in) c.report.Note("  (the in channel does not open: dwError " + ErrorName(error) + ")");
    return in;
}

BITMAPINFOHEADER CurrentFormat(Channel& in, LRESULT* answer) {
    BITMAPINFOHEADER header{};
    DWORD returned = 0;
    VIDEOCONFIGPARMS parms{&returned, &header, sizeof header, nullptr, 0};
    const LRESULT a = in.Send(DVM_FORMAT, VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_CURRENT, reinterpret_cast<LPARAM>(&parms));
    // A failed GET yields an all-zero header, so whatever the driver wrote before failing is not
    // taken for a format.
    if (a != DV_ERR_OK) header = {};
    if (answer) *answer = a;
    return header;
}

DWORD FrameBytes(Channel& in) {
    const BITMAPINFOHEADER header = CurrentFormat(in);
    // A stated image size wins, whatever the compression.
    if (header.biSizeImage > 0) return header.biSizeImage;
    // An uncompressed format may leave the size 0: rows padded to 4 bytes.
    const int64_t width = header.biWidth > 0 ? header.biWidth : 320;
    const int64_t height = header.biHeight != 0 ? (header.biHeight < 0 ? -int64_t(header.biHeight) : header.biHeight) : 240;
    const int64_t bits = header.biBitCount ? header.biBitCount : 32;
    return static_cast<DWORD>(((width * bits + 31) / 32) * 4 * height);
}

// ---- open and close ----

namespace {

VIDEO_OPEN_PARMS OpenRecord(DWORD flags) {
    // Every other field starts at zero, including dwError, which the driver fills when it refuses.
    VIDEO_OPEN_PARMS parms{};
    parms.dwSize = sizeof parms;
    parms.fccType = mmioFOURCC('v', 'c', 'a', 'p');
    parms.dwVersion = VIDEOAPIVERSION;
    parms.dwFlags = flags;
    return parms;
}

// A message that only a working channel answers with success.
bool Works(Channel& in) {
    LRESULT answer = 0;
    // Only the format GET's answer is used; the header is discarded.
    CurrentFormat(in, &answer);
    return answer == DV_ERR_OK;
}

}  // namespace

namespace {

// Each channel type of the open record opens or is refused with a reason; the in
// channel opens. Fills c.offered.
void OpenEachType(Context& c) {
    Report& r = c.report;
    // Each type is opened, judged and closed again, so no channel stays open into the next group.
    for (const ChannelType& type : kChannelTypes) {
        const std::string id = std::string("open.channel@") + type.name;
        DWORD error = 0;
        auto channel = Channel::Open(c.target, type.flags, &error);
        // The in channel must open. Any other channel passes whether it opens or is refused with a
        // non-zero dwError; a refusal with dwError 0 only warns.
        if (type.flags == VIDEO_IN) {
            r.Check(id, "the in channel (VIDEO_IN) opens with a \"vcap\" record", channel != nullptr,
                    "refused, dwError " + ErrorName(error));
        } else if (channel) {
            r.Pass(id, std::string("the ") + type.name + " channel opens, or is refused with an error number");
        } else if (error != DV_ERR_OK) {
            r.Pass(id, std::string("the ") + type.name + " channel opens, or is refused with an error number (not offered: " +
                           ErrorName(error) + ")");
        } else {
            r.Warn(id, std::string("the ") + type.name + " channel opens, or is refused with an error number",
                   "refused with dwError 0: the open record does not say why");
        }
        if (!channel) continue;
        // Only types that opened are recorded, and every later group tries only the types in
        // c.offered.
        c.offered.insert(type.flags);
        // Close gives the DRV_CLOSE answer, and 0 counts as a failure.
        const LRESULT closed = channel->Close();
        r.Check(std::string("close.answer@") + type.name, "DRV_CLOSE of an open channel answers non-zero", closed != 0,
                "CloseDriver answered 0");
    }
}

// Records of another type, no record at all (the configuration instance), and flags
// that name no channel or two.
void OpenOddRecords(Context& c) {
    Report& r = c.report;
    {
        // A normal in-channel record with only the type changed, so a refusal can only be due to
        // the type.
        VIDEO_OPEN_PARMS parms = OpenRecord(VIDEO_IN);
        parms.fccType = mmioFOURCC('v', 'i', 'd', 's');
        auto channel = Channel::OpenWith(c.target, &parms, "in");
        r.Check("open.wrong-type", "an open record of another type than \"vcap\" is refused", channel == nullptr,
                "the driver opened a channel for the type \"vids\"");
    }
    {
        // A null record asks for the instance that has no channel. A refusal warns rather than
        // fails.
        auto config = Channel::OpenWith(c.target, nullptr, "configuration");
        if (!config) {
            r.Warn("open.no-record", "an open without a record gives the configuration instance",
                   "refused: a control panel cannot configure this driver");
        } else {
            DWORD version = 0;
            // The version query serves as proof that the instance answers messages; a version of 0
            // fails.
            const LRESULT answer = config->Send(DVM_GETVIDEOAPIVER, &version);
            r.Check("open.no-record", "an open without a record gives the configuration instance, which tells the API version",
                    answer == DV_ERR_OK && version != 0,
                    "DVM_GETVIDEOAPIVER answered " + ErrorName(answer) + " with the value " + std::to_string(version));
            r.Check("close.no-record", "DRV_CLOSE of the configuration instance answers non-zero", config->Close() != 0,
                    "CloseDriver answered 0");
        }
    }
    std::vector<std::string> problems;
    // Three records: no channel bit, both external bits together, and 0x100. Each must be refused
    // with a non-zero dwError, and a failure here only warns.
    for (DWORD flags : {0u, VIDEO_EXTERNALIN | VIDEO_EXTERNALOUT, 0x100u}) {
        VIDEO_OPEN_PARMS parms = OpenRecord(flags);
        auto channel = Channel::OpenWith(c.target, &parms, "channel");
        if (channel) {
            problems.push_back("flags " + Hex(flags) + " opened a channel");
        } else if (parms.dwError == DV_ERR_OK) {
            problems.push_back("flags " + Hex(flags) + " refused with dwError 0");
        }
    }
    const std::string what = "an open record that names no channel, or two, is refused with an error number";
    // Some drivers take no channel bits to mean a default channel: a warning, not a fault.
    if (problems.empty())
        r.Pass("open.bad-flags", what);
    else
        r.Warn("open.bad-flags", what, Join(problems));
}

// A second open of the in channel while it is open is refused, and the first keeps working.
void OpenTwice(Context& c) {
    Report& r = c.report;
    auto in = OpenIn(c);
    if (!in) {
        r.Skip("open.twice", "a second open of a channel in use is refused", "the in channel does not open");
        return;
    }
    DWORD error = 0;
    // Tried while the first open still holds the channel.
    auto second = Channel::Open(c.target, VIDEO_IN, &error);
    const std::string what = "a second open of the in channel while it is open is refused with DV_ERR_ALLOCATED";
    // Two owners of one channel would change each other's format and take each
    // other's stream: the second open must fail, and say the channel is in use.
    if (second)
        r.Fail("open.twice", what, "the second open succeeded: the driver shares the channel");
    else if (error == DV_ERR_ALLOCATED)
        r.Pass("open.twice", what);
    else  // refused, which is what matters; the error number only tells why
        r.Warn("open.twice", what, "refused with dwError " + ErrorName(error));
    // The second handle is dropped before the first is tried again, so the first must survive both
    // the refused open and the release of any second one.
    second.reset();
    r.Check("open.twice-keeps-first", "after the second open (and its close) the first one still works", Works(*in),
            "DVM_FORMAT GET on the first open fails now");
}

// Every channel offered opens and closes many times in a row (nothing leaks per open).
void OpenRepeat(Context& c) {
    for (const ChannelType& type : kChannelTypes) {
        if (!c.offered.count(type.flags)) continue;
        constexpr int kCycles = 24;
        int failedAt = 0;
        DWORD error = 0;
        for (int i = 1; i <= kCycles && !failedAt; ++i) {
            // The channel is released when its unique_ptr leaves the loop body, so every open
            // follows the previous close.
            auto channel = Channel::Open(c.target, type.flags, &error);
            // The loop stops at the first refusal; failedAt then holds that open's 1-based number,
            // and error holds its dwError.
            if (!channel) failedAt = i;
        }
        c.report.Check(std::string("open.repeat@") + type.name,
                       std::string("the ") + type.name + " channel opens and closes " + std::to_string(kCycles) +
                           " times in a row",
                       failedAt == 0, "open number " + std::to_string(failedAt) + " was refused, dwError " + ErrorName(error));
    }
}

// An application that sends DRV_CLOSE itself and then closes the driver: the second
// close must not take the board from the channels still open.
void CloseTwice(Context& c) {
    Report& r = c.report;
    DWORD other = 0;
    // When both external channels are offered, external out is used, since the loop keeps the last
    // one found.
    for (DWORD flags : {VIDEO_EXTERNALIN, VIDEO_EXTERNALOUT})
        if (c.offered.count(flags)) other = flags;
    const std::string twice = "a channel closed twice (DRV_CLOSE sent, then CloseDriver) leaves the in channel working";
    if (!other || !c.offered.count(VIDEO_IN)) {
        r.Skip("close.twice", twice, !other ? "the driver offers no channel beside in" : "the in channel does not open");
        return;
    }
    auto in = OpenIn(c);
    // The extra channel is opened while in is held, so both closes of it happen with the in
    // channel open.
    auto extra = Channel::Open(c.target, other);
    if (!in || !extra) {
        r.Fail("close.twice", twice, "the channels do not open together");
        return;
    }
    // DRV_CLOSE is sent by hand, and then the channel is closed through Close as well. Afterwards
    // the in channel must still answer a format GET and both begin and end a stream.
    extra->Send(DRV_CLOSE);
    extra->Close();
    bool works = Works(*in);
    StreamClient& client = NewClient();
    VIDEO_STREAM_INIT_PARMS parms = client.Parms(*in);
    const LRESULT init = in->Send(DVM_STREAM_INIT, &parms, sizeof parms);
    // FINI is sent only when INIT succeeded, so the check leaves no stream initialised; its answer
    // is reported only in that case.
    const LRESULT fini = init == DV_ERR_OK ? in->Send(DVM_STREAM_FINI) : LRESULT(-1);
    r.Check("close.twice", twice, works && init == DV_ERR_OK && fini == DV_ERR_OK,
            std::string(works ? "" : "DVM_FORMAT GET fails; ") + "DVM_STREAM_INIT answers " + ErrorName(init) +
                (init == DV_ERR_OK ? ", DVM_STREAM_FINI " + ErrorName(fini) : std::string()));
}

}  // namespace

void CheckOpenClose(Context& c) {
    c.report.Area("Driver open and close");
    // OpenEachType must run first: it fills c.offered, which OpenRepeat, CloseTwice and every
    // later group read.
    OpenEachType(c);
    OpenOddRecords(c);
    if (c.offered.empty())
        c.report.Note("  (no open succeeds: is the driver installed on this machine? The machine is the one "
                      "VIDCAP_MACHINE names; a library may be given by its path.)");
    OpenTwice(c);
    OpenRepeat(c);
    CloseTwice(c);
}

// ---- every channel ----

namespace {

void CheckVersion(Context& c, Channel& ch) {
    Report& r = c.report;
    DWORD version = 0;
    // The version is written into the DWORD whose address is the first parameter.
    const LRESULT answer = ch.Send(DVM_GETVIDEOAPIVER, &version);
    const std::string what = "DVM_GETVIDEOAPIVER answers 0 and the API version " + std::to_string(VIDEOAPIVERSION);
    // A client sizes its records by the version: another one is no driver of this interface.
    if (answer != DV_ERR_OK || version == 0)
        r.Fail(At("api.version", ch), what, "answered " + ErrorName(answer) + " with the value " + std::to_string(version));
    else if (version != VIDEOAPIVERSION)
        r.Fail(At("api.version", ch), what, "the driver speaks version " + std::to_string(version));
    else
        r.Pass(At("api.version", ch), what);
    // With no place for the value, a refusal with any code other than DV_ERR_PARAM1 still fails.
    const LRESULT null = ch.Send(DVM_GETVIDEOAPIVER, 0, 0);
    r.Check(At("api.null", ch), "DVM_GETVIDEOAPIVER without a place for the value is refused (DV_ERR_PARAM1)",
            null == DV_ERR_PARAM1, "answered " + ErrorName(null));
}

// One DVM_GETERRORTEXT result: the driver's answer, the characters up to the first terminator or
// the buffer's end, whether a terminator was found, and the bytes written past the buffer.
struct TextAnswer {
    LRESULT answer;
    std::u16string text;
    bool terminated;
    size_t overrun;
};

TextAnswer ErrorText(Channel& ch, DWORD error, DWORD length) {
    Guarded buffer(length * sizeof(char16_t), 0x00);
    // Every byte is made non-zero first, so any zero character the scan finds was written by the
    // driver.
    std::memset(buffer.data(), 0xC3, buffer.size());
    VIDEO_GETERRORTEXT_PARMS parms{error, reinterpret_cast<LPWSTR>(buffer.data()), length};
    TextAnswer t{ch.Send(DVM_GETERRORTEXT, &parms), {}, false, buffer.Overrun()};
    const auto* chars = reinterpret_cast<const char16_t*>(buffer.data());
    // The scan never goes beyond length characters, so a text with no terminator ends at the
    // buffer's end with terminated false. A length of 0 gives an empty, unterminated text.
    for (DWORD i = 0; i < length; ++i) {
        if (chars[i] == 0) {
            t.terminated = true;
            break;
        }
        t.text += chars[i];
    }
    return t;
}

void CheckErrorTexts(Context& c, Channel& ch) {
    Report& r = c.report;
    const LRESULT null = ch.Send(DVM_GETERRORTEXT, 0, 0);
    r.Check(At("errtext.null", ch), "DVM_GETERRORTEXT without a record is refused", null != DV_ERR_OK,
            "answered " + ErrorName(null));

    std::vector<std::string> problems;
    DWORD withText = 0;
    size_t longest = 0;
    // Each error number gets a 512-character buffer. A refusal is allowed, but every success needs
    // a terminated, non-empty text.
    for (DWORD error = 1; error <= DV_ERR_LASTERROR; ++error) {
        const TextAnswer t = ErrorText(ch, error, 512);
        if (t.overrun) problems.push_back(std::to_string(error) + ": wrote past the buffer");
        if (t.answer != DV_ERR_OK) continue;
        if (!t.terminated)
            problems.push_back(std::to_string(error) + ": text not terminated");
        else if (t.text.empty())
            problems.push_back(std::to_string(error) + ": answered DV_ERR_OK with an empty text");
        else if (t.text.size() > longest) {
            // withText keeps the number with the longest text, so the 4-character test below is
            // the most likely to need a cut.
            longest = t.text.size();
            withText = error;
        }
    }
    r.Check(At("errtext.texts", ch),
            "each error number 1.." + std::to_string(DV_ERR_LASTERROR) +
                " gets a terminated, non-empty text, or an error answer",
            problems.empty(), Join(problems));
    if (!withText) {
        r.Warn(At("errtext.any", ch), "the driver has a text for some error number", "no error number has a text");
    } else {
        r.Pass(At("errtext.any", ch), "the driver has a text for some error number");
    }

    // 0x7FFF must be refused, with nothing written past the buffer.
    const TextAnswer unknown = ErrorText(ch, 0x7FFF, 512);
    r.Check(At("errtext.unknown", ch), "an error number without a text is answered with an error",
            unknown.answer != DV_ERR_OK && unknown.overrun == 0, "answered " + ErrorName(unknown.answer));

    if (withText) {
        // With 4 characters the text must be cut. A refusal passes; an answer of 0 needs a
        // terminator within the 4.
        const TextAnswer shortText = ErrorText(ch, withText, 4);
        std::string reason;
        if (shortText.overrun) reason = "wrote " + std::to_string(shortText.overrun) + " bytes past the 4 characters";
        else if (shortText.answer == DV_ERR_OK && !shortText.terminated) reason = "answered 0 with an unterminated text";
        r.Check(At("errtext.short", ch),
                "a text longer than the buffer is cut and terminated, and nothing is written past the buffer",
                reason.empty(), reason);
        // A 0-character buffer is a guarded buffer of no bytes, so any write at all shows as an
        // overrun.
        const TextAnswer none = ErrorText(ch, withText, 0);
        r.Check(At("errtext.zero-length", ch), "a buffer of 0 characters is refused and nothing is written",
                none.overrun == 0 && none.answer != DV_ERR_OK,
                none.overrun ? "wrote " + std::to_string(none.overrun) + " bytes into a buffer of 0 characters"
                             : "answered " + ErrorName(none.answer));
    }
}

void CheckCaps(Context& c, Channel& ch, DWORD type) {
    Report& r = c.report;
    Guarded full(sizeof(CHANNEL_CAPS));
    // The buffer holds exactly one CHANNEL_CAPS, and its size is the second parameter.
    const LRESULT answer = ch.Send(DVM_GET_CHANNEL_CAPS, full.data(), sizeof(CHANNEL_CAPS));
    const std::string what = "DVM_GET_CHANNEL_CAPS fills the record (every granularity 1 or more) or answers "
                             "DV_ERR_NOTSUPPORTED";
    if (answer == DV_ERR_OK) {
        CHANNEL_CAPS caps;
        std::memcpy(&caps, full.data(), sizeof caps);
        std::vector<std::string> problems;
        const DWORD mods[] = {caps.dwSrcRectXMod, caps.dwSrcRectYMod, caps.dwSrcRectWidthMod, caps.dwSrcRectHeightMod,
                              caps.dwDstRectXMod, caps.dwDstRectYMod, caps.dwDstRectWidthMod, caps.dwDstRectHeightMod};
        // A zero anywhere among the eight granularities is reported once.
        for (DWORD m : mods)
            if (m == 0) {
                problems.push_back("a granularity of 0");
                break;
            }
        if (full.Overrun()) problems.push_back("wrote past the record");
        r.Check(At("caps.record", ch), what, problems.empty(), Join(problems));
        // An overlay claim on another channel only warns.
        if ((caps.dwFlags & VCAPS_OVERLAY) && type != VIDEO_EXTERNALOUT)
            r.Warn(At("caps.overlay", ch), "only the external out channel claims VCAPS_OVERLAY",
                   "flags " + Hex(caps.dwFlags));
    } else {
        r.Check(At("caps.record", ch), what, answer == DV_ERR_NOTSUPPORTED && full.Overrun() == 0,
                "answered " + ErrorName(answer));
    }

    Guarded shortRecord(8);
    const LRESULT shortAnswer = ch.Send(DVM_GET_CHANNEL_CAPS, shortRecord.data(), 8);
    std::string reason;
    // An overrun and a success are both reported, joined into one reason.
    if (shortRecord.Overrun())
        reason = "wrote " + std::to_string(shortRecord.Overrun()) + " bytes past the 8-byte record";
    if (shortAnswer == DV_ERR_OK)
        reason += std::string(reason.empty() ? "" : ", and ") + "answered DV_ERR_OK for a record too small to hold the capabilities";
    r.Check(At("caps.short-record", ch),
            "DVM_GET_CHANNEL_CAPS with an 8-byte record is refused (DV_ERR_SIZEFIELD) and writes nothing past it",
            reason.empty(), reason);

    // A null pointer with the full size.
    const LRESULT null = ch.Send(DVM_GET_CHANNEL_CAPS, 0, sizeof(CHANNEL_CAPS));
    r.Check(At("caps.null", ch), "DVM_GET_CHANNEL_CAPS without a record is refused", null != DV_ERR_OK,
            "answered " + ErrorName(null));
}

void CheckDialogQuery(Context& c, Channel& ch) {
    // Window handle 0 with VIDEO_DLG_QUERY: the driver is only asked whether it has a dialog.
    const LRESULT answer = ch.Send(DVM_DIALOG, 0, VIDEO_DLG_QUERY);
    c.report.Check(At("dialog.query", ch),
                   "DVM_DIALOG with VIDEO_DLG_QUERY answers at once: 0 (a dialog exists) or DV_ERR_NOTSUPPORTED",
                   answer == DV_ERR_OK || answer == DV_ERR_NOTSUPPORTED, "answered " + ErrorName(answer));
}

}  // namespace

void CheckChannelBasics(Context& c) {
    for (const ChannelType& type : kChannelTypes) {
        if (!c.offered.count(type.flags)) continue;
        // A type that opened in OpenEachType but not now fails open.again, and its basics are
        // skipped.
        auto ch = Channel::Open(c.target, type.flags);
        c.report.Area(std::string("Channel ") + type.name + ": API version, error texts, capabilities, dialog query");
        if (!ch) {
            c.report.Fail(std::string("open.again@") + type.name, "the channel opens again", "refused");
            continue;
        }
        CheckVersion(c, *ch);
        CheckErrorTexts(c, *ch);
        CheckCaps(c, *ch, type.flags);
        CheckDialogQuery(c, *ch);
    }
}

// ---- messages on the wrong channel ----

void CheckRouting(Context& c) {
    Report& r = c.report;
    r.Area("Messages on the wrong channel");
    for (const ChannelType& type : kChannelTypes) {
        if (!c.offered.count(type.flags)) continue;
        auto ch = Channel::Open(c.target, type.flags);
        if (!ch) continue;

        struct Probe {
            UINT message;
            LPARAM param1, param2;
        };
        BITMAPINFOHEADER header{};
        DWORD returned = 0;
        VIDEOCONFIGPARMS config{&returned, &header, sizeof header, nullptr, 0};
        // The VIDEOHDR inside this buffer is passed with DVM_FRAME and DVM_STREAM_ADDBUFFER.
        Buffer* buffer = NewBuffer(4096);
        MMTIME position{};
        DWORD error = 0, skipped = 0;
        // Message numbers past the start of each message range, which every channel must refuse.
        std::vector<Probe> mustRefuse = {
            {DVM_START + 50, 0, 0},
            {DVM_CONFIGURE_START + 0x100, 0, 0},
            {DVM_STREAM_MSG_START + 50, 0, 0},
        };
        if (type.flags != VIDEO_IN) {
            // Capture into memory belongs to the in channel.
            const std::vector<Probe> inOnly = {
                {DVM_FORMAT, VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_CURRENT, reinterpret_cast<LPARAM>(&config)},
                {DVM_PALETTE, VIDEO_CONFIGURE_QUERYSIZE, reinterpret_cast<LPARAM>(&config)},
                {DVM_FRAME, reinterpret_cast<LPARAM>(&buffer->header), sizeof(VIDEOHDR)},
                {DVM_STREAM_ADDBUFFER, reinterpret_cast<LPARAM>(&buffer->header), sizeof(VIDEOHDR)},
                {DVM_STREAM_START, 0, 0},
                {DVM_STREAM_STOP, 0, 0},
                {DVM_STREAM_RESET, 0, 0},
                {DVM_STREAM_GETPOSITION, reinterpret_cast<LPARAM>(&position), sizeof position},
                {DVM_STREAM_GETERROR, reinterpret_cast<LPARAM>(&error), reinterpret_cast<LPARAM>(&skipped)},
            };
            mustRefuse.insert(mustRefuse.end(), inOnly.begin(), inOnly.end());
        }
        // DVM_UPDATE is probed on every channel except external out.
        if (type.flags != VIDEO_EXTERNALOUT) mustRefuse.push_back({DVM_UPDATE, 0, 0});
        std::vector<std::string> problems;
        for (const Probe& p : mustRefuse) {
            const LRESULT answer = ch->Send(p.message, p.param1, p.param2);
            // Only DV_ERR_NOTSUPPORTED passes; any other error number counts as a problem too.
            if (answer != DV_ERR_NOTSUPPORTED) problems.push_back(MessageName(p.message) + " answered " + ErrorName(answer));
        }
        r.Check(At("routing.refused", *ch),
                std::string("messages the ") + type.name + " channel does not serve answer DV_ERR_NOTSUPPORTED",
                problems.empty(), Join(problems));
    }
}

}  // namespace capcheck
