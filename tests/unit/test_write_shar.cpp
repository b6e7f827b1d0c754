// The shar writer: the exact script for text files, directories made once by
// whole path elements, the uuencoded dump variant with owners, entries that
// are skipped or refused, and the end of the script.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ravlo_uu_codec.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/memory_sink.h"

using namespace ravlo_test;

namespace {

struct Writer {
    struct ravlo *a = ravlo_write_new();
    MemorySink sink;
    std::string error; // of the last header

    explicit Writer(bool dump)
    {
        EXPECT_EQ(dump ? ravlo_write_set_format_shar_dump(a) : ravlo_write_set_format_shar(a),
                  RAVLO_OK);
        EXPECT_EQ(sink.open(a), RAVLO_OK);
    }
    ~Writer() { ravlo_write_finish(a); }

    int add(const std::string &name, mode_t mode, const std::string &data = "",
            const char *uname = nullptr, const char *gname = nullptr)
    {
        struct ravlo_entry *e = ravlo_entry_new();
        ravlo_entry_copy_pathname(e, name.c_str());
        ravlo_entry_set_mode(e, mode);
        ravlo_entry_set_size(e, static_cast<int64_t>(data.size()));
        if (uname != nullptr)
            ravlo_entry_copy_uname(e, uname);
        if (gname != nullptr)
            ravlo_entry_copy_gname(e, gname);
        int r = ravlo_write_header(a, e);
        error = ravlo_error_string(a);
        ravlo_entry_free(e);
        if (!data.empty()) {
            EXPECT_EQ(ravlo_write_data(a, data.data(), data.size()),
                      static_cast<ssize_t>(data.size()));
        }
        return r;
    }
    std::string close()
    {
        EXPECT_EQ(ravlo_write_close(a), RAVLO_OK);
        return sink.bytes;
    }
};

constexpr mode_t FILE_MODE = RAVLO_IFREG | 0644;
constexpr mode_t DIR_MODE = RAVLO_IFDIR | 0755;
const std::string START = "#!/bin/sh\n# This is a shell archive\n";

TEST(SharWrite, TextFileScript)
{
    Writer w(false);
    EXPECT_EQ(w.add("a/b", FILE_MODE, "one\ntwo\n"), RAVLO_OK);
    // The whole script, unpadded: it ends where its text does.
    EXPECT_EQ(w.close(), START + "echo x 'a/b'\n"
                                 "mkdir -p 'a' > /dev/null 2>&1\n"
                                 "sed 's/^X//' > 'a/b' << 'SHAR_END'\n"
                                 "Xone\n"
                                 "Xtwo\n"
                                 "SHAR_END\n"
                                 "chmod 644 'a/b'\n"
                                 "exit\n");
}

std::vector<std::string> mkdir_lines(const std::string &script)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = script.find('\n', start)) != std::string::npos; start = nl + 1)
        if (script.compare(start, 6, "mkdir ") == 0)
            out.push_back(script.substr(start, nl - start));
    return out;
}

TEST(SharWrite, ParentDirectoriesAreMadeOnceByWholeElements)
{
    struct Case {
        std::vector<std::pair<std::string, mode_t>> entries;
        std::vector<std::string> mkdirs;
    };
    const std::string quiet = " > /dev/null 2>&1";
    const Case cases[] = {
        {{{"a/b/f1", FILE_MODE}, {"a/b/f2", FILE_MODE}}, {"mkdir -p 'a/b'" + quiet}},
        // a/b exists once a/b/c was made.
        {{{"a/b/c/f", FILE_MODE}, {"a/b/f", FILE_MODE}}, {"mkdir -p 'a/b/c'" + quiet}},
        // a/b is no part of a/bc, nor a/bc of a/b.
        {{{"a/bc/f", FILE_MODE}, {"a/b/f", FILE_MODE}},
         {"mkdir -p 'a/bc'" + quiet, "mkdir -p 'a/b'" + quiet}},
        {{{"a/bc/", DIR_MODE}, {"a/b/f", FILE_MODE}, {"a/bc/g", FILE_MODE}},
         {"mkdir -p 'a/bc/'" + quiet, "mkdir -p 'a/b'" + quiet, "mkdir -p 'a/bc'" + quiet}},
        // "." is no entry at all, and files at the top need no directory.
        {{{".", DIR_MODE}, {"./", DIR_MODE}, {"top", FILE_MODE}}, {}},
    };
    for (const Case &c : cases) {
        Writer w(false);
        for (const auto &[name, mode] : c.entries)
            EXPECT_EQ(w.add(name, mode), RAVLO_OK) << name;
        std::string script = w.close();
        EXPECT_EQ(mkdir_lines(script), c.mkdirs) << script;
        EXPECT_EQ(script.find("'.'"), std::string::npos) << script;
    }
}

// One line's bytes, or "(refused)".
std::string uudecode(const std::string &line)
{
    unsigned char out[ravlo_uu::MAX_LINE_BYTES];
    size_t produced = 0;
    if (!ravlo_uu::decode_line(reinterpret_cast<const unsigned char *>(line.data()), line.size(),
                               out, &produced))
        return "(refused)";
    return std::string(reinterpret_cast<const char *>(out), produced);
}

