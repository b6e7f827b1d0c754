// ravcopy: the cpio-style archiver (placeholder main until the command line lands).
#include <cstdio>
#include "libravlo/ravlo.h"

int main()
{
    std::printf("ravcopy %s\n", ravlo_version_string());
    return 0;
}
