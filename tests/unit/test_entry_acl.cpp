// ACL nodes, iteration and both text directions; extended attributes; file
// flags; mode strings.
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/ravlo_entry_private.h"
#include "libravlo/ravlo.h"
#include "libravlo/ravlo_entry.h"
#include "support/entry_owner.h"

namespace {

using ravlo_test::EntryOwner;

constexpr int BOTH = RAVLO_ACL_TYPE_ACCESS | RAVLO_ACL_TYPE_DEFAULT;

// Holds what one ravlo_entry_acl_next call reports, as a value, so that whole lists can be
// compared. The defaulted operator compares all five members, the name included.
struct AclItem {
    int type, perms, tag, id;
    // The name is copied into a string, so an item stays valid after the entry is changed or
    // freed. A null name and an empty one become the same here.
    std::string name; // "" for none
    bool operator==(const AclItem &) const = default;
};

// GoogleTest finds this operator by argument-dependent lookup and uses it to print items when a
// comparison fails.
std::ostream &operator<<(std::ostream &os, const AclItem &a)
{
    return os << "{" << a.type << "," << a.perms << "," << a.tag << "," << a.id << ",'" << a.name
              << "'}";
}

// Resets the iteration and gathers every entry of the wanted types in the order given. For the
// access type with at least one node, the three entries derived from the mode come first, and
// callers skip them by position.
std::vector<AclItem> iterate(ravlo_entry *e, int want)
{
    std::vector<AclItem> items;
    if (ravlo_entry_acl_reset(e, want) == 0)
        return items; // nothing to iterate: next would say RAVLO_WARN
    for (;;) {
        AclItem item{};
        const char *name = nullptr;
        int r = ravlo_entry_acl_next(e, want, &item.type, &item.perms, &item.tag, &item.id, &name);
        if (r != RAVLO_OK) {
            // Ending with a status other than EOF fails the test, yet the items read so far are
            // still returned. An ASSERT would not compile here, because it returns without a
            // value.
            EXPECT_EQ(r, RAVLO_EOF);
            break;
        }
        item.name = name != nullptr ? name : "";
        items.push_back(item);
    }
    return items;
}

std::wstring text_of(ravlo_entry *e, int flags)
{
    const wchar_t *t = ravlo_entry_acl_text_w(e, flags);
    return t != nullptr ? std::wstring(t) : std::wstring(L"<none>");
}

// Access entries for owner, group and other are not stored as nodes. Their permissions go straight
// into the mode, so 6, 4 and 0 turn 0777 into 0640 while the file type stays.
TEST(AclAdd, ModeEntriesChangeThePermissionBitsOnly)
{
    EntryOwner o;
    ravlo_entry_set_mode(o.e, RAVLO_IFREG | 0777);
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_ACCESS, 6, RAVLO_ACL_USER_OBJ, -1, nullptr);
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_ACCESS, 4, RAVLO_ACL_GROUP_OBJ, -1, nullptr);
    ravlo_entry_acl_add_entry_w(o.e, RAVLO_ACL_TYPE_ACCESS, 0, RAVLO_ACL_OTHER, -1, nullptr);
    EXPECT_EQ(ravlo_entry_mode(o.e), static_cast<mode_t>(RAVLO_IFREG | 0640));
    // The mode entries are counted only once there is at least one access node, so the count is 0
    // and not 3.
    EXPECT_EQ(ravlo_entry_acl_count(o.e, RAVLO_ACL_TYPE_ACCESS), 0);
    EXPECT_EQ(ravlo_entry_acl_text_w(o.e, BOTH), nullptr);
    // No nodes: the iteration yields nothing, not even the mode entries.
    EXPECT_EQ(ravlo_entry_acl_reset(o.e, RAVLO_ACL_TYPE_ACCESS), 0);
    int t, p, g, id;
    const char *n;
    // After a reset that returned 0 no iteration is under way, so the result is WARN and not EOF.
    EXPECT_EQ(ravlo_entry_acl_next(o.e, RAVLO_ACL_TYPE_ACCESS, &t, &p, &g, &id, &n), RAVLO_WARN);

    // Unknown types are ignored.
    ravlo_entry_acl_add_entry(o.e, 0x4000, 7, RAVLO_ACL_USER, 1, "x");
    // The mask 0xffff includes the bit 0x4000, so a node stored under the unknown type would be
    // seen here.
    EXPECT_EQ(ravlo_entry_acl_count(o.e, 0xffff), 0);
}

