// The checker's report: one line per check, grouped by area, a summary line, and the
// same as JSON for machines. Thread-safe: the watchdog reports a hang from its own thread.
#pragma once
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace capcheck {

enum class Outcome {
    Pass,
    Fail,
    Warn,
    Skip,          // not run; the note says why (not counted in the total)
    ExpectedFail,  // failed, and listed with --expected-failure: counted as a warning
};

struct Entry {
    std::string area;
    std::string id;    // "area.name" or "area.name@channel"
    std::string text;  // what is checked
    Outcome outcome = Outcome::Pass;
    std::string reason;  // why it failed or warned; the note of a skip
};

struct ReportOptions {
    bool json = false;
    bool verbose = false;
    // Check ids (with or without "@channel") whose failure is expected until a fix lands.
    std::set<std::string> expectedFailures;
};

class Report {
public:
    explicit Report(ReportOptions options);

    // Starts a group of checks; the heading is printed with its first line.
    void Area(const std::string& title);
    void Pass(const std::string& id, const std::string& text);
    void Fail(const std::string& id, const std::string& text, const std::string& reason);
    void Warn(const std::string& id, const std::string& text, const std::string& reason);
    void Skip(const std::string& id, const std::string& text, const std::string& note);
    // Pass when ok, else Fail with the reason. Answers ok.
    bool Check(const std::string& id, const std::string& text, bool ok, const std::string& reason);
    // Free text under the current area (the driver, the hardware, notes).
    void Note(const std::string& text);
    // A message sent and its answer, with --verbose.
    void Trace(const std::string& line);
    bool verbose() const { return options_.verbose; }

    // Prints the summary (and the JSON document) and answers the exit status: 1 when a
    // check failed, else 0. Called once.
    int Finish();
    // The watchdog's way out: a FAIL line for what hangs, the summary, and the process ends.
    [[noreturn]] void AbortHang(const std::string& what);

    // The id of the check now running, for the hang report.
    void SetRunning(const std::string& id);

private:
    void Add(Entry entry);
    void PrintLine(const Entry& entry);
    int FinishLocked();
    bool Expected(const std::string& id) const;
    std::FILE* text() const { return options_.json ? stderr : stdout; }

    ReportOptions options_;
    std::recursive_mutex mutex_;
    std::string area_;
    bool areaPrinted_ = false;
    std::string running_;
    std::vector<Entry> entries_;
    std::vector<std::string> notes_;
    bool finished_ = false;
};

}  // namespace capcheck
