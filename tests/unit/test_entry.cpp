// The entry record: text forms, presence bits, times, device numbers, mode
// setters, conversions to and from struct stat, clone and clear.
#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "core/ravlo_entry_private.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/entry_owner.h"

namespace {

using ravlo_test::EntryOwner;

// Runs a test body under a given locale and restores "C" afterwards.
class LocaleScope {
  public:
    // setlocale returns null when the system lacks the named locale and then leaves the current
    // one in place, so ok_ tells a test whether to skip.
    explicit LocaleScope(const char *name) { ok_ = setlocale(LC_ALL, name) != nullptr; }
    // The locale is state of the whole process, so a changed one would alter the multibyte
    // conversions of tests that run later. The destructor goes back to "C" and not to whatever was
    // active before, so nested scopes would not restore the outer one.
    ~LocaleScope() { setlocale(LC_ALL, "C"); }
    bool ok() const { return ok_; }

  private:
    bool ok_;
};

// A stored 0 and an unset value look the same through the value getters. The _is_set getters are
// therefore checked as well, since they alone tell the two cases apart.
TEST(EntryFresh, EverythingUnset)
{
    EntryOwner o;
    ravlo_entry *e = o.e;
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ravlo_entry_atime(e), 0);
    EXPECT_EQ(ravlo_entry_mtime_nsec(e), 0);
    EXPECT_EQ(ravlo_entry_size(e), 0);
    EXPECT_EQ(ravlo_entry_ino64(e), 0);
    EXPECT_EQ(ravlo_entry_nlink(e), 0u);
    EXPECT_EQ(ravlo_entry_dev(e), 0u);
    EXPECT_EQ(ravlo_entry_rdevmajor(e), 0u);
    EXPECT_EQ(ravlo_entry_filetype(e), 0u);
    EXPECT_EQ(ravlo_entry_atime_is_set(e), 0);
    EXPECT_EQ(ravlo_entry_ctime_is_set(e), 0);
    EXPECT_EQ(ravlo_entry_mtime_is_set(e), 0);
    EXPECT_EQ(ravlo_entry_birthtime_is_set(e), 0);
    EXPECT_EQ(ravlo_entry_size_is_set(e), 0);
    EXPECT_EQ(ravlo_entry_pathname(e), nullptr);
    EXPECT_EQ(ravlo_entry_pathname_w(e), nullptr);
    EXPECT_EQ(ravlo_entry_uname(e), nullptr);
    EXPECT_EQ(ravlo_entry_gname_w(e), nullptr);
    EXPECT_EQ(ravlo_entry_hardlink(e), nullptr);
    EXPECT_EQ(ravlo_entry_symlink(e), nullptr);
    EXPECT_EQ(ravlo_entry_sourcepath(e), nullptr);
    EXPECT_EQ(ravlo_entry_fflags_text(e), nullptr);
    // Clearing null is accepted and hands null back. For a real record the return value is the
    // record itself, which EntryClear checks.
    EXPECT_EQ(ravlo_entry_clear(nullptr), nullptr);
}

// A text value can be held in several forms at once, and a form that was not supplied is converted
// when it is read. The risk is a stale form that outlives the value it was made from.
TEST(EntryText, WideFormIsCachedAndNewValueReplacesAllForms)
{
    EntryOwner o;
    ravlo_entry_set_pathname(o.e, "dir/file");
    const wchar_t *w1 = ravlo_entry_pathname_w(o.e);
    ASSERT_NE(w1, nullptr);
    EXPECT_STREQ(w1, L"dir/file");
    // This compares addresses, not text: the second read has to return the stored wide form
    // instead of converting into a new buffer, so w1 stays valid while the value is unchanged.
    EXPECT_EQ(ravlo_entry_pathname_w(o.e), w1);

    // The write goes through the wide form, so a multibyte form left over from line one of the
    // test would still read "dir/file" here.
    ravlo_entry_copy_pathname_w(o.e, L"other/name");
    EXPECT_STREQ(ravlo_entry_pathname(o.e), "other/name");
    EXPECT_STREQ(ravlo_entry_pathname_w(o.e), L"other/name");

    // Null has to drop the cached wide form along with the multibyte one, or the wide getter would
    // still report a name.
    ravlo_entry_copy_pathname(o.e, nullptr);
    EXPECT_EQ(ravlo_entry_pathname(o.e), nullptr);
    EXPECT_EQ(ravlo_entry_pathname_w(o.e), nullptr);
}