// Type, tag and id together identify a node. Adding the same key again replaces permissions and
// name in place, while another type with the same tag and id makes a separate node.
TEST(AclAdd, NodesAreKeyedByTypeTagAndId)
{
    EntryOwner o;
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_ACCESS, 4, RAVLO_ACL_USER, 1001, "bob");
    // Same key as the line before, so this overwrites "bob" with "robert" and adds no node.
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_ACCESS, 6, RAVLO_ACL_USER, 1001, "robert");
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_DEFAULT, 6, RAVLO_ACL_USER, 1001, "bob");
    // Only the first 5 characters count, so the name stored is "wheel"; the X shows that the
    // length is obeyed and not the terminator.
    ravlo_entry_acl_add_entry_w_len(o.e, RAVLO_ACL_TYPE_ACCESS, 1, RAVLO_ACL_GROUP, 7, L"wheelX", 5);
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_ACCESS, 2, RAVLO_ACL_GROUP, 8, "");
    // The nodes are user 1001 and the groups 7 and 8; the other three are the entries derived from
    // the mode.
    EXPECT_EQ(ravlo_entry_acl_count(o.e, RAVLO_ACL_TYPE_ACCESS), 3 + 3);
    // The mode stands for access permissions only, so the default count has no extra three.
    EXPECT_EQ(ravlo_entry_acl_count(o.e, RAVLO_ACL_TYPE_DEFAULT), 1);
    std::vector<AclItem> expected = {
        {RAVLO_ACL_TYPE_ACCESS, 6, RAVLO_ACL_USER, 1001, "robert"},
        {RAVLO_ACL_TYPE_DEFAULT, 6, RAVLO_ACL_USER, 1001, "bob"},
        {RAVLO_ACL_TYPE_ACCESS, 1, RAVLO_ACL_GROUP, 7, "wheel"},
        {RAVLO_ACL_TYPE_ACCESS, 2, RAVLO_ACL_GROUP, 8, ""},
    };
    EXPECT_EQ(iterate(o.e, RAVLO_ACL_TYPE_DEFAULT), (std::vector<AclItem>{expected[1]}));
    auto all = iterate(o.e, BOTH);
    ASSERT_EQ(all.size(), 7u);
    // The first three items come from the mode, and 3 + 4 nodes make the 7 above. The nodes follow
    // in the order in which their keys were first added, so the replaced one keeps its place.
    EXPECT_EQ(std::vector<AclItem>(all.begin() + 3, all.end()), expected);
}

TEST(AclAdd, LongListsKeepKeyedReplacementAndOrder)
{
    // Long enough that lookups go through the index, grown several times.
    EntryOwner o;
    constexpr int USERS = 3000;
    for (int i = 0; i < USERS; ++i)
        ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_ACCESS, 4, RAVLO_ACL_USER, i, "u");
    // This key is already in the middle of the list, so the lookup has to find it; a miss would
    // append a node and make the count USERS + 4.
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_ACCESS, 7, RAVLO_ACL_USER, 1234, "new");
    // Same tag and id as above but the default type, so this is a new node at the end of the list.
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_DEFAULT, 1, RAVLO_ACL_USER, 1234, "dflt");
    EXPECT_EQ(ravlo_entry_acl_count(o.e, RAVLO_ACL_TYPE_ACCESS), USERS + 3);
    auto items = iterate(o.e, BOTH);
    // Three mode entries, 3000 access nodes and one default node.
    ASSERT_EQ(items.size(), static_cast<size_t>(USERS + 4));
    // Node i has to sit at position 3 + i, which also proves that the replacement of 1234 did not
    // move it. ASSERT stops at the first mismatch instead of reporting thousands.
    for (int i = 0; i < USERS; ++i)
        ASSERT_EQ(items[3 + i].id, i);
    EXPECT_EQ(items[3 + 1234], (AclItem{RAVLO_ACL_TYPE_ACCESS, 7, RAVLO_ACL_USER, 1234, "new"}));
    EXPECT_EQ(items.back(), (AclItem{RAVLO_ACL_TYPE_DEFAULT, 1, RAVLO_ACL_USER, 1234, "dflt"}));

    // A clone indexes its copy as well.
    ravlo_entry *c = ravlo_entry_clone(o.e);
    // Id 2999 came over with the clone, so this has to replace a node. If the clone could not find
    // its own nodes, the count below would be USERS + 4.
    ravlo_entry_acl_add_entry(c, RAVLO_ACL_TYPE_ACCESS, 2, RAVLO_ACL_USER, 2999, "last");
    EXPECT_EQ(ravlo_entry_acl_count(c, RAVLO_ACL_TYPE_ACCESS), USERS + 3);
    ravlo_entry_acl_clear(c);
    ravlo_entry_acl_add_entry(c, RAVLO_ACL_TYPE_ACCESS, 2, RAVLO_ACL_USER, 1, "again");
    // One node plus the three mode entries. The id 1 existed before the clear, so an index that
    // still pointed at the old nodes would go wrong here.
    EXPECT_EQ(ravlo_entry_acl_count(c, RAVLO_ACL_TYPE_ACCESS), 4);
    ravlo_entry_free(c);
}

