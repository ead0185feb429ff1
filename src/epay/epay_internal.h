// The card terminal link's pieces that the card entries use beyond the exported ones.
// Internal to the library.
#ifndef VELTO_SRC_EPAY_EPAY_INTERNAL_H
#define VELTO_SRC_EPAY_EPAY_INTERNAL_H

#include <sys/time.h>

namespace velto {

// getRsp with a budget of any length, not only whole seconds: a payment that has already
// spent part of its wait on an answer that was not its own keeps waiting for the rest of
// the same budget. Results as getRsp.
int get_rsp_within(timeval budget);

}  // namespace velto

#endif
