// The card terminal's record layout: 600 printable characters in 41 fixed-width fields,
// the same layout for the kiosk's requests and the terminal's responses. The request
// builders (epay_record.cpp) write by it and the card entries read the responses by it
// (through the link's response accessors, epay_internal.h). Internal to the library.
#ifndef VELTO_SRC_EPAY_EPAY_RECORD_H
#define VELTO_SRC_EPAY_EPAY_RECORD_H

namespace velto {

// Field widths in record order; they add up to the record length.
constexpr int kRecordFields = 41;
constexpr int kFieldWidth[kRecordFields] = {2,  2,  6,  19, 4,  12, 6,  6,  9,   12, 4,  8, 12, 12,
                                            18, 2,  3,  1,  6,  50, 15, 6,  2,   16, 40, 1, 19, 10,
                                            10, 10, 10, 10, 16, 10, 20, 10, 150, 2,  20, 1, 28};

// Where field number `field` (counted from 1) starts.
constexpr int field_offset(int field) {
    int off = 0;
    for (int i = 0; i < field - 1; ++i) off += kFieldWidth[i];
    return off;
}
// How wide field number `field` is.
constexpr int field_width(int field) {
    return kFieldWidth[field - 1];
}

constexpr int kRecordLen = field_offset(kRecordFields + 1);
static_assert(kRecordLen == 600, "the record is 600 characters");

// The fields the kiosk writes or reads, by number.
constexpr int kTypeField = 1;          // two-digit transaction type
constexpr int kSelectorField = 2;      // settlement selector
constexpr int kAmountField = 6;        // ten digits of NT$, then "00"
constexpr int kResultField = 11;       // the terminal's result code, "0000" approved
constexpr int kTextField = 37;         // free text
constexpr int kRequestMarkField = 40;  // "1" in every request
static_assert(field_offset(kAmountField) == 33 && field_offset(kResultField) == 78 &&
                  field_offset(kTextField) == 399 && field_offset(kRequestMarkField) == 571,
              "field offsets of the record layout");

}  // namespace velto

#endif