TEST(AclIterate, ModeEntriesThenNodesThenEof)
{
    EntryOwner o;
    ravlo_entry_set_mode(o.e, RAVLO_IFREG | 0754);
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_ACCESS, 6, RAVLO_ACL_USER, 1001, "alice");
    // The return value is the number of entries to come: three from the mode 0754 and one node.
    EXPECT_EQ(ravlo_entry_acl_reset(o.e, RAVLO_ACL_TYPE_ACCESS), 4);
    std::vector<AclItem> expected = {
        {RAVLO_ACL_TYPE_ACCESS, 7, RAVLO_ACL_USER_OBJ, -1, ""},
        {RAVLO_ACL_TYPE_ACCESS, 5, RAVLO_ACL_GROUP_OBJ, -1, ""},
        {RAVLO_ACL_TYPE_ACCESS, 4, RAVLO_ACL_OTHER, -1, ""},
        {RAVLO_ACL_TYPE_ACCESS, 6, RAVLO_ACL_USER, 1001, "alice"},
    };
    // The helper does its own reset, so the one above has no effect on this result. It also reads
    // to EOF, which the next check relies on.
    EXPECT_EQ(iterate(o.e, RAVLO_ACL_TYPE_ACCESS), expected);
    // After EOF the iteration is over until the next reset.
    int t, p, g, id = 0;
    // The name and the id start with values that the call must not leave behind: without an entry
    // to report they become null and -1.
    const char *n = "junk";
    EXPECT_EQ(ravlo_entry_acl_next(o.e, RAVLO_ACL_TYPE_ACCESS, &t, &p, &g, &id, &n), RAVLO_WARN);
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(text_of(o.e, RAVLO_ACL_TYPE_ACCESS | RAVLO_ACL_STYLE_EXTRA_ID),
              L"user::rwx,group::r-x,other::r--,user:alice:rw-:1001");
}

TEST(AclText, ShapesOfOneEntry)
{
    EntryOwner o;
    ravlo_entry_set_mode(o.e, 0640);
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_ACCESS, 4, RAVLO_ACL_USER, 1001, "alice");
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_ACCESS, 6, RAVLO_ACL_GROUP, 20, nullptr);
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_ACCESS, 7, RAVLO_ACL_MASK, -1, nullptr);
    // The extra id is appended only after a name, as in alice's fourth field. The nameless group
    // already shows 20 in the name field, and the mask has neither name nor id, so its qualifier
    // stays empty.
    EXPECT_EQ(text_of(o.e, RAVLO_ACL_TYPE_ACCESS | RAVLO_ACL_STYLE_EXTRA_ID),
              L"user::rw-,group::r--,other::---,user:alice:r--:1001,group:20:rw-,mask::rwx");
    // Without the extra id a nameless group is still named by its id: a 0
    // here would hand its permissions to the superuser's group.
    EXPECT_EQ(text_of(o.e, RAVLO_ACL_TYPE_ACCESS),
              L"user::rw-,group::r--,other::---,user:alice:r--,group:20:rw-,mask::rwx");
    // Only default nodes are asked for: none exist.
    EXPECT_EQ(text_of(o.e, RAVLO_ACL_TYPE_DEFAULT), L"<none>");
}

