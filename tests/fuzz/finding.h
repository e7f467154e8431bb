// How a fuzz target reports a broken invariant: the reason on standard error, then an
// abort, which libFuzzer saves as a finding with the input that caused it.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

[[noreturn]] inline void Finding(const std::string& what) {
    std::fprintf(stderr, "invariant broken: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// A finding when any problem was seen, all of them listed under `where`.
inline void Check(const std::vector<std::string>& problems, const char* where) {
    if (problems.empty()) return;
    std::string all = where;
    for (const auto& p : problems) all += "\n  " + p;
    Finding(all);
}