TEST(EntryText, NonAsciiRoundTripsUnderUtf8Locale)
{
    LocaleScope locale("C.UTF-8");
    // Not every system has this locale, and without it the multibyte conversions below could not
    // succeed, so the test is skipped and not failed.
    if (!locale.ok())
        GTEST_SKIP() << "no UTF-8 locale";
    EntryOwner o;
    // A hex escape goes on for as long as hex digits follow, so each escape here is followed by
    // another escape, a character that is no hex digit, or the end of the string. Writing a letter
    // from a to f straight after one would change the byte.
    const char *utf8 = "caf\xc3\xa9/\xe2\x82\xac";
    // 1 reports that the text could also be expressed in the current locale. The same kind of call
    // returns 0 under the "C" locale in the next test, though the value is stored there too.
    EXPECT_EQ(ravlo_entry_update_pathname_utf8(o.e, utf8), 1);
    EXPECT_STREQ(ravlo_entry_pathname(o.e), utf8);
    EXPECT_STREQ(ravlo_entry_pathname_w(o.e), L"caf\u00e9/\u20ac");
    // The UTF-8 form is read from the text field of the private struct, which is why the test
    // includes the private header.
    EXPECT_STREQ(aes_get_utf8(&o.e->pathname), utf8);

    // Multibyte in, wide and UTF-8 out.
    ravlo_entry_copy_uname(o.e, "j\xc3\xb6rg");
    EXPECT_STREQ(ravlo_entry_uname_w(o.e), L"j\u00f6rg");
    EXPECT_STREQ(aes_get_utf8(&o.e->uname), "j\xc3\xb6rg");

    // Wide in, multibyte out.
    ravlo_entry_copy_gname_w(o.e, L"\u00e5se");
    EXPECT_STREQ(ravlo_entry_gname(o.e), "\xc3\xa5se");
}

// UTF-8 text is stored even if the locale cannot express it. The wide form is then decoded from
// UTF-8 without the locale's help, and the multibyte getter hands out the UTF-8 bytes.
TEST(EntryText, UnconvertibleNameFallsBackToUtf8)
{
    LocaleScope locale("C");
    EntryOwner o;
    const char *utf8 = "na\xc3\xafve";
    EXPECT_EQ(ravlo_entry_update_pathname_utf8(o.e, utf8), 0);
    // If the wide form were made by way of the locale's multibyte form, it would be null here,
    // because "C" cannot express the third character.
    EXPECT_STREQ(ravlo_entry_pathname_w(o.e), L"na\u00efve");
    EXPECT_STREQ(ravlo_entry_pathname(o.e), utf8);

    // Invalid UTF-8 keeps only the UTF-8 form; nothing crashes.
    EXPECT_EQ(ravlo_entry_update_uname_utf8(o.e, "bad\xff"), 0);
    // The byte 0xff does not occur in valid UTF-8, so decoding fails and the wide getter returns
    // null, while the multibyte getter below still returns the bytes as they were given.
    EXPECT_EQ(ravlo_entry_uname_w(o.e), nullptr);
    EXPECT_STREQ(ravlo_entry_uname(o.e), "bad\xff");

    // A multibyte text the locale cannot decode has no wide form.
    ravlo_entry_copy_gname(o.e, "x\xe9");
    EXPECT_EQ(ravlo_entry_gname_w(o.e), nullptr);
    EXPECT_STREQ(ravlo_entry_gname(o.e), "x\xe9");

    // None clears the value and reports success.
    EXPECT_EQ(ravlo_entry_update_pathname_utf8(o.e, nullptr), 1);
    EXPECT_EQ(ravlo_entry_pathname(o.e), nullptr);
}