// Covers the order of the two types in one text, the prefix that tells them apart, and the way
// back through the parser.
TEST(AclText, DefaultEntriesFollowAccessEntries)
{
    EntryOwner o;
    ravlo_entry_set_mode(o.e, RAVLO_IFDIR | 0755);
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_ACCESS, 5, RAVLO_ACL_USER, 7, "u7");
    // Owner, group and other entries of the default type become real nodes, because the mode has
    // room only for the access permissions. The mode stays at 0755.
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_DEFAULT, 7, RAVLO_ACL_USER_OBJ, -1, nullptr);
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_DEFAULT, 5, RAVLO_ACL_GROUP_OBJ, -1, nullptr);
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_DEFAULT, 0, RAVLO_ACL_OTHER, -1, nullptr);
    EXPECT_EQ(text_of(o.e, BOTH | RAVLO_ACL_STYLE_MARK_DEFAULT),
              L"user::rwx,group::r-x,other::r-x,user:u7:r-x,"
              L"default:user::rwx,default:group::r-x,default:other::---");
    // Without the mark style the prefix is missing, so this text alone does not say that the
    // entries are default ones.
    EXPECT_EQ(text_of(o.e, RAVLO_ACL_TYPE_DEFAULT), L"user::rwx,group::r-x,other::---");
    // The text is parsed back to the same ACL.
    std::wstring text = text_of(o.e, BOTH | RAVLO_ACL_STYLE_MARK_DEFAULT | RAVLO_ACL_STYLE_EXTRA_ID);
    EntryOwner back;
    // The type argument applies to entries without a prefix; those marked "default:" keep the
    // default type although ACCESS is passed.
    ASSERT_EQ(__ravlo_entry_acl_parse_w(back.e, text.c_str(), RAVLO_ACL_TYPE_ACCESS), RAVLO_OK);
    // The text carries no file type, so only the permission bits come back and the directory type
    // of the source is absent.
    EXPECT_EQ(ravlo_entry_mode(back.e), static_cast<mode_t>(0755));
    EXPECT_EQ(text_of(back.e, BOTH | RAVLO_ACL_STYLE_MARK_DEFAULT | RAVLO_ACL_STYLE_EXTRA_ID), text);
}

TEST(AclParse, LongFormWithMaskAndNamedUser)
{
    EntryOwner o;
    ravlo_entry_set_mode(o.e, RAVLO_IFREG);
    EXPECT_EQ(__ravlo_entry_acl_parse_w(
                  o.e, L"user::rw-,group::r--,other::r--,mask::rwx,user:bob:rwx:1001",
                  RAVLO_ACL_TYPE_ACCESS),
              RAVLO_OK);
    // The entries for owner, group and other were absorbed into the mode as 6, 4 and 4, and the
    // regular-file type set before the parse is kept.
    EXPECT_EQ(ravlo_entry_mode(o.e), static_cast<mode_t>(RAVLO_IFREG | 0644));
    auto items = iterate(o.e, RAVLO_ACL_TYPE_ACCESS);
    ASSERT_EQ(items.size(), 5u);
    // The first three items come from the mode. The nodes follow in the order of the text, so the
    // mask stands before bob.
    EXPECT_EQ(items[3], (AclItem{RAVLO_ACL_TYPE_ACCESS, 7, RAVLO_ACL_MASK, -1, ""}));
    EXPECT_EQ(items[4], (AclItem{RAVLO_ACL_TYPE_ACCESS, 7, RAVLO_ACL_USER, 1001, "bob"}));
}

struct ParseCase {
    const wchar_t *text;
    // The type given to entries that have no default prefix of their own.
    int default_type;
    // Checked together with the nodes, since a parse that returns RAVLO_WARN can still have added
    // some.
    int status;
    std::vector<AclItem> nodes; // of both types, in list order
};

class AclParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(AclParseTable, Parses)
{
    const ParseCase &c = GetParam();
    EntryOwner o;
    // EXPECT lets the test go on after a wrong status, so the nodes are compared for failing texts
    // as well.
    EXPECT_EQ(__ravlo_entry_acl_parse_w(o.e, c.text, c.default_type), c.status);
    auto items = iterate(o.e, RAVLO_ACL_TYPE_DEFAULT);
    auto access = iterate(o.e, RAVLO_ACL_TYPE_ACCESS);
    // The access list is either empty or starts with the three entries derived from the mode,
    // which are not nodes. They are removed so that the table has to list only what the text
    // added.
    if (access.size() > 3)
        access.erase(access.begin(), access.begin() + 3);
    access.insert(access.end(), items.begin(), items.end());
    // Compare as sets of nodes: access nodes first, then default nodes.
    EXPECT_EQ(access, c.nodes);
}

constexpr int A = RAVLO_ACL_TYPE_ACCESS;
constexpr int D = RAVLO_ACL_TYPE_DEFAULT;

// Empty text is fine and so is a trailing comma, but a lone comma is malformed. A keyword must
// match in full or as its accepted short form, so "u" works while "ux" and "users" do not.
// Permissions may not be missing or contain other letters. A numeric qualifier too large for an
// int is held at 2147483647 as the id, while the name keeps its digits. The mask may leave out the
// empty qualifier, as in "mask:rw".
INSTANTIATE_TEST_SUITE_P(
    Cases, AclParseTable,
    ::testing::Values(
        ParseCase{L"", A, RAVLO_OK, {}},
        ParseCase{L"u:bob:rw", A, RAVLO_OK, {{A, 6, RAVLO_ACL_USER, -1, "bob"}}},
        ParseCase{L"ux:bob:rw", A, RAVLO_WARN, {}},
        ParseCase{L"users:bob:rw", A, RAVLO_WARN, {}},
        ParseCase{L"other:r--:extra", A, RAVLO_WARN, {}},
        ParseCase{L"bogus::rwx", A, RAVLO_WARN, {}},
        ParseCase{L"user:bob:rwq", A, RAVLO_WARN, {}},
        ParseCase{L"user:bob:", A, RAVLO_WARN, {}},
        ParseCase{L"user:bob", A, RAVLO_WARN, {}},
        ParseCase{L"mask", A, RAVLO_WARN, {}},
        ParseCase{L",", A, RAVLO_WARN, {}},
        // Numeric qualifiers become both name and id.
        ParseCase{L"user:1000:rwx", A, RAVLO_OK, {{A, 7, RAVLO_ACL_USER, 1000, "1000"}}},
        ParseCase{L"g:99999999999:r", A, RAVLO_OK,
                  {{A, 4, RAVLO_ACL_GROUP, 2147483647, "99999999999"}}},
        // White space around fields, line feeds between entries, upper case.
        ParseCase{L" user : carol : RW- : 12 \n group:staff:r-x:50", A, RAVLO_OK,
                  {{A, 6, RAVLO_ACL_USER, 12, "carol"}, {A, 5, RAVLO_ACL_GROUP, 50, "staff"}}},
        // Extra fields are counted and ignored; field 3 is not an id.
        ParseCase{L"user:dave:r:x5:more", A, RAVLO_OK, {{A, 4, RAVLO_ACL_USER, -1, "dave"}}},
        // The default prefix, also glued to the keyword, and the caller's type.
        ParseCase{L"default:user::rwx,defaultgroup:g:r,d:m::rw", A, RAVLO_WARN,
                  {{D, 7, RAVLO_ACL_USER_OBJ, -1, ""}, {D, 4, RAVLO_ACL_GROUP, -1, "g"}}},
        ParseCase{L"user::r,mask:rw,other::x", D, RAVLO_OK,
                  {{D, 4, RAVLO_ACL_USER_OBJ, -1, ""}, {D, 6, RAVLO_ACL_MASK, -1, ""},
                   {D, 1, RAVLO_ACL_OTHER, -1, ""}}},
        // Entries before a malformed one stay.
        ParseCase{L"user:e:rwx,bogus::rwx,user:f:r", A, RAVLO_WARN,
                  {{A, 7, RAVLO_ACL_USER, -1, "e"}}},
        ParseCase{L"mask::r--,", A, RAVLO_OK, {{A, 4, RAVLO_ACL_MASK, -1, ""}}}));

