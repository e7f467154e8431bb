// The in channel's format and palette, and the source and destination rectangles of
// every channel: what a get writes and where, what a set takes and what it refuses,
// and that a refusal changes nothing.
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "checks.h"

namespace capcheck {

namespace {

// The flags of every current-setting GET in this file, sent alike for the format, the palette and
// both rectangles.
constexpr DWORD kGet = VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_CURRENT;

// A byte-for-byte comparison of all 40 bytes, so a change to any field, biSizeImage included,
// makes two headers differ.
bool SameHeader(const BITMAPINFOHEADER& a, const BITMAPINFOHEADER& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Builds the one-line text used in report messages. For example, a 320x240 24-bit RGB header with
// biSizeImage 230400 reads "320x240 24-bit RGB (230400 bytes)".
std::string Describe(const BITMAPINFOHEADER& h) {
    std::string compression;
    if (h.biCompression == BI_RGB) {
        compression = "RGB";
    } else {
        // A non-RGB code is shown as its four bytes, low byte first. Any byte outside 32..126
        // becomes '?', so a stray code cannot put control characters into the report.
        for (int i = 0; i < 4; ++i) {
            const char ch = static_cast<char>((h.biCompression >> (8 * i)) & 0xFF);
            compression += (ch >= 32 && ch < 127) ? ch : '?';
        }
    }
    return std::to_string(h.biWidth) + "x" + std::to_string(h.biHeight) + " " + std::to_string(h.biBitCount) + "-bit " +
           compression + " (" + std::to_string(h.biSizeImage) + " bytes)";
}

// The header goes in a guarded record, but the driver is told only `size` bytes. The record is
// never shorter than a header, so the copy always fits: with size 39, 40 bytes are still copied
// while the driver is told 39. The returned count is dropped.
LRESULT SetFormat(Channel& in, const BITMAPINFOHEADER& header, DWORD size, DWORD flags = VIDEO_CONFIGURE_SET) {
    Guarded record(size > sizeof header ? size : sizeof header);
    std::memcpy(record.data(), &header, sizeof header);
    DWORD returned = 0;
    VIDEOCONFIGPARMS parms{&returned, record.data(), size, nullptr, 0};
    return in.Send(DVM_FORMAT, flags, reinterpret_cast<LPARAM>(&parms));
}

// Each row of width*bits is rounded up to whole 32-bit words, then multiplied by the height's
// magnitude. At 320 wide and 24 bits, (7680+31)/32 = 240 words, or 960 bytes a row; times 240 rows
// that is 230400. A negative (top-down) height counts as positive.
DWORD UncompressedSize(const BITMAPINFOHEADER& h) {
    const int64_t height = h.biHeight < 0 ? -int64_t(h.biHeight) : h.biHeight;
    return static_cast<DWORD>(((int64_t(h.biWidth) * h.biBitCount + 31) / 32) * 4 * height);
}

}  // namespace

namespace {

// QUERYSIZE: the size a GET needs (a plain header's when the answer is of no use).
DWORD FormatQuerySize(Report& r, Channel& in) {
    DWORD size = 0;
    // QUERYSIZE carries no buffer: the driver writes the needed size into the DWORD the record
    // points to.
    VIDEOCONFIGPARMS query{&size, nullptr, 0, nullptr, 0};
    const LRESULT queried = in.Send(DVM_FORMAT, VIDEO_CONFIGURE_QUERYSIZE, reinterpret_cast<LPARAM>(&query));
    r.Check("format.querysize", "DVM_FORMAT QUERYSIZE answers 0 and a size of 40 bytes or more",
            queried == DV_ERR_OK && size >= sizeof(BITMAPINFOHEADER),
            "answered " + ErrorName(queried) + " with the size " + std::to_string(size));
    // An out-of-range answer falls back to 40. This keeps FormatGet's guarded buffer between 40
    // bytes and 64 KiB, and it guarantees that FormatGet's 40-byte copy reads inside that buffer.
    if (size < sizeof(BITMAPINFOHEADER) || size > 65536) size = sizeof(BITMAPINFOHEADER);
    return size;
}

// GET (CURRENT) into the size announced: a bitmap header and nothing past it. Answers the
// driver's answer; *header gets what it wrote.
LRESULT FormatGet(Report& r, Channel& in, DWORD size, BITMAPINFOHEADER* header) {
    // The record is exactly the announced size, so the guard catches any byte the driver writes
    // past what it asked for.
    Guarded record(size);
    DWORD returned = 0;
    VIDEOCONFIGPARMS parms{&returned, record.data(), size, nullptr, 0};
    const LRESULT got = in.Send(DVM_FORMAT, kGet, reinterpret_cast<LPARAM>(&parms));
    // header must not be null. It is filled even when the GET fails, with whatever the first 40
    // bytes of the record then hold.
    BITMAPINFOHEADER& h = *header;
    std::memcpy(&h, record.data(), sizeof h);
    std::vector<std::string> problems;
    if (got != DV_ERR_OK) problems.push_back("answered " + ErrorName(got));
    if (record.Overrun()) problems.push_back("wrote past the " + std::to_string(size) + " bytes");
    // The header fields are judged only when the driver claims success; on failure, only the
    // answer and the overrun are reported.
    if (got == DV_ERR_OK) {
        // biSize may be larger than a plain header, but not larger than the size the driver itself
        // announced.
        if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biSize > size) problems.push_back("biSize " + std::to_string(h.biSize));
        if (h.biPlanes != 1) problems.push_back("biPlanes " + std::to_string(h.biPlanes));
        if (h.biWidth <= 0 || h.biHeight == 0) problems.push_back("size " + Describe(h));
        // Only an RGB header that states a size is compared with the row-padded image size; a
        // compressed format or a size of 0 is left alone.
        if (h.biCompression == BI_RGB && h.biSizeImage != 0 && h.biSizeImage < UncompressedSize(h))
            problems.push_back("biSizeImage " + std::to_string(h.biSizeImage) + " is smaller than the image");
    }
    r.Check("format.get", "DVM_FORMAT GET fills a bitmap header (biSize, biPlanes 1, a size) and nothing past it",
            problems.empty(), Join(problems));
    // The format is echoed into the report only when the GET passed every test.
    if (problems.empty()) r.Note("  (current format: " + Describe(h) + ")");
    return got;
}

// GET without CURRENT, into short buffers, and without a buffer or a record.
void FormatGetVariants(Report& r, Channel& in, const BITMAPINFOHEADER& original) {
    {
        // An exact, unguarded 40-byte header: only the answer and its content are judged here.
        BITMAPINFOHEADER plain{};
        DWORD plainReturned = 0;
        VIDEOCONFIGPARMS plainParms{&plainReturned, &plain, sizeof plain, nullptr, 0};
        const LRESULT answer = in.Send(DVM_FORMAT, VIDEO_CONFIGURE_GET, reinterpret_cast<LPARAM>(&plainParms));
        r.Check("format.get-plain", "DVM_FORMAT GET without CURRENT answers the same header",
                answer == DV_ERR_OK && SameHeader(plain, original), "answered " + ErrorName(answer));
    }
    DWORD returned = 0;
    // 39 is one byte short of a header and 4 is far short; both lie in guarded buffers, so any
    // write past them shows as an overrun.
    for (DWORD shortSize : {39u, 4u}) {
        Guarded shortRecord(shortSize);
        VIDEOCONFIGPARMS shortParms{&returned, shortRecord.data(), shortSize, nullptr, 0};
        const LRESULT answer = in.Send(DVM_FORMAT, kGet, reinterpret_cast<LPARAM>(&shortParms));
        const std::string id = "format.get-short";
        const std::string what = "DVM_FORMAT GET into a " + std::to_string(shortSize) +
                                 "-byte buffer is refused (DV_ERR_SIZEFIELD) and writes nothing past it";
        // The order of judgement: an overrun fails whatever the answer; then an accepted GET
        // fails; then a refusal with a code other than DV_ERR_SIZEFIELD only warns.
        if (shortRecord.Overrun())
            r.Fail(id, what, "wrote " + std::to_string(shortRecord.Overrun()) + " bytes past the buffer, answered " +
                                 ErrorName(answer));
        else if (answer == DV_ERR_OK)
            r.Fail(id, what, "answered DV_ERR_OK: a header does not fit");
        else if (answer != DV_ERR_SIZEFIELD)
            r.Warn(id, what, "refused with " + ErrorName(answer));
        else
            r.Pass(id, what);
    }
    // First a record whose buffer is null while its size claims a full header, then no record at
    // all (lParam2 0); both must be refused.
    VIDEOCONFIGPARMS noData{&returned, nullptr, sizeof(BITMAPINFOHEADER), nullptr, 0};
    const LRESULT a = in.Send(DVM_FORMAT, kGet, reinterpret_cast<LPARAM>(&noData));
    const LRESULT b = in.Send(DVM_FORMAT, kGet, 0);
    r.Check("format.get-null", "DVM_FORMAT GET without a buffer, or without a record, is refused",
            a != DV_ERR_OK && b != DV_ERR_OK,
            "answered " + ErrorName(a) + " without a buffer, " + ErrorName(b) + " without a record");
}

// SET of the current header (taken), of a short one and of bad ones (refused, nothing changes).
void FormatSetSameAndBad(Report& r, Channel& in, const BITMAPINFOHEADER& original) {
    // CurrentFormat zeroes its header when GET fails, so a driver that takes the SET but then
    // fails the GET does not pass SameHeader.
    const LRESULT same = SetFormat(in, original, sizeof original);
    r.Check("format.set-same", "DVM_FORMAT SET of the current header answers 0 and GET gives it back",
            same == DV_ERR_OK && SameHeader(CurrentFormat(in), original), "answered " + ErrorName(same));

    // The record holds all 40 bytes but claims 39, so a driver that ignores the size and reads the
    // header anyway is caught by accepting it.
    const LRESULT shortSet = SetFormat(in, original, sizeof original - 1);
    r.Check("format.set-short", "DVM_FORMAT SET with a size short of a header is refused and changes nothing",
            shortSet != DV_ERR_OK && SameHeader(CurrentFormat(in), original), "answered " + ErrorName(shortSet));

    // Each bad case is a name plus a function that spoils one field of a copy of the current
    // header.
    struct Bad {
        const char* name;
        void (*spoil)(BITMAPINFOHEADER&);
    };
    const Bad bad[] = {
        {"biPlanes 0", [](BITMAPINFOHEADER& h) { h.biPlanes = 0; }},
        {"biSize 0", [](BITMAPINFOHEADER& h) { h.biSize = 0; }},
        {"compression \"XXXX\"", [](BITMAPINFOHEADER& h) { h.biCompression = mmioFOURCC('X', 'X', 'X', 'X'); }},
        {"RGB with 7 bits per pixel", [](BITMAPINFOHEADER& h) {
             h.biCompression = BI_RGB;
             h.biBitCount = 7;
         }},
    };
    std::vector<std::string> problems;
    // Each case starts from a fresh copy of the original. A case that changed the format is undone
    // before the next one runs, so one bad header cannot taint the next.
    for (const Bad& b : bad) {
        BITMAPINFOHEADER header = original;
        b.spoil(header);
        const LRESULT answer = SetFormat(in, header, sizeof header);
        // One case can add two problems, "accepted" and "changed the format". An accepted header
        // fails even when the format stays the same.
        if (answer == DV_ERR_OK) problems.push_back(std::string(b.name) + " accepted");
        if (!SameHeader(CurrentFormat(in), original)) {
            problems.push_back(std::string(b.name) + " changed the format");
            SetFormat(in, original, sizeof original);
        }
    }
    r.Check("format.set-bad", "DVM_FORMAT SET of a bad header (planes, size, compression, bit count) is refused and "
                              "changes nothing",
            problems.empty(), Join(problems));
}

// Another size: QUERY+SET changes nothing, SET takes it or refuses it, and the first
// header comes back.
void FormatSetOther(Report& r, Channel& in, const BITMAPINFOHEADER& original) {
    BITMAPINFOHEADER other = original;
    // Halves the width and rounds it up to a multiple of 4: 320 gives (160+3)/4*4 = 160, and 322
    // gives (161+3)/4*4 = 164. The height is halved with its sign kept, so a top-down header stays
    // top-down.
    other.biWidth = ((original.biWidth / 2) + 3) / 4 * 4;
    other.biHeight = original.biHeight / 2;
    // A width of 1 halves to 0, and a height of 1 or -1 halves to 0; each then gets the smallest
    // usable value instead.
    if (other.biWidth <= 0) other.biWidth = 4;
    if (other.biHeight == 0) other.biHeight = 1;
    // For RGB the image size is recomputed for the new size; a compressed format keeps the
    // original biSizeImage.
    if (original.biCompression == BI_RGB) other.biSizeImage = UncompressedSize(other);
    {
        // QUERY together with SET asks whether the header would be taken without applying it, so
        // the format must stay the original whatever the answer.
        const LRESULT answer = SetFormat(in, other, sizeof other, VIDEO_CONFIGURE_QUERY | VIDEO_CONFIGURE_SET);
        const bool unchanged = SameHeader(CurrentFormat(in), original);
        r.Check("format.query-set", "DVM_FORMAT QUERY+SET answers 0 or DV_ERR_NOTSUPPORTED and changes nothing",
                (answer == DV_ERR_OK || answer == DV_ERR_NOTSUPPORTED) && unchanged,
                "answered " + ErrorName(answer) + (unchanged ? "" : " and changed the format"));
        // Put back before the real SET below, so that SET starts from the original.
        if (!unchanged) SetFormat(in, original, sizeof original);
    }
    const LRESULT answer = SetFormat(in, other, sizeof other);
    const BITMAPINFOHEADER now = CurrentFormat(in);
    const std::string what = "DVM_FORMAT SET of another size (" + Describe(other) +
                             ") is taken (GET gives it back) or refused (nothing changes)";
    // An accepted size is judged only on width, height, compression and bit count, so the driver
    // may adjust other fields, such as biSizeImage.
    if (answer == DV_ERR_OK)
        r.Check("format.set-other", what,
                now.biWidth == other.biWidth && now.biHeight == other.biHeight &&
                    now.biCompression == other.biCompression && now.biBitCount == other.biBitCount,
                "answered 0, but GET gives " + Describe(now));
    else
        r.Check("format.set-other", what, SameHeader(now, original),
                "refused with " + ErrorName(answer) + ", but GET gives " + Describe(now));
    // Runs whether or not the other size was taken, so CheckFormat leaves the in channel on its
    // first format.
    const LRESULT back = SetFormat(in, original, sizeof original);
    r.Check("format.restore", "DVM_FORMAT SET of the first header brings it back",
            back == DV_ERR_OK && SameHeader(CurrentFormat(in), original), "answered " + ErrorName(back));
}

// DVM_CONFIGURESTORAGE: the driver saves its settings under a name the client gives
// (here a file path of the checker's own) and loads them back; a load of what was just
// saved leaves the format as it was. A driver that keeps no settings refuses both.
void FormatStorage(Report& r, Channel& in, const BITMAPINFOHEADER& original) {
    // The process id keeps two checker runs at the same time from sharing one file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("capcheck-settings-" + std::to_string(getpid()) + ".cfg");
    const std::string name = path.string();
    const LPARAM where = reinterpret_cast<LPARAM>(name.c_str());
    // Unlike DVM_FORMAT, the name goes in the first parameter and the flags in the second. SET
    // saves and GET loads; flags 0 is sent after both, and only then is the format read back.
    const LRESULT save = in.Send(DVM_CONFIGURESTORAGE, where, VIDEO_CONFIGURE_SET);
    const LRESULT load = in.Send(DVM_CONFIGURESTORAGE, where, VIDEO_CONFIGURE_GET);
    const LRESULT neither = in.Send(DVM_CONFIGURESTORAGE, where, 0);
    const BITMAPINFOHEADER now = CurrentFormat(in);
    std::error_code ignored;
    // The error_code overload keeps a file the driver never wrote from throwing.
    std::filesystem::remove(path, ignored);
    const std::string what = "DVM_CONFIGURESTORAGE SET then GET answer 0 (or both DV_ERR_NOTSUPPORTED) and leave the "
                             "format as it was; flags with neither are refused";
    // When both are refused as not supported, neither the flags-0 answer nor the format is judged.
    if (save == DV_ERR_NOTSUPPORTED && load == DV_ERR_NOTSUPPORTED) {
        r.Pass("format.storage", what + std::string(" (the driver keeps no settings)"));
        return;
    }
    std::vector<std::string> problems;
    if (save != DV_ERR_OK || load != DV_ERR_OK)
        problems.push_back("SET answered " + ErrorName(save) + ", GET " + ErrorName(load));
    if (!SameHeader(now, original)) problems.push_back("the format is now " + Describe(now));
    if (neither == DV_ERR_OK) problems.push_back("flags 0 answered DV_ERR_OK");
    r.Check("format.storage", what, problems.empty(), Join(problems));
}

}  // namespace

void CheckFormat(Context& c) {
    Report& r = c.report;
    r.Area("Format (in)");
    auto in = OpenIn(c);
    if (!in) {
        r.Skip("format", "the format messages", "the in channel does not open");
        return;
    }
    // The QUERYSIZE answer sizes the GET, and the GET's header becomes the reference that every
    // later format check compares against.
    const DWORD size = FormatQuerySize(r, *in);
    BITMAPINFOHEADER original{};
    const LRESULT got = FormatGet(r, *in, size, &original);
    FormatGetVariants(r, *in, original);
    // The GET variants run even when the first GET failed, but the SET checks need a valid
    // original header, so they stop here on failure.
    if (got != DV_ERR_OK) return;
    FormatSetSameAndBad(r, *in, original);
    FormatSetOther(r, *in, original);
    FormatStorage(r, *in, original);
}

void CheckPalette(Context& c) {
    Report& r = c.report;
    r.Area("Palette (in)");
    auto in = OpenIn(c);
    if (!in) {
        r.Skip("palette", "the palette messages", "the in channel does not open");
        return;
    }
    DWORD size = 0;
    VIDEOCONFIGPARMS query{&size, nullptr, 0, nullptr, 0};
    const LRESULT queried = in->Send(DVM_PALETTE, VIDEO_CONFIGURE_QUERYSIZE, reinterpret_cast<LPARAM>(&query));
    // A driver with no palette answers DV_ERR_NOTSUPPORTED; that passes and ends the palette
    // checks.
    if (queried == DV_ERR_NOTSUPPORTED) {
        r.Pass("palette.querysize", "DVM_PALETTE QUERYSIZE answers a size, or DV_ERR_NOTSUPPORTED (no palette)");
        return;
    }
    // A 4-byte head plus 4 bytes per entry, for up to 256 entries. Sizes from 4 (no entries) up to
    // 1028 pass; 1030 fails the multiple-of-4 test, and 1032 has too many entries.
    const bool sizeOk = queried == DV_ERR_OK && size >= 4 && (size - 4) % 4 == 0 && size <= 4 + 4 * 256;
    r.Check("palette.querysize", "DVM_PALETTE QUERYSIZE answers 0 and the size of a palette of up to 256 entries",
            sizeOk, "answered " + ErrorName(queried) + " with the size " + std::to_string(size));
    // Every later step relies on size being a valid record of at least 4 bytes.
    if (!sizeOk) return;

    // Reads into a guarded buffer of `bytes`, copies the whole buffer into *out when one is given,
    // and returns the number of bytes written past it.
    auto get = [&](std::vector<uint8_t>* out, DWORD bytes, LRESULT* answer) {
        Guarded buffer(bytes);
        DWORD returned = 0;
        VIDEOCONFIGPARMS parms{&returned, buffer.data(), bytes, nullptr, 0};
        *answer = in->Send(DVM_PALETTE, kGet, reinterpret_cast<LPARAM>(&parms));
        if (out) out->assign(buffer.data(), buffer.data() + bytes);
        return buffer.Overrun();
    };
    // The guarded buffer holds `space` bytes and is filled with the first min(bytes, space) bytes
    // of palette, while the driver is told `bytes`. When space is larger, a driver that reads past
    // the claimed length reads only the checker's memory.
    auto set = [&](const uint8_t* palette, DWORD bytes, DWORD space) {
        Guarded buffer(space);
        std::memcpy(buffer.data(), palette, std::min(bytes, space));
        DWORD returned = 0;
        VIDEOCONFIGPARMS parms{&returned, buffer.data(), bytes, nullptr, 0};
        return in->Send(DVM_PALETTE, VIDEO_CONFIGURE_SET, reinterpret_cast<LPARAM>(&parms));
    };

    std::vector<uint8_t> original;
    LRESULT answer = 0;
    size_t overrun = get(&original, size, &answer);
    WORD entries = 0;
    // The count is the 16-bit value at bytes 2 and 3; size is at least 4 here, so the read stays
    // inside the record. That many entries must fit the announced size.
    std::memcpy(&entries, original.data() + 2, 2);
    r.Check("palette.get", "DVM_PALETTE GET fills the size it announced, and nothing past it",
            answer == DV_ERR_OK && overrun == 0 && 4u + 4u * entries <= size,
            "answered " + ErrorName(answer) + ", " + std::to_string(entries) + " entries" +
                (overrun ? ", wrote past the buffer" : ""));
    if (answer != DV_ERR_OK) return;

    // size is at least 4, so the short buffer is at least 3 bytes.
    overrun = get(nullptr, size - 1, &answer);
    r.Check("palette.get-short", "DVM_PALETTE GET into a buffer one byte short is refused and writes nothing past it",
            answer != DV_ERR_OK && overrun == 0,
            "answered " + ErrorName(answer) + (overrun ? ", wrote past the buffer" : ""));

    // Reads the palette in force now, ignoring the answer; byte-for-byte comparisons of this with
    // the original detect any change.
    auto current = [&] {
        std::vector<uint8_t> now;
        LRESULT a = 0;
        get(&now, size, &a);
        return now;
    };
    // Sends back exactly the bytes GET gave, in a buffer of the same size.
    const LRESULT same = set(original.data(), size, size);
    r.Check("palette.set-same", "DVM_PALETTE SET of the current palette answers 0 and GET gives it back",
            same == DV_ERR_OK && current() == original, "answered " + ErrorName(same));

    {
        DWORD returned = 0;
        VIDEOCONFIGPARMS parms{&returned, nullptr, size, nullptr, 0};
        // A record with a null buffer that still claims the full size.
        const LRESULT null = in->Send(DVM_PALETTE, VIDEO_CONFIGURE_SET, reinterpret_cast<LPARAM>(&parms));
        r.Check("palette.set-null", "DVM_PALETTE SET without a palette is refused", null != DV_ERR_OK,
                "answered " + ErrorName(null));
    }

    {
        // A record of 8 bytes (the head and one entry) that claims 256 entries.
        // The record lies in a block of room for 256 entries, so that a driver that
        // reads them all reads only the checker's memory.
        uint8_t head[8] = {0x00, 0x03, 0x00, 0x01, 10, 20, 30, 0};
        const LRESULT shortSet = set(head, sizeof head, 4 + 4 * 256);
        const bool unchanged = current() == original;
        std::string reason;
        // Any refusal that leaves the palette as it was passes, whatever error number it carries.
        if (shortSet == DV_ERR_OK) reason = "answered DV_ERR_OK and read 256 entries from an 8-byte record";
        else if (!unchanged) reason = "refused with " + ErrorName(shortSet) + " but changed the palette";
        r.Check("palette.short-record",
                "DVM_PALETTE SET with a record shorter than its entries is refused (DV_ERR_SIZEFIELD) and changes nothing",
                reason.empty(), reason);
        // Put back so the next test starts from the original palette.
        if (!unchanged) set(original.data(), size, size);
    }
    {
        // 1204 bytes: a 4-byte head and 300 entries, every byte 0x40, with the count at bytes 2
        // and 3 set to 300. Space equals the claimed size here.
        std::vector<uint8_t> big(4 + 4 * 300, 0x40);
        big[0] = 0x00, big[1] = 0x03;
        const WORD count = 300;
        std::memcpy(big.data() + 2, &count, 2);
        const LRESULT tooMany = set(big.data(), static_cast<DWORD>(big.size()), static_cast<DWORD>(big.size()));
        const bool unchanged = current() == original;
        r.Check("palette.too-many", "DVM_PALETTE SET of more than 256 entries is refused and changes nothing",
                tooMany != DV_ERR_OK && unchanged,
                "answered " + ErrorName(tooMany) + (unchanged ? "" : " and changed the palette"));
        if (!unchanged) set(original.data(), size, size);
    }
}

void CheckRectangles(Context& c) {
    Report& r = c.report;
    r.Area("Source and destination rectangles");
    // Only types that opened in the open checks are tried. A type that does not open again now is
    // passed over without a report.
    for (const ChannelType& type : kChannelTypes) {
        if (!c.offered.count(type.flags)) continue;
        auto ch = Channel::Open(c.target, type.flags);
        if (!ch) continue;
        std::vector<std::string> nullProblems, getProblems, setProblems;
        // Problems for both messages on one channel are gathered, then reported as three checks
        // for that channel.
        for (UINT message : {DVM_SRC_RECT, DVM_DST_RECT}) {
            const std::string name = message == DVM_SRC_RECT ? "source" : "destination";
            // The rectangle pointer is the first parameter and the flags the second; here the
            // pointer is null.
            const LRESULT null = ch->Send(message, 0, kGet);
            if (null == DV_ERR_OK) nullProblems.push_back(name + " answered DV_ERR_OK");
            for (DWORD flags : {kGet, VIDEO_CONFIGURE_GET | VIDEO_CONFIGURE_MAX}) {
                Guarded rect(sizeof(RECT));
                // Each GET form writes into a guarded RECT, so a driver writing more than a RECT
                // shows as an overrun.
                const LRESULT answer = ch->Send(message, rect.data(), flags);
                RECT got;
                std::memcpy(&got, rect.data(), sizeof got);
                const std::string which = name + (flags == kGet ? " GET CURRENT" : " GET MAX");
                if (rect.Overrun()) getProblems.push_back(which + " wrote past the rectangle");
                // The rectangle is judged only when the driver claims success. Equal edges (an
                // empty rectangle) do not count as inverted.
                if (answer == DV_ERR_OK && (got.right < got.left || got.bottom < got.top))
                    getProblems.push_back(which + " gave an inverted rectangle");
                if (answer != DV_ERR_OK && answer != DV_ERR_NOTSUPPORTED)
                    getProblems.push_back(which + " answered " + ErrorName(answer));
            }
            RECT good{0, 0, 160, 120};
            // A 160x120 rectangle at the origin. The inverted test runs only where this one is
            // taken, since a channel that takes no SET has nothing to refuse.
            const LRESULT set = ch->Send(message, &good, VIDEO_CONFIGURE_SET);
            if (set == DV_ERR_OK) {
                // Left and right, and top and bottom, are swapped.
                RECT inverted{160, 120, 0, 0};
                const LRESULT refused = ch->Send(message, &inverted, VIDEO_CONFIGURE_SET);
                if (refused == DV_ERR_OK) setProblems.push_back(name + " SET took an inverted rectangle");
            }
        }
        r.Check(At("rect.null", *ch), "DVM_SRC_RECT and DVM_DST_RECT without a rectangle are refused",
                nullProblems.empty(), Join(nullProblems));
        r.Check(At("rect.get", *ch),
                "GET CURRENT and GET MAX give a rectangle that is not inverted, or answer DV_ERR_NOTSUPPORTED",
                getProblems.empty(), Join(getProblems));
        r.Check(At("rect.set-inverted", *ch), "where SET takes a rectangle, it refuses an inverted one",
                setProblems.empty(), Join(setProblems));
    }
}

}  // namespace capcheck
