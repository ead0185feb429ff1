// The card terminal's request record: 600 printable characters in 41 fixed-width fields,
// the same layout the terminal answers in.
#include <cstdio>
#include <cstring>

#include "velto/epay.h"

namespace {

// Field widths in record order; they add up to the record length.
constexpr int kFieldWidth[41] = {2,  2,  6,  19, 4,  12, 6,  6,  9,   12, 4,  8, 12, 12,
                                 18, 2,  3,  1,  6,  50, 15, 6,  2,   16, 40, 1, 19, 10,
                                 10, 10, 10, 10, 16, 10, 20, 10, 150, 2,  20, 1, 28};

constexpr int field_offset(int field) {  // field numbers count from 1
    int off = 0;
    for (int i = 0; i < field - 1; ++i) off += kFieldWidth[i];
    return off;
}

constexpr int kRecordLen = field_offset(42);
static_assert(kRecordLen == 600, "the record is 600 characters");

constexpr int kTypeOffset = field_offset(1);          // two-digit transaction type
constexpr int kSelectorOffset = field_offset(2);      // settlement selector
constexpr int kAmountOffset = field_offset(6);        // ten digits of NT$, then "00"
constexpr int kTextOffset = field_offset(37);         // free text
constexpr int kTextWidth = kFieldWidth[36];           // 150
constexpr int kRequestMarkOffset = field_offset(40);  // "1" in every request
static_assert(kAmountOffset == 33 && kTextOffset == 399 && kRequestMarkOffset == 571,
              "field offsets of the record layout");

constexpr int kWorkArea = 4096;

bool two_digits(int v) {
    return v >= 0 && v <= 99;
}

// The blank template: every field blanks, the request mark set, the type code filled.
void start_record(char *work, int type) {
    std::memset(work, 0, kWorkArea);
    std::memset(work, ' ', kRecordLen);
    work[kRequestMarkOffset] = '1';
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02d", type);
    std::memcpy(work + kTypeOffset, digits, 2);
}

void put_amount(char *work, int amount) {
    char digits[13];  // "%010d00": ten digits and two implied decimals
    std::snprintf(digits, sizeof digits, "%010d00", amount);
    std::memcpy(work + kAmountOffset, digits, 12);
}

int finish_record(const char *work, char *out) {
    std::memcpy(out, work, kRecordLen);
    out[kRecordLen] = '\0';
    return kRecordLen;
}

int refuse(char *out) {
    if (out != nullptr) out[0] = '\0';
    return -1;
}

}  // namespace

int get_epay_command(int type, int amount, char *out) {
    if (out == nullptr || !two_digits(type) || amount < 0) return refuse(out);
    char work[kWorkArea];
    start_record(work, type);
    put_amount(work, amount);
    return finish_record(work, out);
}

int get_epay_command2(int type, char *text, int amount, char *out) {
    if (out == nullptr || !two_digits(type) || amount < 0) return refuse(out);
    char work[kWorkArea];
    start_record(work, type);
    put_amount(work, amount);
    if (text != nullptr) {  // left-aligned, blank-padded, cut at the field's width
        std::size_t n = strnlen(text, kTextWidth);
        std::memcpy(work + kTextOffset, text, n);
    }
    return finish_record(work, out);
}

int get_settle_command(int type, int selector, char *out) {
    if (out == nullptr || !two_digits(type) || !two_digits(selector)) return refuse(out);
    char work[kWorkArea];
    start_record(work, type);
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02d", selector);
    std::memcpy(work + kSelectorOffset, digits, 2);
    return finish_record(work, out);
}

int get_reboot_command(int type, char *out) {
    if (out == nullptr || !two_digits(type)) return refuse(out);
    char work[kWorkArea];
    start_record(work, type);
    return finish_record(work, out);
}
