/*
 * Reads palette text in three forms and turns it into 1 to 256 colours, throwing Failure that
 * names the file and line. ReadPaletteFile reads the file into memory within a size bound and
 * hands the text to ParsePalette. ParsePalette splits the text into lines, picks the form from the
 * first trimmed line and parses each colour line with ParseColour. JASC-PAL reads exactly the
 * announced count; the GIMP and plain forms read every colour line to the end.
 */
#include "palette_file.h"

#include <fstream>
#include <sstream>

#include "cli.h"

namespace vidcap {

namespace {

// Strips spaces, tabs and carriage returns at both ends, so lines of a CRLF file compare equal: "
// 0100\r" gives "0100"; a line of only blanks gives "".
std::string Trim(const std::string& s) {
    const auto begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    const auto end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

// "R G B" with anything after the third number allowed only when allowName is set.
bool ParseColour(const std::string& line, bool allowName, pixfmt::Rgb& colour) {
    // Takes the first three whitespace-separated words, each 0 to 255: "255 128 0 Orange" passes
    // only with allowName, while "255 128" or "256 0 0" fail.
    std::istringstream in(line);
    std::string words[3];
    if (!(in >> words[0] >> words[1] >> words[2])) return false;
    uint8_t values[3];
    for (int i = 0; i < 3; ++i) {
        auto v = ParseUnsigned(words[i]);
        if (!v || *v > 255) return false;
        values[i] = static_cast<uint8_t>(*v);
    }
    std::string rest;
    if (!allowName && (in >> rest)) return false;
    colour = {values[0], values[1], values[2]};
    return true;
}

}  // namespace

std::vector<pixfmt::Rgb> ParsePalette(const std::string& text, const std::string& name) {
    std::vector<std::string> lines;
    {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
    }
    auto fail = [&](size_t lineIndex, const std::string& what) -> Failure {
        return Failure(name + ":" + std::to_string(lineIndex + 1) + ": " + what);
    };
    std::vector<pixfmt::Rgb> colours;
    size_t i = 0;
    const std::string first = lines.empty() ? std::string() : Trim(lines[0]);
    if (first == "JASC-PAL") {
        if (lines.size() < 3 || Trim(lines[1]) != "0100") throw fail(1, "a JASC-PAL file has version 0100 here");
        auto count = ParseUnsigned(Trim(lines[2]));
        if (!count || *count == 0 || *count > kMaxPaletteColours)
            throw fail(2, "the number of colours must be 1 to 256");
        // Blank lines are skipped and reading stops once the count is reached, so lines after the
        // last announced colour are never looked at.
        for (i = 3; i < lines.size() && colours.size() < *count; ++i) {
            if (Trim(lines[i]).empty()) continue;
            pixfmt::Rgb c;
            if (!ParseColour(lines[i], false, c)) throw fail(i, "expected \"R G B\" with values 0 to 255");
            colours.push_back(c);
        }
        if (colours.size() != *count)
            throw Failure(name + ": announces " + std::to_string(*count) + " colours but has " +
                          std::to_string(colours.size()));
        return colours;
    }
    const bool gimp = first == "GIMP Palette";
    for (i = gimp ? 1 : 0; i < lines.size(); ++i) {
        std::string line = Trim(lines[i]);
        if (line.empty() || line[0] == '#') continue;
        // GIMP colour lines keep any text after the numbers as a name, so a '#' inside a name is
        // left alone; only plain lines lose a trailing comment below.
        if (gimp && (line.rfind("Name:", 0) == 0 || line.rfind("Columns:", 0) == 0)) continue;
        if (!gimp) {
            if (auto hash = line.find('#'); hash != std::string::npos) line = Trim(line.substr(0, hash));
        }
        pixfmt::Rgb c;
        if (!ParseColour(line, gimp, c)) throw fail(i, "expected \"R G B\" with values 0 to 255");
        // The limit is checked before adding, so the 257th colour line fails with its own line
        // number.
        if (colours.size() == kMaxPaletteColours) throw fail(i, "a palette has at most 256 colours");
        colours.push_back(c);
    }
    if (colours.empty()) throw Failure(name + ": no colours (expected lines of \"R G B\")");
    return colours;
}

std::vector<pixfmt::Rgb> ReadPaletteFile(const std::filesystem::path& path) {
    // The size is known before anything is read: a device such as /dev/zero has no end.
    constexpr size_t kMaxPaletteFileBytes = 1 << 20;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure(path.string() + ": cannot open the palette file");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        throw Failure(path.string() + ": not a palette file (not a regular file)");
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxPaletteFileBytes)
        throw Failure(path.string() + ": too large for a palette file (at most 1 MiB)");
    // Reading one byte more than the measured size lets a file that grew since then show up as too
    // long rather than being cut short silently.
    std::string text(static_cast<size_t>(size) + 1, '\0');  // one more: a file that grew meanwhile shows
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxPaletteFileBytes) throw Failure(path.string() + ": too large for a palette file (at most 1 MiB)");
    return ParsePalette(text, path.string());
}

}  // namespace vidcap
