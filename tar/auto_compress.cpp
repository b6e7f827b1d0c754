// The suffix table of -a / --auto-compress.
#include "auto_compress.h"

#include "ravtape.h"

namespace {

struct compression_suffix {
    std::string_view suffix;
    char compression;
    bool names_tar = false;
};

// The short forms (.tgz and the like) name a tar archive and its
// compression at once.
constexpr compression_suffix compression_suffixes[] = {
    {".gz", 'z'},
    {".tgz", 'z', true},
    {".taz", 'z', true},
    {".bz2", 'j'},
    {".tbz", 'j', true},
    {".tbz2", 'j', true},
    {".tz2", 'j', true},
    {".xz", 'J'},
    {".txz", 'J', true},
    {".lzma", RAVTAPE_COMPRESSION_LZMA},
    {".tlz", RAVTAPE_COMPRESSION_LZMA, true},
    {".Z", 'Z'},
    {".taZ", 'Z', true},
    {".zst", RAVTAPE_COMPRESSION_ZSTD},
    {".tzst", RAVTAPE_COMPRESSION_ZSTD, true},
    {".lz4", RAVTAPE_COMPRESSION_LZ4},
};

struct format_suffix {
    std::string_view suffix;
    const char *format;
};

// ".a" is the archive of ar. The BSD dialect, which binutils reads too, is
// the one that takes member names of any length from a walk: the GNU
// dialect needs its name table before the first member.
constexpr format_suffix format_suffixes[] = {
    {".zip", "zip"},
    {".cpio", "cpio"},
    {".shar", "shar"},
    {".a", "ar"},
};

// A suffix is more than the whole name: ".gz" alone is a hidden file.
bool has_suffix(std::string_view name, std::string_view suffix)
{
    return name.size() > suffix.size() && name.ends_with(suffix) &&
           name[name.size() - suffix.size() - 1] != '/';
}

} // namespace

suffix_choice choose_by_suffix(std::string_view name)
{
    suffix_choice choice{0, nullptr};
    for (const auto &c : compression_suffixes) {
        if (has_suffix(name, c.suffix)) {
            choice.compression = c.compression;
            if (c.names_tar)
                return choice;
            name.remove_suffix(c.suffix.size());
            break;
        }
    }
    for (const auto &f : format_suffixes)
        if (has_suffix(name, f.suffix))
            choice.format = f.format;
    return choice;
}
