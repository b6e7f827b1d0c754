#!/bin/sh
# Installs, as root on Debian, whatever the build and the tests need that is
# not there yet. Does nothing when everything is already installed.
set -eu

PACKAGES="
build-essential cmake ninja-build pkg-config git
g++ clang libclang-rt-14-dev
zlib1g-dev libbz2-dev liblzma-dev libxml2-dev libssl-dev
libgtest-dev googletest
libzstd-dev liblz4-dev libacl1-dev libisal-dev
tar cpio zip unzip 7zip xorriso genisoimage binutils sharutils ncompress mtree-netbsd
gzip bzip2 xz-utils zstd lz4 pigz rpm dpkg-dev attr acl mandoc
hyperfine python3 util-linux passwd
man-db
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "setup.sh: missing packages:$missing (run as root to install them)" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
