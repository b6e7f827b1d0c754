# Shared by the benchmark scripts (sourced): the tools a script needs, the
# ravtape it measures (made absolute, as the scripts change directory), and
# its scratch directory.

# bench_tools NAME TOOL...: exits with a message naming the script when a
# tool is missing.
bench_tools() {
    bench_name=$1
    shift
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || { echo "$bench_name: $tool is needed" >&2; exit 1; }
    done
}

# bench_program NAME VARIABLE: the program the variable names must be there;
# it is made absolute in place.
bench_program() {
    eval "bench_path=\$$2"
    [ -x "$bench_path" ] ||
        { echo "$1: no $(echo "$2" | tr 'A-Z' 'a-z') at $bench_path" >&2; exit 1; }
    eval "$2=\$(cd \"\$(dirname \"\$bench_path\")\" && pwd)/\$(basename \"\$bench_path\")"
}

# bench_needs NAME TOOL...: the tools, and the ravtape in $RAVTAPE.
bench_needs() {
    bench_tools "$@"
    bench_program "$1" RAVTAPE
}

# bench_work_dir: a scratch directory ($BENCH_DIR, or a new one under /tmp),
# removed at the end, made the current one.
bench_work_dir() {
    WORK=${BENCH_DIR:-$(mktemp -d /tmp/ravlo-bench.XXXXXX)}
    trap 'rm -rf "$WORK"' EXIT INT TERM
    cd "$WORK"
}