TEST(SharWrite, DumpVariantUuencodesAndRestoresOwners)
{
    std::string data;
    for (int i = 0; i < 46; ++i)
        data += static_cast<char>(i * 7);
    Writer w(true);
    EXPECT_EQ(w.add("f", RAVLO_IFREG | 04751, data, "alice", "staff"), RAVLO_OK);
    std::string script = w.close();
    std::string body = START + "echo x 'f'\nuudecode -o 'f' << 'SHAR_END'\nbegin 751 f\n";
    ASSERT_EQ(script.compare(0, body.size(), body), 0) << script;
    // One full line ("M" is 45 + 32) and one of one byte ("!").
    size_t m = body.size(), bang = script.find('\n', m) + 1, end = script.find('\n', bang) + 1;
    EXPECT_EQ(script[m], 'M');
    EXPECT_EQ(script[bang], '!');
    EXPECT_EQ(uudecode(script.substr(m, bang - 1 - m)) +
                  uudecode(script.substr(bang, end - 1 - bang)),
              data);
    EXPECT_EQ(script.substr(end), "`\nend\nSHAR_END\n"
                                  "chmod 4751 'f'\n"
                                  "chown 'alice':'staff' 'f'\n"
                                  "exit\n");
}

// Words that start with '-' are options to the commands that take them:
// an owner name or a printf format from the archive gets "--" or an octal
// escape in front, or chown and printf fail and the owner or the data is
// lost.
TEST(SharWrite, NothingFromTheArchiveIsReadAsAnOption)
{
    Writer dump(true);
    EXPECT_EQ(dump.add("f", RAVLO_IFREG | 0600, "x", "-R", "-g"), RAVLO_OK);
    EXPECT_EQ(dump.add("g", RAVLO_IFREG | 0600, "", nullptr, "-g"), RAVLO_OK);
    std::string script = dump.close();
    EXPECT_NE(script.find("\nchown -- '-R':'-g' 'f'\n"), std::string::npos) << script;
    EXPECT_NE(script.find("\nchown :'-g' 'g'\n"), std::string::npos) << script;

    // A line with a NUL goes to printf; its first byte is the format's.
    Writer plain(false);
    EXPECT_EQ(plain.add("d", FILE_MODE, std::string("-a\0\n", 4)), RAVLO_OK);
    EXPECT_EQ(plain.close(), START + "echo x 'd'\n"
                                     "sed 's/^X//' > 'd' << 'SHAR_END'\n"
                                     "SHAR_END\n"
                                     ">> 'd' printf '\\055a\\000\n'\n"
                                     "chmod 644 'd'\n"
                                     "exit\n");
}

TEST(SharWrite, WhatCannotBeStoredWritesNothing)
{
    for (bool dump : {false, true}) {
        Writer w(dump);
        EXPECT_EQ(w.add("sock", RAVLO_IFSOCK | 0755, "data"), RAVLO_FAILED);
        EXPECT_EQ(w.error, "shar format cannot archive this");
        EXPECT_EQ(w.add("", FILE_MODE, "data"), RAVLO_FAILED);
        EXPECT_EQ(w.add("e", FILE_MODE), RAVLO_OK);
        // Only the script's start and the empty file are there.
        EXPECT_EQ(w.close(), START + "echo x 'e'\n"
                                     "test -e 'e' || :> 'e'\n"
                                     "chmod 644 'e'\n"
                                     "exit\n");
    }
}

TEST(SharWrite, EmptyArchiveHasNoOutput)
{
    Writer w(false);
    EXPECT_EQ(w.close(), "");
}

TEST(UuCodec, LinesRoundTrip)
{
    // The classic example, and every length a line can have.
    char line[ravlo_uu::MAX_LINE_CHARS];
    const unsigned char cat[] = {'C', 'a', 't'};
    EXPECT_EQ(std::string(line, ravlo_uu::encode_line(cat, 3, line)), "#0V%T\n");
    std::string bytes;
    for (int i = 0; i < 45; ++i)
        bytes += static_cast<char>(255 - i * 5);
    for (size_t n = 0; n <= ravlo_uu::LINE_BYTES; ++n) {
        size_t length =
            ravlo_uu::encode_line(reinterpret_cast<const unsigned char *>(bytes.data()), n, line);
        EXPECT_EQ(length, 2 + ravlo_uu::encoded_chars(n));
        std::string text(line, length - 1);
        EXPECT_EQ(text.find(' '), std::string::npos) << n;
        EXPECT_EQ(uudecode(text), bytes.substr(0, n)) << n;
        // A line cut short of what its length says is refused, and so is
        // a character outside the alphabet.
        if (n > 0) {
            EXPECT_EQ(uudecode(text.substr(0, ravlo_uu::needed_chars(n))), "(refused)") << n;
            EXPECT_EQ(uudecode(text.substr(0, 1) + "a" + text.substr(2)), "(refused)") << n;
        }
    }
}

} // namespace