// The source form decides the result for empty text: from multibyte the wide getter gives null,
// from UTF-8 it gives an empty string. A null wide form is therefore no proof that the value is
// unset.
TEST(EntryText, EmptyMultibyteTextHasNoWideForm)
{
    EntryOwner o;
    ravlo_entry_set_pathname(o.e, "");
    EXPECT_STREQ(ravlo_entry_pathname(o.e), "");
    EXPECT_EQ(ravlo_entry_pathname_w(o.e), nullptr);
    ravlo_entry_update_pathname_utf8(o.e, "");
    EXPECT_STREQ(ravlo_entry_pathname_w(o.e), L"");
}

// Each link target has a text and a presence bit, and the public getters return the text only
// while the bit is set. Text can thus be stored and still be hidden.
TEST(EntryLinks, PresenceBitsGovernTheGetters)
{
    EntryOwner o;
    ravlo_entry_set_hardlink(o.e, "target");
    EXPECT_STREQ(ravlo_entry_hardlink(o.e), "target");
    EXPECT_STREQ(ravlo_entry_hardlink_w(o.e), L"target");
    // Null clears the presence bit, so the multibyte and the wide getter both report no link.
    ravlo_entry_set_hardlink(o.e, nullptr);
    EXPECT_EQ(ravlo_entry_hardlink(o.e), nullptr);
    EXPECT_EQ(ravlo_entry_hardlink_w(o.e), nullptr);

    // Without a symlink mark, the link family writes the hard link, and
    // never sets a presence bit.
    ravlo_entry_set_link(o.e, "h");
    EXPECT_EQ(ravlo_entry_hardlink(o.e), nullptr);
    // The getter above returned null because the bit is clear, so the stored text can only be seen
    // by reading the private field.
    EXPECT_STREQ(o.e->hardlink.mbs.s, "h");

    ravlo_entry_copy_hardlink(o.e, "hard");
    // This sets the symlink mark, and from here on the link family writes the symlink. The hard
    // link has to stay "hard", which shows that the other field was not touched.
    ravlo_entry_copy_symlink_w(o.e, L"soft");
    ravlo_entry_copy_link(o.e, "soft2");
    EXPECT_STREQ(ravlo_entry_symlink(o.e), "soft2");
    EXPECT_STREQ(ravlo_entry_hardlink(o.e), "hard");
    ravlo_entry_copy_link_w(o.e, L"soft3");
    EXPECT_STREQ(ravlo_entry_symlink(o.e), "soft3");
    EXPECT_EQ(ravlo_entry_update_link_utf8(o.e, "soft4"), 1);
    EXPECT_STREQ(ravlo_entry_symlink(o.e), "soft4");

    // For null the update reports 1, as success, and takes the presence bit away, so the symlink
    // getter no longer returns "soft4".
    EXPECT_EQ(ravlo_entry_update_symlink_utf8(o.e, nullptr), 1);
    EXPECT_EQ(ravlo_entry_symlink(o.e), nullptr);
    EXPECT_EQ(ravlo_entry_update_hardlink_utf8(o.e, "h2"), 1);
    EXPECT_STREQ(ravlo_entry_hardlink(o.e), "h2");
}

