/*
 * Collects check results under the current area and prints each as it arrives. Text goes to
 * stdout, or to stderr with --json, so that stdout holds only the JSON document. Pass, Fail, Warn
 * and Skip all go through Add, which stamps the area and rewrites outcomes listed as expected
 * failures. FinishLocked counts the entries into the summary and the exit status, and it sets
 * finished_, after which Add drops entries. One recursive mutex guards all state, so a hang
 * reported from the watchdog thread cannot interleave with lines from the checks.
 */
#include "report.h"

#include <unistd.h>

#include <cstdlib>

namespace capcheck {

namespace {

// "?" is returned only for a value outside the enum.
const char* Label(Outcome outcome) {
    switch (outcome) {
        case Outcome::Pass: return "PASS";
        case Outcome::Fail: return "FAIL";
        case Outcome::Warn: return "WARN";
        case Outcome::Skip: return "SKIP";
        case Outcome::ExpectedFail: return "XFAIL";
    }
    return "?";
}

const char* JsonLabel(Outcome outcome) {
    switch (outcome) {
        case Outcome::Pass: return "pass";
        case Outcome::Fail: return "fail";
        case Outcome::Warn: return "warn";
        case Outcome::Skip: return "skip";
        case Outcome::ExpectedFail: return "expected-failure";
    }
    return "?";
}

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

}  // namespace

Report::Report(ReportOptions options) : options_(std::move(options)) {}

// An id matches when it is listed exactly, or when the part before its first '@' is listed. For
// example, "stream.order@in" matches a listed "stream.order".
bool Report::Expected(const std::string& id) const {
    if (options_.expectedFailures.count(id)) return true;
    const auto at = id.find('@');
    return at != std::string::npos && options_.expectedFailures.count(id.substr(0, at));
}

// The heading is printed lazily by the first PrintLine, so an area that gets only notes, or
// nothing, prints no heading.
void Report::Area(const std::string& title) {
    std::lock_guard lock(mutex_);
    area_ = title;
    areaPrinted_ = false;
}

// Callers hold the mutex. A skip's note goes in parentheses and any other reason follows a colon,
// as in "  FAIL  stream.order@in: text: reason".
void Report::PrintLine(const Entry& entry) {
    if (options_.json) return;
    if (!areaPrinted_) {
        std::fprintf(text(), "\n%s\n", area_.c_str());
        areaPrinted_ = true;
    }
    std::string line = std::string("  ") + Label(entry.outcome) + "  " + entry.id + ": " + entry.text;
    if (!entry.reason.empty()) line += (entry.outcome == Outcome::Skip ? " (skipped: " : ": ") + entry.reason +
                                       (entry.outcome == Outcome::Skip ? ")" : "");
    if (entry.outcome == Outcome::ExpectedFail) line += " [expected failure until the fix lands]";
    std::fprintf(text(), "%s\n", line.c_str());
    std::fflush(text());
}

void Report::Add(Entry entry) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    entry.area = area_;
    // Only Fail and Pass are rewritten. Warn and Skip keep their outcome even when listed. A
    // listed pass becomes a warning, and its reason is replaced.
    if (entry.outcome == Outcome::Fail && Expected(entry.id)) entry.outcome = Outcome::ExpectedFail;
    if (entry.outcome == Outcome::Pass && Expected(entry.id)) {
        // The fix has landed: say so, so that the option is taken off.
        entry.outcome = Outcome::Warn;
        entry.reason = "passes, but is listed with --expected-failure: take it off the list";
    }
    PrintLine(entry);
    entries_.push_back(std::move(entry));
}

void Report::Pass(const std::string& id, const std::string& what) { Add({{}, id, what, Outcome::Pass, {}}); }
void Report::Fail(const std::string& id, const std::string& what, const std::string& reason) {
    Add({{}, id, what, Outcome::Fail, reason});
}
void Report::Warn(const std::string& id, const std::string& what, const std::string& reason) {
    Add({{}, id, what, Outcome::Warn, reason});
}
void Report::Skip(const std::string& id, const std::string& what, const std::string& note) {
    Add({{}, id, what, Outcome::Skip, note});
}

