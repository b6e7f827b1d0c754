// SIGUSR1 asks ravtape for a progress report. It arrives while the program
// waits on a slow pipe (the archive it writes, the archive it reads, the
// name list it reads); the report goes to standard error in its fixed
// layout, and the run finishes with the same archive and exit status as
// without it.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/harness.h"

using namespace ravlo_test;

namespace {

// Runs ravtape with its pipes held by this script, which waits for a text on
// standard error, sends SIGUSR1, and only then lets the rest of the data
// through. Prints ravtape's standard error and exits with its status.
//   create OUT ARGS...     the archive comes from standard output into OUT,
//                          64 KiB read before the signal
//   extract IN ARGS...     the archive IN goes to standard input, 1 MiB of
//                          it before the signal
//   names LIST ARGS...     the name list goes to standard input, its first
//                          line before the signal
// The cue "@stdin" waits until ravtape sleeps in a read of standard input.
constexpr const char *driver = R"(
import os, signal, subprocess, sys, threading, time
mode, path, wait_for = sys.argv[1], sys.argv[2], sys.argv[3].encode()
cmd = sys.argv[4:]
err = bytearray()
seen = threading.Event()
if not wait_for:
    seen.set()
def collect(stream):
    while True:
        chunk = stream.read1(65536)
        if not chunk:
            break
        err.extend(chunk)
        if wait_for in err:
            seen.set()
    seen.set()
p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
t = threading.Thread(target=collect, args=(p.stderr,))
t.start()
def blocked_on_stdin():
    try:
        with open("/proc/%d/syscall" % p.pid) as f:
            return f.read().startswith("0 0x0 ")
    except OSError:
        return False
def poke():
    if wait_for == b"@stdin":
        deadline = time.time() + 60
        while not blocked_on_stdin() and time.time() < deadline:
            time.sleep(0.01)
    elif not seen.wait(60):
        sys.stderr.write("never saw the cue\n")
    os.kill(p.pid, signal.SIGUSR1)
    time.sleep(0.2)
if mode == "create":
    p.stdin.close()
    with open(path, "wb") as out:
        out.write(p.stdout.read(65536))
        poke()
        out.write(p.stdout.read())
else:
    data = open(path, "rb").read()
    first = 1 << 20 if mode == "extract" else data.index(b"\n") + 1
    p.stdin.write(data[:first])
    p.stdin.flush()
    poke()
    p.stdin.write(data[first:])
    p.stdin.close()
    p.stdout.read()
status = p.wait()
t.join()
sys.stdout.write(err.decode())
sys.exit(status)
)";

constexpr size_t big_size = 16 * 1024 * 1024;

// Hex digits of a simple generator: compresses to about half.
std::string big_data()
{
    std::string s(big_size, '0');
    uint64_t x = 88172645463325252ULL;
    for (char &c : s) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = "0123456789abcdef"[x & 15];
    }
    return s;
}

RunOptions in(const std::string &cwd)
{
    RunOptions o;
    o.cwd = cwd;
    return o;
}

RunResult drive(const TempDir &dir, const std::vector<std::string> &args, const std::string &cwd)
{
    write_file(dir / "drive.py", driver);
    std::vector<std::string> argv = {"python3", dir / "drive.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, in(cwd));
}

class Progress : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!have_tool("python3"))
            GTEST_SKIP() << "python3 is needed to hold the pipes";
        data = big_data();
        write_file(dir / "big", data);
    }
    TempDir dir;
    std::string data;
};

const std::string create_report =
    R"(In: (\d+) files, (\d+) bytes; Out: (\d+) bytes, compression (-?\d+)%
Current: big \((\d+)/16777216 bytes\)
)";

TEST_F(Progress, CreateReportsWhileTheArchiveIsWrittenToASlowPipe)
{
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "-v" : "quiet");
        RunResult r = drive(dir,
                            {"create", dir / "out.tar", verbose ? "a big" : "", RAVTAPE_PATH,
                             verbose ? "-cvf" : "-cf", "-", "big"},
                            dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string expected = verbose ? "a big\n" + create_report + "\n" : create_report;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.out, m, std::regex(expected))) << r.out;
        EXPECT_EQ(m[1], "1");
        const int64_t in_bytes = std::stoll(m[2]), out = std::stoll(m[3]), done = std::stoll(m[5]);
        // Part of the file had gone out and part had not.
        EXPECT_GT(done, 0);
        EXPECT_LT(done, static_cast<int64_t>(big_size));
        EXPECT_LE(out, in_bytes);
        EXPECT_GE(in_bytes, done);
        EXPECT_EQ(sh("tar -xOf out.tar big | cmp - big", in(dir.path())).status, 0);
    }
}

TEST_F(Progress, ExtractReportsWhileTheArchiveComesFromASlowPipe)
{
    struct Case {
        const char *name;
        const char *make;
    };
    for (const Case &c :
         {Case{"plain", "tar -cf in.tar big"}, Case{"gzip", "tar -czf in.tar big"}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sh(c.make, in(dir.path())).status, 0);
        TempDir out;
        RunResult r =
            drive(dir, {"extract", dir / "in.tar", "x big", RAVTAPE_PATH, "-xvf", "-"}, out.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.out, m, std::regex(R"(x big
In: (\d+) bytes, compression (\d+)%;  Out: (\d+) files, (\d+) bytes
Current: big \(16777216 bytes\)

)"))) << r.out;
        const int64_t in_bytes = std::stoll(m[1]), ratio = std::stoll(m[2]),
                      out_bytes = std::stoll(m[4]);
        EXPECT_EQ(m[3], "1");
        EXPECT_GT(out_bytes, 0);
        EXPECT_LT(out_bytes, static_cast<int64_t>(big_size) + 1024);
        if (std::string(c.name) == "plain") {
            EXPECT_EQ(ratio, 0);
        } else {
            EXPECT_LT(in_bytes, out_bytes);
            EXPECT_EQ(ratio, (out_bytes - in_bytes) * 100 / out_bytes);
            EXPECT_GT(ratio, 20);
        }
        EXPECT_TRUE(read_file(out / "big") == data);
    }
}

// The request comes while ravtape waits for more of a name list from a
// pipe: the read goes on, and the report is made at the next data written.
TEST_F(Progress, RequestWhileReadingANameListFromAPipe)
{
    write_file(dir / "small", "first file");
    write_file(dir / "names", "small\nbig\n");
    RunResult r =
        drive(dir, {"names", dir / "names", "@stdin", RAVTAPE_PATH, "-cvf", "out.tar", "-T", "-"},
              dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::regex report(
        R"(\nIn: (\d+) files, (\d+) bytes; Out: (\d+) bytes, compression (-?\d+)%
Current: (small \(0/10|big \(0/16777216) bytes\)
)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, report)) << r.out;
    EXPECT_EQ(m[1], m[5].str()[0] == 's' ? "1" : "2");
    EXPECT_EQ(std::regex_replace(r.out, report, ""), "a small\na big\n") << r.out;
    EXPECT_EQ(sh("tar -tf out.tar", in(dir.path())).out, "small\nbig\n");
    EXPECT_EQ(sh("tar -xOf out.tar big | cmp - big", in(dir.path())).status, 0);
}

} // namespace
