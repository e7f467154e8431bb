/*
 * Reads and writes the machine's hardware.conf. The reader drops '#' comments and blank lines,
 * splits each line at its first '=', and passes the trimmed value to a typed parser chosen by the
 * key. Each parser writes its output only on success, so a rejected value keeps what the field
 * already held: the default, or an earlier line's value. The writer emits every field as key =
 * value, with booleans as 1 or 0 and skip frames as space-separated decimals, which are forms the
 * reader accepts.
 */
#include "display/hwdesc.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "platform/machine.h"

namespace hw {
namespace {

// Strips spaces, tabs and carriage returns, the last covering CRLF line ends; an all-blank string
// gives an empty one.
std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

bool ParseUnsigned(const std::string& text, uint32_t& out) {
    int base = 10;
    std::string digits = text;
    // The prefix switches to base 16 only when digits follow it; a bare "0x" stays in base 10,
    // where from_chars stops after the 0 and the end check refuses it.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // Refused on a sign, a non-digit, a value above 4294967295, trailing characters or nothing
    // after the prefix; out is then untouched.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return false;
    out = value;
    return true;
}

bool ParseBool(const std::string& text, bool& out) {
    if (text == "1" || text == "yes" || text == "true" || text == "on") {
        out = true;
        return true;
    }
    if (text == "0" || text == "no" || text == "false" || text == "off") {
        out = false;
        return true;
    }
    return false;
}

// Whitespace-separated decimals; one bad word refuses the whole list and leaves out untouched,
// while a blank value gives an empty list.
bool ParseNumberList(const std::string& text, std::vector<uint64_t>& out) {
    std::istringstream words(text);
    std::vector<uint64_t> numbers;
    std::string word;
    while (words >> word) {
        uint64_t value = 0;
        const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
        if (ec != std::errc() || end != word.data() + word.size()) return false;
        numbers.push_back(value);
    }
    out = std::move(numbers);
    return true;
}

}  // namespace

HardwareDescription LoadHardwareDescription(const std::filesystem::path& file, std::string* error) {
    HardwareDescription d;
    std::ifstream in(file);
    if (!in) return d;
    std::string line;
    int lineNumber = 0;
    // Only the first problem is kept, as file:line: message, and only when the caller's string is
    // still empty; parsing carries on.
    auto complain = [&](const std::string& what) {
        if (error && error->empty()) *error = file.string() + ":" + std::to_string(lineNumber) + ": " + what;
    };
    while (std::getline(in, line)) {
        ++lineNumber;
        const auto hash = line.find('#');
        // Everything from the first '#' is dropped, even inside a value such as device_name.
        if (hash != std::string::npos) line.resize(hash);
        line = Trim(line);
        if (line.empty()) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) {
            complain("expected key = value");
            continue;
        }
        const std::string key = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        bool ok = true;
        // Keys match exactly; an unknown key keeps ok true and is skipped silently, and a repeated
        // key keeps its last good value.
        if (key == "chip") ok = ParseUnsigned(value, d.chip);
        else if (key == "frame_buffer_size") ok = ParseUnsigned(value, d.frameBufferSize);
        else if (key == "display_width") ok = ParseUnsigned(value, d.displayWidth);
        else if (key == "display_height") ok = ParseUnsigned(value, d.displayHeight);
        else if (key == "display_depth") ok = ParseUnsigned(value, d.displayDepth);
        else if (key == "dci_provider") ok = ParseBool(value, d.dciProvider);
        else if (key == "decoder") ok = ParseUnsigned(value, d.decoder);
        else if (key == "scaler") ok = ParseUnsigned(value, d.scaler);
        else if (key == "tuner") ok = ParseBool(value, d.tuner);
        else if (key == "device_name") d.deviceName = value;
        else if (key == "skip_frames") ok = ParseNumberList(value, d.skipFrames);
        if (!ok) complain("bad value for " + key + ": " + value);
    }
    return d;
}

bool SaveHardwareDescription(const std::filesystem::path& file, const HardwareDescription& d) {
    std::ostringstream out;
    out << "# Simulated hardware of this machine\n"
        << "chip = " << d.chip << "\n"
        << "frame_buffer_size = " << d.frameBufferSize << "\n"
        << "display_width = " << d.displayWidth << "\n"
        << "display_height = " << d.displayHeight << "\n"
        << "display_depth = " << d.displayDepth << "\n"
        << "dci_provider = " << (d.dciProvider ? 1 : 0) << "\n"
        << "decoder = " << d.decoder << "\n"
        << "scaler = " << d.scaler << "\n"
        << "tuner = " << (d.tuner ? 1 : 0) << "\n"
        << "device_name = " << d.deviceName << "\n";
    if (!d.skipFrames.empty()) {
        out << "skip_frames =";
        for (uint64_t frame : d.skipFrames) out << " " << frame;
        out << "\n";
    }
    std::error_code ec;
    // A failure to create the directory is ignored here; opening the file then fails and the call
    // answers false.
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream f(file, std::ios::trunc);
    if (!f) return false;
    f << out.str();
    return static_cast<bool>(f.flush());
}

std::filesystem::path HardwareDescriptionFile() { return platform::MachineDirectory() / "hardware.conf"; }

}  // namespace hw