bool Report::Check(const std::string& id, const std::string& what, bool ok, const std::string& reason) {
    if (ok)
        Pass(id, what);
    else
        Fail(id, what, reason);
    return ok;
}

// Notes are kept even when not printed, so the JSON "notes" array has them.
void Report::Note(const std::string& line) {
    std::lock_guard lock(mutex_);
    notes_.push_back(line);
    if (!options_.json) {
        std::fprintf(text(), "%s\n", line.c_str());
        std::fflush(text());
    }
}

// Traces are never stored, so they do not appear in the JSON.
void Report::Trace(const std::string& line) {
    if (!options_.verbose) return;
    std::lock_guard lock(mutex_);
    std::fprintf(text(), "      %s\n", line.c_str());
    std::fflush(text());
}

void Report::SetRunning(const std::string& id) {
    std::lock_guard lock(mutex_);
    running_ = id;
}

// Skips are left out of the total, and XFAIL counts as a warning. For example, 10 pass, 1 fail, 2
// warn, 1 XFAIL and 3 skipped give "Total: 14", "Warnings: 3" and status 1.
int Report::FinishLocked() {
    size_t succeeded = 0, failed = 0, warnings = 0;
    for (const Entry& e : entries_) {
        if (e.outcome == Outcome::Pass) ++succeeded;
        if (e.outcome == Outcome::Fail) ++failed;
        if (e.outcome == Outcome::Warn || e.outcome == Outcome::ExpectedFail) ++warnings;
    }
    const size_t total = succeeded + failed + warnings;
    const std::string summary = "Total: " + std::to_string(total) + ", Succeeded: " + std::to_string(succeeded) +
                                ", Failed: " + std::to_string(failed) + ", Warnings: " + std::to_string(warnings);
    if (options_.json) {
        std::string out = "{\n  \"notes\": [";
        for (size_t i = 0; i < notes_.size(); ++i) out += (i ? ", " : "") + Json(notes_[i]);
        out += "],\n  \"checks\": [\n";
        for (size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            out += "    {\"area\": " + Json(e.area) + ", \"id\": " + Json(e.id) + ", \"result\": \"" +
                   JsonLabel(e.outcome) + "\", \"check\": " + Json(e.text) + ", \"reason\": " + Json(e.reason) + "}" +
                   (i + 1 < entries_.size() ? ",\n" : "\n");
        }
        out += "  ],\n  \"total\": " + std::to_string(total) + ", \"succeeded\": " + std::to_string(succeeded) +
               ", \"failed\": " + std::to_string(failed) + ", \"warnings\": " + std::to_string(warnings) +
               ",\n  \"summary\": " + Json(summary) + "\n}\n";
        std::fputs(out.c_str(), stdout);
    } else {
        std::fprintf(stdout, "\n%s\n", summary.c_str());
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // This is set after printing, so later Add calls and hangs cannot add lines after the summary.
    finished_ = true;
    return failed > 0 ? 1 : 0;
}

int Report::Finish() {
    std::lock_guard lock(mutex_);
    return FinishLocked();
}

// The hang entry is not passed through Expected, so it stays a FAIL. If the report has already
// finished, the process just ends with status 1.
void Report::AbortHang(const std::string& what) {
    std::lock_guard lock(mutex_);
    if (!finished_) {
        // A hang ends the run whether or not its check was expected to fail: nothing
        // after it can be trusted.
        Entry entry{area_, running_.empty() ? std::string("driver.hang") : running_, "the driver answers", Outcome::Fail,
                    what + "; checking stops here"};
        PrintLine(entry);
        entries_.push_back(entry);
        FinishLocked();
    }
    // The driver's threads are still inside it: end without running its unload.
    _exit(1);
}

}  // namespace capcheck
