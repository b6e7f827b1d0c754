// The hard-link resolver under each output format's strategy.
#include <algorithm>
#include <string>
#include <sys/sysmacros.h>
#include <vector>

#include <gtest/gtest.h>

#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"

namespace {

// Drives the resolver through ravlo_entry_linkify with small made-up entries and compares what
// comes out, in order, with literal lists of Out values. A test sets up a resolver for one format,
// make_file builds an entry, feed passes it in and describes and frees what comes back, and flush
// draws out what is still held. The resolver remembers names between calls, so the order of the
// feed calls is part of what is tested. Resolver owns its handle and frees it on leaving the
// scope, also after a failed ASSERT; a copy would free the same handle twice, so copying is
// deleted.
struct Resolver {
    ravlo_entry_linkresolver *r = ravlo_entry_linkresolver_new();
    explicit Resolver(int format)
    {
        if (r != nullptr)
            ravlo_entry_linkresolver_set_strategy(r, format);
    }
    ~Resolver() { ravlo_entry_linkresolver_free(r); }
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;
};

// The caller owns the result and hands it on to feed. The size is set here without exception, so
// an Out that shows it unset tells of a change made by the resolver.
ravlo_entry *make_file(const char *path, dev_t dev, int64_t ino, unsigned nlink, int64_t size,
                       mode_t type = RAVLO_IFREG)
{
    ravlo_entry *e = ravlo_entry_new();
    ravlo_entry_copy_pathname(e, path);
    ravlo_entry_set_dev(e, dev);
    ravlo_entry_set_ino64(e, ino);
    ravlo_entry_set_nlink(e, nlink);
    ravlo_entry_set_size(e, size);
    ravlo_entry_set_mode(e, type | 0644);
    return e;
}

// What one entry looked like when it came out of the resolver.
struct Out {
    std::string path;
    std::string hardlink; // "" for none
    int64_t size;
    // Tells a size of 0 that was set from no size at all: a directory gives 0 and true here, a tar
    // link 0 and false.
    bool size_set;
    bool operator==(const Out &) const = default;
};

// Lets a failed EXPECT_EQ print readable values, such as {y -> 'x' 0 unset}.
std::ostream &operator<<(std::ostream &os, const Out &o)
{
    return os << "{" << o.path << " -> '" << o.hardlink << "' " << o.size << (o.size_set ? "" : " unset")
              << "}";
}

// Copies the strings out of the entry, because feed and flush free it right afterwards while the
// Out lives on.
Out describe(ravlo_entry *e)
{
    const char *h = ravlo_entry_hardlink(e);
    return Out{ravlo_entry_pathname(e), h != nullptr ? h : "", ravlo_entry_size(e),
               ravlo_entry_size_is_set(e) != 0};
}

// Feeds an entry the way a front end does: writes what comes out, frees it
// (entries held back belong to the resolver meanwhile).
std::vector<Out> feed(ravlo_entry_linkresolver *r, ravlo_entry *e)
{
    std::vector<Out> out;
    ravlo_entry *spare = nullptr;
    // May change both pointers: e becomes null when the entry is held back, or another entry that
    // was held before; spare carries a second one.
    ravlo_entry_linkify(r, &e, &spare);
    // The order e, then spare, shows in the result: the third name in the new cpio test gives B
    // first and C second.
    for (ravlo_entry *x : {e, spare}) {
        if (x != nullptr) {
            out.push_back(describe(x));
            ravlo_entry_free(x);
        }
    }
    return out;
}

std::vector<Out> flush(ravlo_entry_linkresolver *r)
{
    std::vector<Out> out;
    for (;;) {
        ravlo_entry *e = nullptr, *spare = nullptr;
        // A null entry asks for one that is still held. Both pointers start as null in each round,
        // and a null e coming back ends the loop.
        ravlo_entry_linkify(r, &e, &spare);
        EXPECT_EQ(spare, nullptr);
        if (e == nullptr)
            break;
        out.push_back(describe(e));
        ravlo_entry_free(e);
    }
    return out;
}

using Outs = std::vector<Out>;

TEST(LinkResolver, TarLaterNamesBecomeLinksWithoutData)
{
    Resolver res(RAVLO_FORMAT_TAR_PAX_RESTRICTED);
    ASSERT_NE(res.r, nullptr);
    EXPECT_EQ(feed(res.r, make_file("x", 1, 10, 2, 100)), (Outs{{"x", "", 100, true}}));
    EXPECT_EQ(feed(res.r, make_file("y", 1, 10, 2, 100)), (Outs{{"y", "x", 0, false}}));
    // The node is gone: a third name of that identity starts afresh.
    EXPECT_EQ(feed(res.r, make_file("z", 1, 10, 2, 100)), (Outs{{"z", "", 100, true}}));
    EXPECT_TRUE(flush(res.r).empty());
}

TEST(LinkResolver, UnlinkedDirectoriesAndDevicesPassUnchanged)
{
    for (int format : {RAVLO_FORMAT_TAR_USTAR, RAVLO_FORMAT_MTREE, RAVLO_FORMAT_CPIO_SVR4_NOCRC}) {
        Resolver res(format);
        // Repeating the same entries would expose wrong merging: from the second round on, a
        // remembered entry would come out as a link.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(feed(res.r, make_file("d", 1, 5, 3, 0, RAVLO_IFDIR)), (Outs{{"d", "", 0, true}}));
            EXPECT_EQ(feed(res.r, make_file("c", 1, 6, 3, 0, RAVLO_IFCHR)), (Outs{{"c", "", 0, true}}));
            EXPECT_EQ(feed(res.r, make_file("b", 1, 7, 3, 0, RAVLO_IFBLK)), (Outs{{"b", "", 0, true}}));
            EXPECT_EQ(feed(res.r, make_file("one", 1, 8, 1, 9)), (Outs{{"one", "", 9, true}}));
            // No link count known: never merged with another such entry.
            EXPECT_EQ(feed(res.r, make_file("unknown", 0, 0, 0, 4)), (Outs{{"unknown", "", 4, true}}));
        }
        EXPECT_TRUE(flush(res.r).empty());
    }
}

