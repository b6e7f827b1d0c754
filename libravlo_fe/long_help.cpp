// The text of --help, under whatever name the program was started as.
#include <cstdio>
#include <cstring>

#include "libravlo_fe/ravfe.h"

void ravfe_print_long_help(const char *program, const char *text)
{
    const char *p = ravfe_progname;
    std::fflush(stderr);
    // A program started under another name says which one it really is.
    if (std::strcmp(p, program) != 0)
        std::printf("%s(%s): manipulate archive files\n", p, program);
    else
        std::printf("%s: manipulate archive files\n", p);
    for (const char *c = text; *c != '\0'; ++c) {
        if (c[0] == '%' && c[1] == 'p') {
            std::fputs(p, stdout);
            ++c;
        } else {
            std::putchar(*c);
        }
    }
}