TEST(AclParse, MalformedEntryAfterModeEntryKeepsTheModeBits)
{
    EntryOwner o;
    // The owner entry has already written 7 into the mode when the second entry fails, and the
    // parser does not undo it, so 0700 remains.
    EXPECT_EQ(__ravlo_entry_acl_parse_w(o.e, L"user::rwx,bogus::rwx", A), RAVLO_WARN);
    EXPECT_EQ(ravlo_entry_mode(o.e), static_cast<mode_t>(0700));
    // Null text counts as nothing to parse and is no error.
    EXPECT_EQ(__ravlo_entry_acl_parse_w(o.e, nullptr, A), RAVLO_OK);
}

TEST(Xattr, NewestFirstAndEndOfList)
{
    EntryOwner o;
    ravlo_entry_xattr_add_entry(o.e, "user.A", "a", 1);
    ravlo_entry_xattr_add_entry(o.e, "user.B", "bb", 2);
    // An attribute without a value is allowed: a null pointer with size 0 still adds a named
    // entry.
    ravlo_entry_xattr_add_entry(o.e, "user.C", nullptr, 0);
    EXPECT_EQ(ravlo_entry_xattr_count(o.e), 3);
    EXPECT_EQ(ravlo_entry_xattr_reset(o.e), 3);
    const char *name;
    const void *value;
    size_t size;
    std::vector<std::string> names;
    // Each name is copied into a string as it is read, so the list does not depend on the pointers
    // the entry hands out.
    while (ravlo_entry_xattr_next(o.e, &name, &value, &size) == RAVLO_OK)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"user.C", "user.B", "user.A"}));
    // The loop has used up the list, so another call gives WARN and also resets the three outputs,
    // leaving no pointer to the last attribute.
    EXPECT_EQ(ravlo_entry_xattr_next(o.e, &name, &value, &size), RAVLO_WARN);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(size, 0u);

    // Values are copies and may hold NUL bytes.
    const char bytes[] = {'x', '\0', 'y'};
    ravlo_entry_xattr_clear(o.e);
    ravlo_entry_xattr_add_entry(o.e, "user.bin", bytes, sizeof bytes);
    ravlo_entry_xattr_reset(o.e);
    ASSERT_EQ(ravlo_entry_xattr_next(o.e, &name, &value, &size), RAVLO_OK);
    // The entry holds its own copy, so the caller may reuse or release its buffer after the add.
    EXPECT_NE(value, static_cast<const void *>(bytes));
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(memcmp(value, bytes, 3), 0);
}

TEST(FileFlags, NoFlagWordsOnThisPlatform)
{
    EntryOwner o;
    const char *text = "  nodump,uchg";
    // The return value points at the first word that is not known. The two leading spaces are
    // skipped as separators, so it is text + 2, a pointer into the caller's string and not a copy.
    EXPECT_EQ(ravlo_entry_copy_fflags_text(o.e, text), text + 2);
    // Both start at 1, so the zeros below must have been written by the call.
    unsigned long set = 1, clear = 1;
    ravlo_entry_fflags(o.e, &set, &clear);
    EXPECT_EQ(set, 0u);
    EXPECT_EQ(clear, 0u);
    // The text is kept exactly as given, leading spaces included, though none of its words
    // produced a bit.
    EXPECT_STREQ(ravlo_entry_fflags_text(o.e), "  nodump,uchg");

    const wchar_t *wide = L",,arch";
    // Commas are separators just like spaces, so the first unknown word starts at offset 2 here
    // too.
    EXPECT_EQ(ravlo_entry_copy_fflags_text_w(o.e, wide), wide + 2);
    EXPECT_STREQ(ravlo_entry_fflags_text(o.e), ",,arch");
    // Text made of separators alone contains no word that could be unknown, so the result is null.
    EXPECT_EQ(ravlo_entry_copy_fflags_text(o.e, " , "), nullptr);

    // Bits without a table row produce no text.
    ravlo_entry_set_fflags(o.e, 0x10, 0x20);
    ravlo_entry_fflags(o.e, &set, &clear);
    EXPECT_EQ(set, 0x10u);
    EXPECT_EQ(clear, 0x20u);
    EXPECT_EQ(ravlo_entry_fflags_text(o.e), nullptr);
    EXPECT_EQ(ae_fflagstostr(0, 0), nullptr);
}

