// The card terminal's record layout: 600 printable characters in 41 fixed-width fields,
// the same layout for the kiosk's requests and the terminal's responses, as the public
// header (velto/api_epay.h) documents it for hosts that read the result files. The request
// builders (epay_record.cpp) write by it and the card entries read the responses by it
// (through the link's response accessors, epay_internal.h). Internal to the library.
#ifndef VELTO_SRC_EPAY_EPAY_RECORD_H
#define VELTO_SRC_EPAY_EPAY_RECORD_H

#include "velto/api_epay.h"

namespace velto {

// Field widths in record order; they add up to the record length.
constexpr int kRecordFields = VELTO_EPAY_FIELD_COUNT;
constexpr int kFieldWidth[kRecordFields] = {VELTO_EPAY_FIELD_WIDTHS};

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
static_assert(kRecordLen == VELTO_EPAY_RECORD_LEN, "the record is 600 characters");

// The fields the kiosk writes or reads, by number.
constexpr int kTypeField = 1;          // two-digit transaction type
constexpr int kSelectorField = 2;      // settlement selector
constexpr int kAmountField = 6;        // ten digits of NT$, then "00"
constexpr int kResultField = 11;       // the terminal's result code, "0000" approved
constexpr int kTextField = 37;         // free text
constexpr int kRequestMarkField = 40;  // "1" in every request
// The named fields of the public header are these fields of the layout.
constexpr bool field_is(int field, int offset, int width) {
    return field_offset(field) == offset && field_width(field) == width;
}
static_assert(field_is(kTypeField, VELTO_EPAY_TYPE_OFFSET, VELTO_EPAY_TYPE_LEN) &&
                  field_is(kSelectorField, VELTO_EPAY_SELECTOR_OFFSET, VELTO_EPAY_SELECTOR_LEN) &&
                  field_is(kAmountField, VELTO_EPAY_AMOUNT_OFFSET, VELTO_EPAY_AMOUNT_LEN) &&
                  field_is(kResultField, VELTO_EPAY_RESULT_OFFSET, VELTO_EPAY_RESULT_LEN) &&
                  field_is(kTextField, VELTO_EPAY_TEXT_OFFSET, VELTO_EPAY_TEXT_LEN) &&
                  field_is(kRequestMarkField, VELTO_EPAY_REQUEST_MARK_OFFSET,
                           VELTO_EPAY_REQUEST_MARK_LEN),
              "the public header's record fields");

}  // namespace velto

#endif
