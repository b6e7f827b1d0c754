#!/bin/sh
# The whole test suite: installs what is missing, then builds and runs every
# test in the normal build and in the ASan+UBSan build, then a short run of
# each fuzz target.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
jobs=$(nproc)
status=0

./scripts/build.sh release
(cd build && ctest --output-on-failure -j "$jobs") || status=1

./scripts/build.sh sanitize
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure -j "$jobs") || status=1

if [ -x scripts/fuzz.sh ]; then
    FUZZ_SECONDS=${FUZZ_SECONDS:-20} ./scripts/fuzz.sh || status=1
fi
exit $status