TEST(EntryTimes, SetUnsetAndNanosecondCarry)
{
    EntryOwner o;
    // Second -1 is a valid time just before the epoch, so it cannot serve as a marker for "unset";
    // the presence bit has to carry that.
    ravlo_entry_set_atime(o.e, -1, 5);
    EXPECT_EQ(ravlo_entry_atime(o.e), -1);
    EXPECT_EQ(ravlo_entry_atime_nsec(o.e), 5);
    EXPECT_NE(ravlo_entry_atime_is_set(o.e), 0);
    // Unsetting resets the seconds and nanoseconds to 0 besides clearing the bit, so a reader who
    // skips the _is_set check does not get the old time.
    ravlo_entry_unset_atime(o.e);
    EXPECT_EQ(ravlo_entry_atime_is_set(o.e), 0);
    EXPECT_EQ(ravlo_entry_atime(o.e), 0);
    EXPECT_EQ(ravlo_entry_atime_nsec(o.e), 0);

    // The _is_set getters return the masked bit.
    ravlo_entry_set_mtime(o.e, 100, 0);
    // The result is the mask value 16, not 1, so callers have to test it against zero and must not
    // compare it with 1.
    EXPECT_EQ(ravlo_entry_mtime_is_set(o.e), 16);
    ravlo_entry_set_birthtime(o.e, 7, 8);
    EXPECT_EQ(ravlo_entry_birthtime(o.e), 7);
    EXPECT_EQ(ravlo_entry_birthtime_nsec(o.e), 8);
    ravlo_entry_unset_birthtime(o.e);
    EXPECT_EQ(ravlo_entry_birthtime_is_set(o.e), 0);

    // 64-bit seconds survive.
    const time_t far = static_cast<time_t>(INT64_C(1) << 40);
    ravlo_entry_set_ctime(o.e, far, 999999999);
    EXPECT_EQ(ravlo_entry_ctime(o.e), far);
    EXPECT_EQ(ravlo_entry_ctime_nsec(o.e), 999999999);

    // Nanoseconds outside one second carry into the seconds rather than
    // wrapping in the 32-bit field.
    ravlo_entry_set_mtime(o.e, 10, 5000000001L);
    EXPECT_EQ(ravlo_entry_mtime(o.e), 15);
    EXPECT_EQ(ravlo_entry_mtime_nsec(o.e), 1);
    // The carry rounds down, so the nanoseconds stay within 0 to 999999999: -1 ns borrows one
    // second, giving 10 - 1 = 9 and 1000000000 - 1 = 999999999. Plain C++ division truncates
    // toward zero and would leave 10 and -1.
    ravlo_entry_set_mtime(o.e, 10, -1);
    EXPECT_EQ(ravlo_entry_mtime(o.e), 9);
    EXPECT_EQ(ravlo_entry_mtime_nsec(o.e), 999999999);
}

// A device number can be written whole or as major and minor, and read in either form whichever
// was written. The last kind of write decides which one counts.
TEST(EntryDevices, WholeAndSplitFormsConvertOnRead)
{
    EntryOwner o;
    // Both parts are too large for 8 bits: cut to one byte, 259 would become 3 and 70000 would
    // become 112.
    const dev_t whole = makedev(259, 70000); // needs glibc's wide encoding
    ravlo_entry_set_dev(o.e, whole);
    EXPECT_EQ(ravlo_entry_dev(o.e), whole);
    EXPECT_EQ(ravlo_entry_devmajor(o.e), 259u);
    EXPECT_EQ(ravlo_entry_devminor(o.e), 70000u);

    EntryOwner f;
    ravlo_entry_set_devmajor(f.e, 8);
    // Only the major has been set so far, and the missing minor counts as 0.
    EXPECT_EQ(ravlo_entry_dev(f.e), makedev(8, 0));
    ravlo_entry_set_devminor(f.e, 3);
    EXPECT_EQ(ravlo_entry_dev(f.e), makedev(8, 3));
    EXPECT_EQ(ravlo_entry_devmajor(f.e), 8u);

    // Setting the whole form takes over again.
    ravlo_entry_set_dev(f.e, makedev(1, 2));
    // If the split form were still in force, this would return the 3 that was set earlier.
    EXPECT_EQ(ravlo_entry_devminor(f.e), 2u);

    // 4095 and 1048575 are the largest values of 12 and 20 bits, the widths Linux uses for major
    // and minor.
    ravlo_entry_set_rdevmajor(f.e, 4095);
    ravlo_entry_set_rdevminor(f.e, 1048575);
    EXPECT_EQ(ravlo_entry_rdev(f.e), makedev(4095, 1048575));
    EXPECT_EQ(ravlo_entry_rdevmajor(f.e), 4095u);
    EXPECT_EQ(ravlo_entry_rdevminor(f.e), 1048575u);
    ravlo_entry_set_rdev(f.e, makedev(5, 6));
    EXPECT_EQ(ravlo_entry_rdevmajor(f.e), 5u);
    EXPECT_EQ(ravlo_entry_rdevminor(f.e), 6u);
}

