// Fuzz target for the mtree reader: line joining, comments, /set and /unset,
// keywords and escapes, and the look at the described files. It runs in a
// scratch directory holding a small tree (a file, a hard link, a symbolic
// link, a FIFO, a directory) so that relative names meet real files of every
// kind. The first input byte picks the read size. The working directory is
// the scratch one only while an input runs; give the fuzzer absolute paths
// for crash artifacts, as scripts/fuzz.sh does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

#include "fuzz_read_entries.h"

namespace {

std::string scratch;
int scratch_fd = -1;
int home_fd = -1;

void remove_scratch()
{
    if (!scratch.empty())
        (void)std::system(("rm -rf '" + scratch + "'").c_str());
}

void make_file(const std::string &path, const char *text)
{
    if (FILE *f = std::fopen(path.c_str(), "w")) {
        std::fputs(text, f);
        std::fclose(f);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                          "/fuzz-mtree-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    scratch = pattern;
    std::atexit(remove_scratch);
    home_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    scratch_fd = open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_fd < 0 || scratch_fd < 0 || fchdir(scratch_fd) != 0)
        std::abort();
    mkdir("d", 0755);
    mkdir("d/sub", 0755);
    make_file("d/f", "hello\n");
    make_file("d/sub/g", "");
    (void)link("d/f", "d/h");
    (void)symlink("f", "d/l");
    (void)mkfifo("d/p", 0644);
    if (fchdir(home_fd) != 0)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    size_t read_size = data[0] % 16 == 0 ? size : data[0] % 16;
    ++data;
    --size;

    struct ravlo *a = ravlo_read_new();
    if (a == nullptr || fchdir(scratch_fd) != 0)
        std::abort();
    ravlo_read_support_format_mtree(a);
    if (ravlo_read_open_memory2(a, data, size, read_size) == RAVLO_OK) {
        // Absolute names reach files outside the scratch tree; the budget
        // keeps a large one from making a run slow.
        fuzz_read_plan plan;
        plan.data_budget = int64_t{16} << 20;
        fuzz_read_entries(a, plan);
    }
    ravlo_read_finish(a);
    if (fchdir(home_fd) != 0)
        std::abort();
    return 0;
}
