#!/bin/sh
# Installs what is missing, builds, and shows the programs at work on a small
# tree: create an archive, list it, extract it elsewhere, compare.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
# The programs and the libraries: all that `cmake --install build` installs.
RAVLO_TARGETS="ravtape ravcopy ravlo_shared ravlo_static" ./scripts/build.sh release
bin=$PWD/build
demo=$(mktemp -d)
trap 'rm -rf "$demo"' EXIT
mkdir -p "$demo/tree/sub"
echo "hello, archive" > "$demo/tree/hello.txt"
seq 1 1000 > "$demo/tree/sub/numbers"
ln -s hello.txt "$demo/tree/link"
"$bin/tar/ravtape" --version
echo "--- ravtape -czf demo.tar.gz -C \$demo tree; ravtape -tvzf demo.tar.gz"
"$bin/tar/ravtape" -czf "$demo/demo.tar.gz" -C "$demo" tree
"$bin/tar/ravtape" -tvzf "$demo/demo.tar.gz"
mkdir "$demo/out"
"$bin/tar/ravtape" -xzf "$demo/demo.tar.gz" -C "$demo/out"
diff -r "$demo/tree" "$demo/out/tree" && echo "--- extracted tree is identical"
echo "--- find tree | ravcopy -o -H newc > demo.cpio; ravcopy -itv < demo.cpio"
(cd "$demo" && find tree | "$bin/cpio/ravcopy" -o -H newc > demo.cpio && "$bin/cpio/ravcopy" -itv < demo.cpio)