struct ModeCase {
    mode_t mode;
    // When true, the entry gets a hard link target before formatting. That matters only if the
    // mode has no file type.
    bool hardlink;
    // One type character, nine permission characters and a last column that is a space or, for an
    // entry with access nodes, a plus sign.
    const char *expected;
};

class StrmodeTable : public ::testing::TestWithParam<ModeCase> {};

TEST_P(StrmodeTable, Formats)
{
    const ModeCase &c = GetParam();
    EntryOwner o;
    ravlo_entry_set_mode(o.e, c.mode);
    if (c.hardlink)
        ravlo_entry_copy_hardlink(o.e, "target");
    EXPECT_STREQ(ravlo_entry_strmode(o.e), c.expected);
}

// A set-ID or sticky bit takes the place of the execute letter, lower case if execute is set too
// and upper case if not: 04755 gives "rws" but 04644 gives "rwS", and 01777 ends in "t" but 01776
// in "T". Without a type the first column is "?", or "h" for a hard link; a known type wins over
// the hard link, so a regular file still shows "-".
INSTANTIATE_TEST_SUITE_P(
    Cases, StrmodeTable,
    ::testing::Values(ModeCase{RAVLO_IFREG | 0644, false, "-rw-r--r-- "},
                      ModeCase{RAVLO_IFDIR | 0755, false, "drwxr-xr-x "},
                      ModeCase{RAVLO_IFLNK | 0777, false, "lrwxrwxrwx "},
                      ModeCase{RAVLO_IFCHR | 0620, false, "crw--w---- "},
                      ModeCase{RAVLO_IFBLK | 0660, false, "brw-rw---- "},
                      ModeCase{RAVLO_IFIFO | 0600, false, "prw------- "},
                      ModeCase{RAVLO_IFSOCK | 0755, false, "srwxr-xr-x "},
                      ModeCase{0644, false, "?rw-r--r-- "},
                      ModeCase{0644, true, "hrw-r--r-- "},
                      ModeCase{RAVLO_IFREG | 0644, true, "-rw-r--r-- "},
                      ModeCase{RAVLO_IFREG | 04755, false, "-rwsr-xr-x "},
                      ModeCase{RAVLO_IFREG | 04644, false, "-rwSr--r-- "},
                      ModeCase{RAVLO_IFREG | 02755, false, "-rwxr-sr-x "},
                      ModeCase{RAVLO_IFREG | 02644, false, "-rw-r-Sr-- "},
                      ModeCase{RAVLO_IFDIR | 01777, false, "drwxrwxrwt "},
                      ModeCase{RAVLO_IFDIR | 01776, false, "drwxrwxrwT "},
                      ModeCase{RAVLO_IFREG | 07777, false, "-rwsrwsrwt "},
                      ModeCase{RAVLO_IFREG | 07000, false, "---S--S--T "},
                      ModeCase{RAVLO_IFREG, false, "---------- "}));

TEST(Strmode, AclMarker)
{
    EntryOwner o;
    ravlo_entry_set_mode(o.e, RAVLO_IFREG | 0640);
    // A default node does not change who may access the object itself, and it leaves the last
    // column blank.
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_DEFAULT, 7, RAVLO_ACL_USER, 5, "d");
    EXPECT_STREQ(ravlo_entry_strmode(o.e), "-rw-r----- ");
    ravlo_entry_acl_add_entry(o.e, RAVLO_ACL_TYPE_ACCESS, 7, RAVLO_ACL_USER, 5, "a");
    // The access node turns on the plus sign. The nine letters still show 0640, because a named
    // user is stored as a node and does not touch the mode.
    EXPECT_STREQ(ravlo_entry_strmode(o.e), "-rw-r-----+");
}

} // namespace