// Type and permissions share one mode value, and each setter replaces its own part and keeps the
// other. The permission part includes the set-ID bits, as 04755 shows.
TEST(EntryMode, TypeAndPermissionSetters)
{
    EntryOwner o;
    ravlo_entry_set_filetype(o.e, RAVLO_IFDIR);
    ravlo_entry_set_perm(o.e, 04755);
    EXPECT_EQ(ravlo_entry_mode(o.e), static_cast<mode_t>(RAVLO_IFDIR | 04755));
    EXPECT_EQ(ravlo_entry_filetype(o.e), static_cast<mode_t>(RAVLO_IFDIR));

    // Type bits in a permission value are dropped; other bits in a type
    // value are dropped.
    ravlo_entry_set_perm(o.e, RAVLO_IFREG | 0644);
    EXPECT_EQ(ravlo_entry_mode(o.e), static_cast<mode_t>(RAVLO_IFDIR | 0644));
    // Here the 0777 is dropped, so the 0644 from the step before remains under the new type.
    ravlo_entry_set_filetype(o.e, RAVLO_IFLNK | 0777);
    EXPECT_EQ(ravlo_entry_mode(o.e), static_cast<mode_t>(RAVLO_IFLNK | 0644));
    ravlo_entry_set_mode(o.e, RAVLO_IFIFO | 0600);
    EXPECT_EQ(ravlo_entry_filetype(o.e), static_cast<mode_t>(RAVLO_IFIFO));
}

TEST(EntryNumbers, SizeInodeLinkCountOwner)
{
    EntryOwner o;
    ravlo_entry_set_size(o.e, INT64_C(1) << 40);
    EXPECT_EQ(ravlo_entry_size(o.e), INT64_C(1) << 40);
    // As with the times, this is the mask of the presence bit, 64, and not a plain 1.
    EXPECT_EQ(ravlo_entry_size_is_set(o.e), 64);
    ravlo_entry_unset_size(o.e);
    EXPECT_EQ(ravlo_entry_size(o.e), 0);
    EXPECT_EQ(ravlo_entry_size_is_set(o.e), 0);

    // The top bit is set, so this number does not fit a positive signed 64-bit value. The cast
    // compares the bits whatever sign the getter's type has.
    ravlo_entry_set_ino(o.e, 0xfedcba9876543210UL);
    EXPECT_EQ(static_cast<uint64_t>(ravlo_entry_ino(o.e)), 0xfedcba9876543210ULL);
    // Writing through one name and reading through the other shows that both inode setters serve
    // the same value.
    ravlo_entry_set_ino64(o.e, INT64_C(0x123456789));
    EXPECT_EQ(ravlo_entry_ino(o.e), INT64_C(0x123456789));

    // 4000000000 lies above 2147483647, so the count has to be kept and returned as unsigned.
    ravlo_entry_set_nlink(o.e, 4000000000u);
    EXPECT_EQ(ravlo_entry_nlink(o.e), 4000000000u);
    // The user id needs all 32 bits unsigned, and the group id of 70000 no longer fits 16 bits.
    ravlo_entry_set_uid(o.e, 4294967294u);
    ravlo_entry_set_gid(o.e, 70000);
    EXPECT_EQ(ravlo_entry_uid(o.e), 4294967294u);
    EXPECT_EQ(ravlo_entry_gid(o.e), 70000u);

    ravlo_entry_copy_sourcepath(o.e, "/real/path");
    EXPECT_STREQ(ravlo_entry_sourcepath(o.e), "/real/path");
}

