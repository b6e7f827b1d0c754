// ravtape: the tar-style archiver (placeholder main until the command line lands).
#include <cstdio>
#include "libravlo/ravlo.h"

int main()
{
    std::printf("ravtape %s\n", ravlo_version_string());
    return 0;
}