TEST(LinkResolver, MtreeKeepsTheSize)
{
    Resolver res(RAVLO_FORMAT_MTREE);
    EXPECT_EQ(feed(res.r, make_file("a", 2, 3, 2, 50)), (Outs{{"a", "", 50, true}}));
    EXPECT_EQ(feed(res.r, make_file("b", 2, 3, 2, 50)), (Outs{{"b", "a", 50, true}}));
}

TEST(LinkResolver, NewCpioPutsTheDataOnTheLastName)
{
    Resolver res(RAVLO_FORMAT_CPIO_SVR4_CRC);
    EXPECT_TRUE(feed(res.r, make_file("A", 1, 9, 3, 30)).empty());
    // B takes the place of A in the resolver. A comes out without a size and names itself as its
    // link target, being the first name of the file.
    EXPECT_EQ(feed(res.r, make_file("B", 1, 9, 3, 30)), (Outs{{"A", "A", 0, false}}));
    // The third of three names completes the set, so nothing is held any longer: B leaves as a
    // link and C carries the 30 bytes.
    EXPECT_EQ(feed(res.r, make_file("C", 1, 9, 3, 30)),
              (Outs{{"B", "A", 0, false}, {"C", "", 30, true}}));
    EXPECT_TRUE(flush(res.r).empty());
}

TEST(LinkResolver, NewCpioFlushHandsOutWhatIsStillHeld)
{
    Resolver res(RAVLO_FORMAT_CPIO_SVR4_NOCRC);
    EXPECT_TRUE(feed(res.r, make_file("p", 1, 9, 3, 30)).empty());
    EXPECT_EQ(feed(res.r, make_file("q", 1, 9, 3, 30)), (Outs{{"p", "p", 0, false}}));
    EXPECT_TRUE(feed(res.r, make_file("other", 1, 10, 2, 7)).empty());
    // Two of three names of inode 9 and one of two of inode 10 have been seen, so q and other are
    // still held, each with its data.
    Outs flushed = flush(res.r);
    ASSERT_EQ(flushed.size(), 2u);
    // Searched for rather than compared by position, so the test doesn't depend on the order in
    // which held entries come out.
    EXPECT_NE(std::find(flushed.begin(), flushed.end(), Out{"q", "", 30, true}), flushed.end());
    EXPECT_NE(std::find(flushed.begin(), flushed.end(), Out{"other", "", 7, true}), flushed.end());
    EXPECT_TRUE(flush(res.r).empty());
}

