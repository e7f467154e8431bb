// The main of every test program: each process gets a fresh, empty machine, except
// a child that a test started for a role of its own, which shares its parent's. The
// kernel capture driver logs every request of every test process for the tests to read.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/machine_support.h"

int main(int argc, char** argv) {
    setenv(ZELCAP_REQUEST_LOG_ENV, "1", 1);
    // A child started by a test runs its role on the parent's machine.
    if (int exitCode = 0; vctest::RunChildRole(&exitCode)) return exitCode;
    ::testing::InitGoogleTest(&argc, argv);
    const auto machine = vctest::CreateFreshMachine();
    const int result = RUN_ALL_TESTS();
    vctest::RemoveMachine(machine);
    return result;
}