TEST(EntryStat, CopyStatKeepsFullWidthsAndClampsLinkCount)
{
    struct stat st;
    // The fields not assigned below would otherwise hold indeterminate values.
    memset(&st, 0, sizeof st);
    st.st_atim = {1000, 1};
    st.st_ctim = {2000, 2};
    // Negative seconds with positive nanoseconds are already in normal form, so the copy must not
    // carry: -3000 and 3 come back as they are.
    st.st_mtim = {-3000, 3};
    st.st_dev = makedev(300, 400000);
    st.st_ino = (static_cast<ino_t>(1) << 40) + 7;
    // The low 32 bits of 2^33 are all zero, so this value tells clamping from truncation: a plain
    // cast would give 0 links.
    st.st_nlink = static_cast<nlink_t>(1) << 33;
    st.st_uid = 1001;
    st.st_gid = 1002;
    st.st_rdev = makedev(4, 5);
    // Cut to 32 bits, this size would read 1.
    st.st_size = (static_cast<off_t>(1) << 35) + 1;
    st.st_mode = S_IFCHR | 0620;

    EntryOwner o;
    // The copy has no source for a creation time or a pathname among the fields filled above, so
    // both are set first to show that it leaves them alone.
    ravlo_entry_set_birthtime(o.e, 55, 0);
    ravlo_entry_copy_pathname(o.e, "keep");
    ravlo_entry_copy_stat(o.e, &st);
    EXPECT_EQ(ravlo_entry_atime(o.e), 1000);
    EXPECT_EQ(ravlo_entry_atime_nsec(o.e), 1);
    EXPECT_EQ(ravlo_entry_ctime(o.e), 2000);
    EXPECT_EQ(ravlo_entry_mtime(o.e), -3000);
    EXPECT_EQ(ravlo_entry_mtime_nsec(o.e), 3);
    EXPECT_NE(ravlo_entry_atime_is_set(o.e), 0);
    EXPECT_NE(ravlo_entry_ctime_is_set(o.e), 0);
    EXPECT_NE(ravlo_entry_mtime_is_set(o.e), 0);
    EXPECT_NE(ravlo_entry_size_is_set(o.e), 0);
    EXPECT_EQ(ravlo_entry_devmajor(o.e), 300u);
    EXPECT_EQ(ravlo_entry_devminor(o.e), 400000u);
    EXPECT_EQ(ravlo_entry_ino64(o.e), (INT64_C(1) << 40) + 7);
    EXPECT_EQ(ravlo_entry_nlink(o.e), UINT32_MAX); // clamped, not wrapped to 0
    EXPECT_EQ(ravlo_entry_uid(o.e), 1001u);
    EXPECT_EQ(ravlo_entry_gid(o.e), 1002u);
    EXPECT_EQ(ravlo_entry_rdevmajor(o.e), 4u);
    EXPECT_EQ(ravlo_entry_rdevminor(o.e), 5u);
    EXPECT_EQ(ravlo_entry_size(o.e), (INT64_C(1) << 35) + 1);
    EXPECT_EQ(ravlo_entry_filetype(o.e), static_cast<mode_t>(RAVLO_IFCHR));
    EXPECT_EQ(ravlo_entry_birthtime(o.e), 55); // untouched
    EXPECT_STREQ(ravlo_entry_pathname(o.e), "keep");
}

// The entry builds a struct stat on request and keeps it. Numeric setters mark it as out of date,
// and the refill happens on the next ravlo_entry_stat call.
TEST(EntryStat, RecordIsCachedUntilANumericSetter)
{
    EntryOwner o;
    ravlo_entry_set_size(o.e, 10);
    ravlo_entry_set_devmajor(o.e, 8);
    ravlo_entry_set_devminor(o.e, 1);
    ravlo_entry_set_rdevmajor(o.e, 1);
    ravlo_entry_set_rdevminor(o.e, 3);
    ravlo_entry_set_mode(o.e, RAVLO_IFREG | 0644);
    ravlo_entry_set_mtime(o.e, 12345, 678);
    ravlo_entry_set_ino64(o.e, INT64_C(1) << 36);
    ravlo_entry_set_nlink(o.e, 3);

    const struct stat *st = ravlo_entry_stat(o.e);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->st_size, 10);
    // The device was set as major and minor, so filling the record includes joining the two
    // halves.
    EXPECT_EQ(st->st_dev, makedev(8, 1));
    EXPECT_EQ(st->st_rdev, makedev(1, 3));
    EXPECT_EQ(st->st_mode, static_cast<mode_t>(S_IFREG | 0644));
    EXPECT_EQ(st->st_mtim.tv_sec, 12345);
    EXPECT_EQ(st->st_mtim.tv_nsec, 678);
    EXPECT_EQ(st->st_ino, static_cast<ino_t>(1) << 36);
    EXPECT_EQ(st->st_nlink, 3u);

    // No setter in between: the same record, not refilled.
    const_cast<struct stat *>(st)->st_size = 99;
    EXPECT_EQ(ravlo_entry_stat(o.e), st);
    EXPECT_EQ(st->st_size, 99);

    // Text setters leave it valid; a numeric setter makes it refill.
    ravlo_entry_copy_pathname(o.e, "x");
    EXPECT_EQ(ravlo_entry_stat(o.e)->st_size, 99);
    ravlo_entry_set_size(o.e, 20);
    // The getter has to be called again after a setter, because the setter by itself does not
    // promise that an earlier pointer shows the new size.
    EXPECT_EQ(ravlo_entry_stat(o.e)->st_size, 20);
}