TEST(LinkResolver, FreeingReleasesHeldEntries)
{
    // Run under the sanitizer build: held entries and clones must not leak.
    ravlo_entry_linkresolver *r = ravlo_entry_linkresolver_new();
    ravlo_entry_linkresolver_set_strategy(r, RAVLO_FORMAT_CPIO_SVR4_NOCRC);
    EXPECT_TRUE(feed(r, make_file("h1", 1, 1, 2, 1)).empty());
    EXPECT_TRUE(feed(r, make_file("h2", 1, 2, 5, 1)).empty());
    // The link count of 5 is not reached, so h2 comes out and h3 is held in its place; h1 and h3
    // are left for the free below.
    EXPECT_EQ(feed(r, make_file("h3", 1, 2, 5, 1)).size(), 1u); // retired node stays readable
    ravlo_entry_linkresolver_free(r);
    // Null must be accepted: the destructor of Resolver passes it on when creation failed.
    ravlo_entry_linkresolver_free(nullptr);
}

TEST(LinkResolver, OldCpioAndStrategyChoice)
{
    Resolver res(RAVLO_FORMAT_CPIO_POSIX);
    for (const char *name : {"a", "b", "c"})
        EXPECT_EQ(feed(res.r, make_file(name, 1, 4, 3, 8)), (Outs{{name, "", 8, true}}));
    EXPECT_TRUE(flush(res.r).empty());

    // Families not named (shar) take the tar rule.
    Resolver other(RAVLO_FORMAT_SHAR_BASE);
    // Only plants the first name; the result is checked on the second.
    feed(other.r, make_file("m", 1, 4, 2, 8));
    EXPECT_EQ(feed(other.r, make_file("n", 1, 4, 2, 8)), (Outs{{"n", "m", 0, false}}));
    // ar has no links: every name keeps its data, as in the old cpio rule.
    for (int format : {RAVLO_FORMAT_AR_GNU, RAVLO_FORMAT_AR_BSD}) {
        Resolver ar(format);
        for (const char *name : {"m", "n"})
            EXPECT_EQ(feed(ar.r, make_file(name, 1, 4, 2, 8)), (Outs{{name, "", 8, true}}));
    }
    // zip has no hard links: each name keeps its data, or the second would
    // be archived empty.
    Resolver zip(RAVLO_FORMAT_ZIP);
    EXPECT_EQ(feed(zip.r, make_file("m", 1, 4, 2, 8)), (Outs{{"m", "", 8, true}}));
    EXPECT_EQ(feed(zip.r, make_file("n", 1, 4, 2, 8)), (Outs{{"n", "", 8, true}}));
    EXPECT_TRUE(flush(zip.r).empty());
}

TEST(LinkResolver, IdentityIsDeviceAndFullInode)
{
    Resolver res(RAVLO_FORMAT_TAR);
    feed(res.r, make_file("d1", makedev(8, 1), 77, 2, 1));
    // Same inode on another device, and an inode equal in its low 32 bits.
    EXPECT_EQ(feed(res.r, make_file("d2", makedev(8, 2), 77, 2, 1)), (Outs{{"d2", "", 1, true}}));
    // Cut to 32 bits, this inode would be 77 again and the entry would wrongly become a link to
    // d1.
    EXPECT_EQ(feed(res.r, make_file("hi", makedev(8, 1), 77 + (INT64_C(1) << 32), 2, 1)),
              (Outs{{"hi", "", 1, true}}));
    EXPECT_EQ(feed(res.r, make_file("d1b", makedev(8, 1), 77, 2, 1)), (Outs{{"d1b", "d1", 0, false}}));
    EXPECT_EQ(feed(res.r, make_file("d2b", makedev(8, 2), 77, 2, 1)), (Outs{{"d2b", "d2", 0, false}}));
}

TEST(LinkResolver, TableGrowsAndLookupsStillSucceed)
{
    Resolver res(RAVLO_FORMAT_TAR);
    // With a link count of 2, each first name still waits for its partner when the first loop
    // ends, so 5000 identities are remembered at once.
    constexpr int FILES = 5000;
    for (int i = 0; i < FILES; ++i) {
        std::string name = "first" + std::to_string(i);
        ASSERT_EQ(feed(res.r, make_file(name.c_str(), 3, i, 2, 1)).size(), 1u);
    }
    // Runs backwards, so the lookups don't follow the order of insertion; second4999 comes first
    // and must find first4999.
    for (int i = FILES - 1; i >= 0; --i) {
        std::string name = "second" + std::to_string(i);
        Outs out = feed(res.r, make_file(name.c_str(), 3, i, 2, 1));
        // Must stop the test on failure, since out[0] is read next.
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].hardlink, "first" + std::to_string(i));
    }
    EXPECT_TRUE(flush(res.r).empty());
}

} // namespace
