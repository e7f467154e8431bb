// Command-line parsing for vidcap and capcheck: a command, its options and its operands,
// with the global options accepted anywhere on the line.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vidcap {

// Exit statuses.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 1;      // the request could not be carried out
inline constexpr int kExitUsage = 2;        // the command line is wrong
inline constexpr int kExitInterrupted = 130;  // stopped by Ctrl-C before its goal
inline constexpr int kExitReaderGone = 141;   // the reader of the output closed it before the goal (128 + SIGPIPE)

// A wrong command line: the message is shown with a hint to --help.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request that failed: the message is shown as it is.
class Failure : public std::runtime_error {
public:
    explicit Failure(const std::string& message, int status = kExitFailure)
        : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

struct OptionSpec {
    std::string_view longName;  // without the leading "--"
    char shortName = 0;         // 0: none
    std::string_view valueName; // empty: a flag without a value
    std::string_view help;
    bool hidden = false;        // not listed by --help
};

// The options every program of the project takes, in the same form.
inline const OptionSpec kMachineOption = {
    "machine", 0, "DIR", "the machine directory (default: $VIDCAP_MACHINE, else ~/.local/share/vidcap/machine)"};
inline const OptionSpec kHelpOption = {"help", 'h', "", "show help"};

// The parsed command line of one command.
class ParsedArgs {
public:
    bool Has(std::string_view name) const { return values_.count(std::string(name)) != 0; }
    std::optional<std::string> Get(std::string_view name) const;
    const std::vector<std::string>& operands() const { return operands_; }

    // Typed access; a malformed value is a UsageError naming the option.
    std::optional<uint64_t> GetUnsigned(std::string_view name, uint64_t min, uint64_t max) const;
    std::optional<double> GetNumber(std::string_view name, double minExclusive, double max) const;

    std::map<std::string, std::string> values_;
    std::vector<std::string> operands_;
};

// Parses args (the words after the program name, the command word removed) against
// the given options. "--name value", "--name=value", "-x value", "-xvalue" and "--" are
// understood. Unknown options and missing values are UsageErrors.
ParsedArgs ParseOptions(const std::vector<std::string>& args, const std::vector<OptionSpec>& options);

// "--name VALUE  help" lines for a help text.
std::string FormatOptionHelp(const std::vector<OptionSpec>& options);

// Number parsing shared by the commands: whole decimal numbers (an optional sign for
// the signed form), nothing else on the word.
std::optional<uint64_t> ParseUnsigned(std::string_view text);
std::optional<int64_t> ParseSigned(std::string_view text);
// "WIDTHxHEIGHT".
std::optional<std::pair<uint32_t, uint32_t>> ParseSize(std::string_view text);

}  // namespace vidcap
