#!/bin/sh
# Configures and builds one configuration: build.sh [release|sanitize] [extra cmake args...]
set -eu
cd "$(dirname "$0")/.."
kind=${1:-release}
[ $# -gt 0 ] && shift
case "$kind" in
    release)  dir=build;      flags="-DCMAKE_BUILD_TYPE=RelWithDebInfo" ;;
    sanitize) dir=build-asan; flags="-DCMAKE_BUILD_TYPE=Debug -DRAVLO_SANITIZE=ON" ;;
    *) echo "usage: build.sh [release|sanitize]" >&2; exit 2 ;;
esac
werror=OFF
[ "${CI:-}" = true ] && werror=ON
# shellcheck disable=SC2086
cmake -S . -B "$dir" -G Ninja $flags -DRAVLO_WERROR=$werror "$@" >/dev/null
# RAVLO_TARGETS limits the build to some targets (the quick start needs
# only the programs).
# shellcheck disable=SC2086
cmake --build "$dir" -j "$(nproc)" ${RAVLO_TARGETS:+--target $RAVLO_TARGETS}
