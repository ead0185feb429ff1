// The host's own address, as the kiosk quotes it in its counter reports.
#include <cstdio>

#include "velto/base.h"

int get_myip(char *out) {
    FILE *p = popen("hostname -I", "re");  // "e": not inherited by other started programs
    if (p == nullptr) return -1;
    char word[256];
    if (std::fscanf(p, "%255s", word) == 1) std::snprintf(out, sizeof word, "%s", word);
    return pclose(p);
}
