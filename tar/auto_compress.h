// -a / --auto-compress: the compression (and, for some names, the format)
// that an archive's name asks for, by its suffix.
#ifndef RAVTAPE_AUTO_COMPRESS_H_INCLUDED
#define RAVTAPE_AUTO_COMPRESS_H_INCLUDED

#include <string_view>

struct suffix_choice {
    char compression;   // a value of ravtape's `compression`; 0: none
    const char *format; // a format name for --format; none: the default
};

// "a.tar.gz" and "a.tgz" ask for gzip, "a.cpio.xz" for cpio and xz, "a.zip"
// for zip; a name with no suffix of the table asks for nothing.
suffix_choice choose_by_suffix(std::string_view archive_name);

#endif
