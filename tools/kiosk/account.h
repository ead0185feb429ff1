// The simulated kiosk's running account: one line per event, from any of its processes,
// written whole to the terminal so that lines of different processes never mix.
#ifndef VELTO_KIOSK_ACCOUNT_H
#define VELTO_KIOSK_ACCOUNT_H

#include <string>

namespace kiosk {

// Where account lines go (a descriptor on the user's terminal) and the moment the run
// started (milliseconds of the wall clock), shared with the role processes.
void account_setup(int fd, long long t0_ms);
int account_fd();
long long account_t0();
long long now_ms();

// "  12.3 s  <who>  <text>"
void say(const char *who, const std::string &text);
// A line without the time column (headings and the closing summary).
void say_plain(const std::string &text);

}  // namespace kiosk

#endif
