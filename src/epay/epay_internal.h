// The card terminal link's pieces that the card entries use beyond the exported ones.
// Internal to the library.
#ifndef VELTO_SRC_EPAY_EPAY_INTERNAL_H
#define VELTO_SRC_EPAY_EPAY_INTERNAL_H

namespace velto {

// getRsp with a budget of any length in microseconds, not only whole seconds: a payment
// that has already spent part of its wait on an answer that was not its own keeps waiting
// for the rest of the same deadline. Results as getRsp.
int get_rsp_within(long long budget_us);

// The accepted response (after getRsp returned 1): its data, without the frame's STX,
// ETX and LRC, and its length (0 when none was accepted).
const unsigned char *epay_response();
int epay_response_len();
// Field number `field` of the accepted response (the record layout, epay_record.h): its
// first byte, or null when the response is too short to hold the field.
const unsigned char *epay_response_field(int field);

}  // namespace velto

#endif
