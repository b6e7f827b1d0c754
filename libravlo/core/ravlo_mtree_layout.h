// What the mtree reader and writer share: the keyword table (what the reader
// does with each keyword, which option bit of the writer selects it), the
// file-type words, the digest keywords, the escape codec of names and values,
// and the limits of an mtree line.
#ifndef RAVLO_MTREE_LAYOUT_H_INCLUDED
#define RAVLO_MTREE_LAYOUT_H_INCLUDED

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "libravlo/ravlo_entry.h"

namespace ravlo_mtree {

// The first line our writer puts out, and the strongest sign for the bid.
inline constexpr std::string_view SIGNATURE = "#mtree";

// The longest logical line (continuations joined, newline included) the
// reader takes. A name may be a whole path of escaped bytes (four per byte)
// and a line may carry six digests, so this is far above what real
// mtree files need while still bounding one line's memory.
inline constexpr size_t LINE_LIMIT = 65536;
// The longest path an entry may get by joining its name to the current
// directory: every entry costs a copy of its path, so an mtree file of
// tiny lines must not make each of them cost a huge one.
inline constexpr size_t PATH_LIMIT = 16384;
// Distinct keywords a /set line may keep in force; each entry that follows
// is given all of them.
inline constexpr size_t DEFAULTS_LIMIT = 64;

// Word separators of a line.
inline constexpr std::string_view SEPARATORS = " \t\r\n";

// What the reader does with a keyword.
enum class keyword_kind : uint8_t {
    optional, // bare word: the file may be missing on disk
    ignore,   // bare word: no effect
    accepted, // digests, checksum, tags: read and not used
    content,  // the disk file that delivers the data
    device,
    flags,
    gid,
    gname,
    link,
    mode,
    nlink,
    size,
    time,
    type,
    uid,
    uname,
};

// Bits of the reader: which keywords an entry's lines gave, so that the
// disk fills in only the rest.
inline constexpr unsigned SEEN_DEVICE = 0x001;
inline constexpr unsigned SEEN_FLAGS = 0x002;
inline constexpr unsigned SEEN_GID = 0x004;
inline constexpr unsigned SEEN_GNAME = 0x008;
inline constexpr unsigned SEEN_TIME = 0x010;
inline constexpr unsigned SEEN_NLINK = 0x020;
inline constexpr unsigned SEEN_MODE = 0x040;
inline constexpr unsigned SEEN_TYPE = 0x100;
inline constexpr unsigned SEEN_UID = 0x200;
inline constexpr unsigned SEEN_UNAME = 0x400;
inline constexpr unsigned SEEN_OPTIONAL = 0x800;

// Bits of the writer's `keys`: the keywords it writes.
inline constexpr uint32_t KEY_CKSUM = 0x1;
inline constexpr uint32_t KEY_DEVICE = 0x2;
inline constexpr uint32_t KEY_FLAGS = 0x8;
inline constexpr uint32_t KEY_GID = 0x10;
inline constexpr uint32_t KEY_GNAME = 0x20;
inline constexpr uint32_t KEY_MD5 = 0x100;
inline constexpr uint32_t KEY_MODE = 0x200;
inline constexpr uint32_t KEY_NLINK = 0x400;
inline constexpr uint32_t KEY_RMD160 = 0x2000;
inline constexpr uint32_t KEY_SHA1 = 0x4000;
inline constexpr uint32_t KEY_SIZE = 0x8000;
inline constexpr uint32_t KEY_LINK = 0x10000;
inline constexpr uint32_t KEY_TIME = 0x40000;
inline constexpr uint32_t KEY_TYPE = 0x80000;
inline constexpr uint32_t KEY_UID = 0x100000;
inline constexpr uint32_t KEY_UNAME = 0x200000;
inline constexpr uint32_t KEY_SHA256 = 0x800000;
inline constexpr uint32_t KEY_SHA384 = 0x1000000;
inline constexpr uint32_t KEY_SHA512 = 0x2000000;
inline constexpr uint32_t KEY_ALL = 0x3FFFFFF;
// device, flags, gid, gname, mode, nlink, size, link, time, type, uid, uname
inline constexpr uint32_t DEFAULT_KEYS = 0x3D863A;

struct keyword_info {
    std::string_view name;
    keyword_kind kind;
    unsigned seen;      // the reader's bit, 0 for none
    uint32_t write_key; // the writer's option bit, 0 when it is no writer option
};

// Every keyword either side knows. A name may stand for a writer bit that
// has several names ("md5" and "md5digest"); the writer writes the name of
// the digest table below.
inline constexpr keyword_info KEYWORDS[] = {
    {"cksum", keyword_kind::accepted, 0, KEY_CKSUM},
    {"content", keyword_kind::content, 0, 0},
    {"contents", keyword_kind::content, 0, 0},
    {"device", keyword_kind::device, SEEN_DEVICE, KEY_DEVICE},
    {"flags", keyword_kind::flags, SEEN_FLAGS, KEY_FLAGS},
    {"gid", keyword_kind::gid, SEEN_GID, KEY_GID},
    {"gname", keyword_kind::gname, SEEN_GNAME, KEY_GNAME},
    {"ignore", keyword_kind::ignore, 0, 0},
    {"link", keyword_kind::link, 0, KEY_LINK},
    {"md5", keyword_kind::accepted, 0, KEY_MD5},
    {"md5digest", keyword_kind::accepted, 0, KEY_MD5},
    {"mode", keyword_kind::mode, SEEN_MODE, KEY_MODE},
    {"nlink", keyword_kind::nlink, SEEN_NLINK, KEY_NLINK},
    {"optional", keyword_kind::optional, SEEN_OPTIONAL, 0},
    {"ripemd160digest", keyword_kind::accepted, 0, KEY_RMD160},
    {"rmd160", keyword_kind::accepted, 0, KEY_RMD160},
    {"rmd160digest", keyword_kind::accepted, 0, KEY_RMD160},
    {"sha1", keyword_kind::accepted, 0, KEY_SHA1},
    {"sha1digest", keyword_kind::accepted, 0, KEY_SHA1},
    {"sha256", keyword_kind::accepted, 0, KEY_SHA256},
    {"sha256digest", keyword_kind::accepted, 0, KEY_SHA256},
    {"sha384", keyword_kind::accepted, 0, KEY_SHA384},
    {"sha384digest", keyword_kind::accepted, 0, KEY_SHA384},
    {"sha512", keyword_kind::accepted, 0, KEY_SHA512},
    {"sha512digest", keyword_kind::accepted, 0, KEY_SHA512},
    {"size", keyword_kind::size, 0, KEY_SIZE},
    {"tags", keyword_kind::accepted, 0, 0},
    {"time", keyword_kind::time, SEEN_TIME, KEY_TIME},
    {"type", keyword_kind::type, SEEN_TYPE, KEY_TYPE},
    {"uid", keyword_kind::uid, SEEN_UID, KEY_UID},
    {"uname", keyword_kind::uname, SEEN_UNAME, KEY_UNAME},
};

// The row of a keyword, or none.
const keyword_info *find_keyword(std::string_view name);

// The key of a word `key=value` (the whole word when it has no '=').
constexpr std::string_view key_of(std::string_view word)
{
    return word.substr(0, word.find('='));
}

// The words of the `type` keyword.
struct type_word {
    std::string_view name;
    mode_t type;
};
inline constexpr type_word TYPES[] = {
    {"block", RAVLO_IFBLK}, {"char", RAVLO_IFCHR}, {"dir", RAVLO_IFDIR},    {"fifo", RAVLO_IFIFO},
    {"file", RAVLO_IFREG},  {"link", RAVLO_IFLNK}, {"socket", RAVLO_IFSOCK},
};

// The file type a `type` value names, 0 for none.
mode_t type_from_word(std::string_view word);
// The word of a file type; "file" for anything not named above.
std::string_view word_from_type(mode_t type);

// The digests, in the order the writer puts them on a line.
struct digest_info {
    uint32_t key;
    std::string_view keyword;   // written as keyword=hex
    const char *algorithm;      // the crypto library's name
};
inline constexpr digest_info DIGESTS[] = {
    {KEY_MD5, "md5digest", "MD5"},          {KEY_RMD160, "rmd160digest", "RIPEMD160"},
    {KEY_SHA1, "sha1digest", "SHA1"},       {KEY_SHA256, "sha256digest", "SHA256"},
    {KEY_SHA384, "sha384digest", "SHA384"}, {KEY_SHA512, "sha512digest", "SHA512"},
};

// ---- The escape codec -----------------------------------------------------------

// Appends `text` as the writer writes names and values: letters, digits and
// the punctuation that means nothing to an mtree file stay as they are;
// every other byte (controls, blank, '#', '=', backslash, DEL and all bytes
// from 0x80) becomes a backslash and three octal digits.
void quote(std::string &out, std::string_view text);

// Decodes the escapes of a name or value: a backslash and three octal digits
// (the first 0 to 3) is that byte; "\0" not followed by an octal digit, like
// a decoded NUL, ends the text; \a \b \f \n \r \s \t \v and \E are control
// characters and blank; the forms other writers use are taken too: "\\" is
// a backslash, \M-c and \M^c set the top bit of c and of control-c, \^c is
// control-c (\^? is DEL), and a backslash before any other punctuation mark
// is dropped ("\#" is '#'). Any other backslash stays in the text.
std::string decode(std::string_view text);

} // namespace ravlo_mtree

#endif
