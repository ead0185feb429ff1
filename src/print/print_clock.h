// The calendar the e-invoice module dates with: the invoice period and bar code month of
// the proof copy and the invoice date of the XML file. Internal to the library.
#ifndef VELTO_SRC_PRINT_PRINT_CLOCK_H
#define VELTO_SRC_PRINT_PRINT_CLOCK_H

#include "velto/base.h"

// Test hook for a fixed calendar: an undefined weak reference that no host resolves, so
// the library reads the real clock. A test program that defines this function supplies
// "now" as a compact detail time (15 digits, at most 23 characters) and returns its
// length, or returns 0 to keep the real clock. It is not declared in any public header
// and the library does not define it.
extern "C" __attribute__((weak, visibility("default"))) int velto_test_print_clock(char *out);

namespace velto {

// The current compact detail time (yymmddhhmmssmmm) into out (24 bytes).
inline void print_clock_now(char *out) {
    if (velto_test_print_clock != nullptr && velto_test_print_clock(out) > 0) return;
    get_detail_currenttime_for_bcd(out);
}

}  // namespace velto

#endif