TEST(EntryClone, DeepIndependentCopy)
{
    EntryOwner o;
    ravlo_entry *e = o.e;
    ravlo_entry_copy_pathname(e, "a/b");
    ravlo_entry_copy_uname_w(e, L"alice");
    ravlo_entry_copy_gname(e, "staff");
    ravlo_entry_copy_symlink(e, "target");
    ravlo_entry_copy_sourcepath(e, "/src/a/b");
    ravlo_entry_set_fflags(e, 3, 4);
    ravlo_entry_set_mode(e, RAVLO_IFLNK | 0755);
    ravlo_entry_set_size(e, 42);
    ravlo_entry_set_mtime(e, 5, 6);
    ravlo_entry_set_rdevmajor(e, 9);
    ravlo_entry_set_ino64(e, 77);
    ravlo_entry_acl_add_entry(e, RAVLO_ACL_TYPE_ACCESS, 7, RAVLO_ACL_USER, 1001, "bob");
    ravlo_entry_acl_add_entry(e, RAVLO_ACL_TYPE_DEFAULT, 5, RAVLO_ACL_GROUP, 20, "wheel");
    ravlo_entry_xattr_add_entry(e, "user.A", "1", 1);
    ravlo_entry_xattr_add_entry(e, "user.B", "22", 2);
    (void)ravlo_entry_pathname_w(e); // a cached wide form is copied too
    (void)ravlo_entry_stat(e);

    // The test owns the clone and has to free it itself at the end, since EntryOwner holds only
    // the source.
    ravlo_entry *c = ravlo_entry_clone(e);
    ASSERT_NE(c, nullptr);
    // The source has a cached stat record by now. The clone starts without one and makes its own
    // on demand; sharing the pointer would tie the clone to memory of the source.
    EXPECT_EQ(c->stat_cache, nullptr);
    EXPECT_STREQ(ravlo_entry_pathname(c), "a/b");
    EXPECT_STREQ(ravlo_entry_pathname_w(c), L"a/b");
    // Equal text at a different address shows that the clone has storage of its own.
    EXPECT_NE(ravlo_entry_pathname(c), ravlo_entry_pathname(e));
    EXPECT_STREQ(ravlo_entry_uname(c), "alice");
    EXPECT_STREQ(ravlo_entry_gname(c), "staff");
    EXPECT_STREQ(ravlo_entry_symlink(c), "target");
    EXPECT_STREQ(ravlo_entry_sourcepath(c), "/src/a/b");
    unsigned long set, clear;
    ravlo_entry_fflags(c, &set, &clear);
    EXPECT_EQ(set, 3u);
    EXPECT_EQ(clear, 4u);
    EXPECT_EQ(ravlo_entry_mode(c), static_cast<mode_t>(RAVLO_IFLNK | 0755));
    EXPECT_EQ(ravlo_entry_size(c), 42);
    EXPECT_NE(ravlo_entry_size_is_set(c), 0);
    EXPECT_EQ(ravlo_entry_mtime_nsec(c), 6);
    EXPECT_EQ(ravlo_entry_rdevmajor(c), 9u);
    EXPECT_EQ(ravlo_entry_ino64(c), 77);

    // Five is the two added nodes plus the owner, group and other entries, which are derived from
    // the mode and counted with the access type.
    EXPECT_EQ(ravlo_entry_acl_count(c, RAVLO_ACL_TYPE_ACCESS | RAVLO_ACL_TYPE_DEFAULT), 5);
    // The mode 0755 gives the first three entries. The default entry for wheel comes last and has
    // no prefix, because the style bit that marks default entries is not requested.
    EXPECT_STREQ(ravlo_entry_acl_text_w(c, RAVLO_ACL_TYPE_ACCESS | RAVLO_ACL_TYPE_DEFAULT |
                                               RAVLO_ACL_STYLE_EXTRA_ID),
                 L"user::rwx,group::r-x,other::r-x,user:bob:rwx:1001,group:wheel:r-x:20");

    // Attributes come out of the clone in the reverse order.
    EXPECT_EQ(ravlo_entry_xattr_reset(c), 2);
    const char *name;
    const void *value;
    size_t size;
    // An entry yields its newest attribute first, so the source would give user.B before user.A.
    ASSERT_EQ(ravlo_entry_xattr_next(c, &name, &value, &size), RAVLO_OK);
    EXPECT_STREQ(name, "user.A");
    ASSERT_EQ(ravlo_entry_xattr_next(c, &name, &value, &size), RAVLO_OK);
    EXPECT_STREQ(name, "user.B");
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(memcmp(value, "22", 2), 0);

    // Changing or freeing the source leaves the clone intact.
    ravlo_entry_copy_pathname(e, "changed");
    ravlo_entry_acl_clear(e);
    ravlo_entry_xattr_clear(e);
    ravlo_entry_clear(e);
    EXPECT_STREQ(ravlo_entry_pathname(c), "a/b");
    EXPECT_EQ(ravlo_entry_acl_count(c, RAVLO_ACL_TYPE_DEFAULT), 1);
    EXPECT_EQ(ravlo_entry_xattr_count(c), 2);
    ravlo_entry_free(c);
}

