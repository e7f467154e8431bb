/*
 * Turns a command's words into option values and operands, and reads typed values back out of
 * them. ParseOptions walks the words once and looks each option up by long or short name in the
 * caller's OptionSpec list. It files every value under the option's long name, so Has, Get,
 * GetUnsigned and GetNumber look options up by long name only. The typed getters reparse the
 * stored text on each call and turn malformed or out-of-range text into a UsageError naming the
 * option. FormatOptionHelp renders the same spec list as aligned help lines.
 */
#include "cli.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cmath>
#include <cstdlib>

namespace vidcap {

namespace {

// A linear search where the first spec with that long name wins, so a later duplicate is never
// found.
const OptionSpec* FindLong(const std::vector<OptionSpec>& options, std::string_view name) {
    for (const auto& option : options)
        if (option.longName == name) return &option;
    return nullptr;
}

// A shortName of 0 marks an option without a short form; this check keeps such specs from matching
// a zero character in the word.
const OptionSpec* FindShort(const std::vector<OptionSpec>& options, char name) {
    for (const auto& option : options)
        if (option.shortName != 0 && option.shortName == name) return &option;
    return nullptr;
}

}  // namespace

// A flag is stored as an empty string, so Get gives an engaged but empty value for a flag that was
// given, and nullopt only when the option was absent.
std::optional<std::string> ParsedArgs::Get(std::string_view name) const {
    auto it = values_.find(std::string(name));
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

// An absent option is nullopt, not an error; only present text that fails to parse or lies outside
// [min, max] throws. With min 1 and max 10, "--n 0" throws "--n 0: expected a whole number from 1
// to 10".
std::optional<uint64_t> ParsedArgs::GetUnsigned(std::string_view name, uint64_t min, uint64_t max) const {
    auto text = Get(name);
    if (!text) return std::nullopt;
    auto value = ParseUnsigned(*text);
    if (!value || *value < min || *value > max)
        throw UsageError("--" + std::string(name) + " " + *text + ": expected a whole number from " +
                         std::to_string(min) + " to " + std::to_string(max));
    return value;
}

// The lower bound is exclusive and the upper one inclusive: with minExclusive 0 and max 1000, "0"
// fails and "1000" passes.
std::optional<double> ParsedArgs::GetNumber(std::string_view name, double minExclusive, double max) const {
    auto text = Get(name);
    if (!text) return std::nullopt;
    double value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    // A ratio "N/D" is allowed as well, as frame rates are often written (30000/1001).
    const auto slash = text->find('/');
    bool ok = false;
    if (slash == std::string::npos) {
        auto [ptr, ec] = std::from_chars(begin, end, value);
        // Requiring ptr == end rejects trailing text such as "30fps".
        ok = ec == std::errc() && ptr == end;
    } else {
        double numerator = 0, denominator = 0;
        auto [p1, e1] = std::from_chars(begin, begin + slash, numerator);
        auto [p2, e2] = std::from_chars(begin + slash + 1, end, denominator);
        // Each half must be consumed exactly up to the slash and the end, and the denominator must
        // be above zero; "30000/1001" gives about 29.97.
        ok = e1 == std::errc() && p1 == begin + slash && e2 == std::errc() && p2 == end && denominator > 0;
        if (ok) value = numerator / denominator;
    }
    // isfinite rejects the "inf" and "nan" that from_chars accepts, as well as a ratio that
    // overflows.
    if (!ok || !std::isfinite(value) || value <= minExclusive || value > max) {
        char range[96];
        std::snprintf(range, sizeof range, ": expected a number above %g and at most %g", minExclusive, max);
        throw UsageError("--" + std::string(name) + " " + *text + range);
    }
    return value;
}

ParsedArgs ParseOptions(const std::vector<std::string>& args, const std::vector<OptionSpec>& options) {
    ParsedArgs parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        // A word is an operand after "--", when it is shorter than two characters (so "-" alone),
        // when it does not start with '-', or when a single dash is followed by a digit.
        if (optionsEnded || word.size() < 2 || word[0] != '-' ||
            (word[1] != '-' && (std::isdigit(static_cast<unsigned char>(word[1])) != 0))) {
            // A word that is not an option; "-5" is a (negative) operand.
            parsed.operands_.push_back(word);
            continue;
        }
        // Only the first "--" ends option parsing and is dropped; a later "--" becomes an operand
        // because optionsEnded is tested first.
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionSpec* spec = nullptr;
        std::optional<std::string> inlineValue;
        std::string shown;
        if (word[1] == '-') {
            std::string_view name(word);
            name.remove_prefix(2);
            // The split is at the first '=': "--size=1x2=3" gives the name "size" and the value
            // "1x2=3".
            if (auto eq = name.find('='); eq != std::string_view::npos) {
                inlineValue = std::string(name.substr(eq + 1));
                name = name.substr(0, eq);
            }
            spec = FindLong(options, name);
            shown = "--" + std::string(name);
        } else {
            // The rest of the word is the value, so "-ofile" is -o with "file". Short flags cannot
            // be bundled: "-vq" reads "q" as a value of -v and fails as taking no value.
            spec = FindShort(options, word[1]);
            shown = word.substr(0, 2);
            if (word.size() > 2) inlineValue = word.substr(2);
        }
        if (!spec) throw UsageError("unknown option " + shown);
        // Values are keyed by the long name, so "-o x" and "--output x" fill the same slot, and a
        // repeated option keeps its last value.
        const std::string key(spec->longName);
        if (spec->valueName.empty()) {
            if (inlineValue) throw UsageError(shown + " takes no value");
            parsed.values_[key] = "";
            continue;
        }
        if (!inlineValue) {
            // The next word is taken as the value even when it starts with '-', so "--out --help"
            // stores "--help" as out's value.
            if (i + 1 >= args.size()) throw UsageError(shown + " needs a value (" + std::string(spec->valueName) + ")");
            inlineValue = args[++i];
        }
        parsed.values_[key] = *inlineValue;
    }
    return parsed;
}

// Two passes: the first builds each left column and finds the widest, and the second pads every
// left column to that width plus two spaces.
std::string FormatOptionHelp(const std::vector<OptionSpec>& options) {
    std::vector<std::pair<std::string, std::string_view>> rows;
    size_t width = 0;
    for (const auto& option : options) {
        if (option.hidden) continue;
        std::string left = "  ";
        if (option.shortName) {
            left += '-';
            left += option.shortName;
            left += ", ";
        } else {
            // Four spaces take the place of "-x, " so long names line up with those that have a
            // short form.
            left += "    ";
        }
        // Appended piece by piece: a temporary string here trips a false -Wrestrict at -O3.
        left += "--";
        left += option.longName;
        if (!option.valueName.empty()) {
            left += ' ';
            left += option.valueName;
        }
        width = std::max(width, left.size());
        rows.emplace_back(std::move(left), option.help);
    }
    std::string text;
    for (const auto& [left, help] : rows) {
        text += left;
        text.append(width + 2 - left.size(), ' ');
        text += help;
        text += '\n';
    }
    return text;
}

std::optional<uint64_t> ParseUnsigned(std::string_view text) {
    // Signs are refused outright; a number past 2^64-1 comes back from from_chars as an error and
    // so as nullopt.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<int64_t> ParseSigned(std::string_view text) {
    // Only one '+' is stripped, since from_chars accepts a leading '-' but never '+'; "+5" gives 5
    // and "+-5" fails.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::pair<uint32_t, uint32_t>> ParseSize(std::string_view text) {
    // The split is at the first 'x' or 'X': "640x480" gives 640 and 480, while "640x480x2" fails
    // because "480x2" is not a whole number.
    const auto x = text.find_first_of("xX");
    if (x == std::string_view::npos) return std::nullopt;
    auto width = ParseUnsigned(text.substr(0, x));
    auto height = ParseUnsigned(text.substr(x + 1));
    if (!width || !height || *width == 0 || *height == 0 || *width > 65535 || *height > 65535) return std::nullopt;
    return std::make_pair(static_cast<uint32_t>(*width), static_cast<uint32_t>(*height));
}

}  // namespace vidcap
