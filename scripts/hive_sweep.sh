#!/bin/sh
# The full registry hive damage sweep: each page of both hives of a fresh machine damaged
# in turn, and vidcap info, grab, capcheck, setup --force and info run on each; prints the
# pages damaged, the commands run and the longest time one took to answer.
set -e
cd "$(dirname "$0")/.."
cmake --build build --target hive_damage_test vidcap capcheck
HIVE_SWEEP_FULL=1 build/tests/hive_damage_test --gtest_brief=1