// The setup fills the owned parts and also calls the getters that build data on demand, such as
// the wide name, the ACL text and the stat record, so that clearing has those to release as well.
TEST(EntryClear, ReleasesEverythingForReuse)
{
    EntryOwner o;
    ravlo_entry *e = o.e;
    ravlo_entry_copy_pathname(e, "p");
    (void)ravlo_entry_pathname_w(e);
    ravlo_entry_update_uname_utf8(e, "u");
    ravlo_entry_copy_hardlink(e, "h");
    ravlo_entry_copy_fflags_text(e, "nodump");
    ravlo_entry_acl_add_entry(e, RAVLO_ACL_TYPE_ACCESS, 4, RAVLO_ACL_GROUP, 5, "g");
    (void)ravlo_entry_acl_text_w(e, RAVLO_ACL_TYPE_ACCESS);
    ravlo_entry_xattr_add_entry(e, "user.x", "v", 1);
    ravlo_entry_set_size(e, 1);
    (void)ravlo_entry_stat(e);
    (void)ravlo_entry_strmode(e);

    EXPECT_EQ(ravlo_entry_clear(e), e);
    EXPECT_EQ(ravlo_entry_pathname(e), nullptr);
    EXPECT_EQ(ravlo_entry_hardlink(e), nullptr);
    EXPECT_EQ(ravlo_entry_acl_count(e, RAVLO_ACL_TYPE_ACCESS), 0);
    EXPECT_EQ(ravlo_entry_xattr_count(e), 0);
    EXPECT_EQ(ravlo_entry_size_is_set(e), 0);
    // With the cached record gone, the next ravlo_entry_stat cannot hand out numbers of the
    // previous use.
    EXPECT_EQ(e->stat_cache, nullptr);
    // The sanitizer build proves the rest: nothing above may leak.
    ravlo_entry_copy_pathname(e, "reused");
    EXPECT_STREQ(ravlo_entry_pathname(e), "reused");
}

} // namespace
