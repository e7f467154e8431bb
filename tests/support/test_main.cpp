// The main of every test program: each process gets a fresh, empty machine.
#include <gtest/gtest.h>

#include "support/machine_support.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const auto machine = vctest::CreateFreshMachine();
    const int result = RUN_ALL_TESTS();
    vctest::RemoveMachine(machine);
    return result;
}
