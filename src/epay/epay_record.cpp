// The card terminal's request records, built by the record layout (epay_record.h).
#include <cstdio>
#include <cstring>

#include "epay/epay_record.h"
#include "velto/epay.h"

namespace {

using velto::field_offset;
using velto::kRecordLen;

// Byte offsets of the fields the builders write, computed at compile time from the layout's
// widths, so a change to the layout moves every write with it.
constexpr int kTypeOffset = field_offset(velto::kTypeField);
constexpr int kSelectorOffset = field_offset(velto::kSelectorField);
constexpr int kAmountOffset = field_offset(velto::kAmountField);
constexpr int kTextOffset = field_offset(velto::kTextField);
constexpr int kTextWidth = velto::field_width(velto::kTextField);  // 150
constexpr int kRequestMarkOffset = field_offset(velto::kRequestMarkField);
// Type code and selector are two digits, the amount twelve ("%010d00").
constexpr int kTwoDigits = 2;
constexpr int kAmountWidth = velto::field_width(velto::kAmountField);
static_assert(velto::field_width(velto::kTypeField) == kTwoDigits &&
                  velto::field_width(velto::kSelectorField) == kTwoDigits && kAmountWidth == 12,
              "field widths of the numbers the kiosk writes");

// The record is built in a buffer larger than the record. Only its first kRecordLen bytes are
// copied out, and start_record zeroes the rest.
constexpr int kWorkArea = 4096;

// Type codes and selectors are printed with "%02d". A value outside 0..99 would need other than
// two characters, so the builders refuse it rather than write a cut code.
bool two_digits(int v) {
    return v >= 0 && v <= 99;
}

// The blank template: every field blanks, the request mark set, the type code filled.
void start_record(char *work, int type) {
    // Every byte of the record becomes a space first, so any field no builder writes reaches the
    // terminal blank.
    std::memset(work, 0, kWorkArea);
    std::memset(work, ' ', kRecordLen);
    work[kRequestMarkOffset] = '1';
    char digits[kTwoDigits + 1];
    // Printed into three bytes and copied as two, so the terminating NUL never enters the record.
    // For example, type 7 becomes "07".
    std::snprintf(digits, sizeof digits, "%02d", type);
    std::memcpy(work + kTypeOffset, digits, kTwoDigits);
}

// For example, an amount of 250 becomes "000000025000": 250 in ten digits, then "00" for the
// implied decimals.
void put_amount(char *work, int amount) {
    char digits[kAmountWidth + 1];  // "%010d00": ten digits and two implied decimals
    std::snprintf(digits, sizeof digits, "%010d00", amount);
    std::memcpy(work + kAmountOffset, digits, kAmountWidth);
}

// out must hold kRecordLen + 1 bytes. The result is the record length, 600.
int finish_record(const char *work, char *out) {
    std::memcpy(out, work, kRecordLen);
    out[kRecordLen] = '\0';
    return kRecordLen;
}

// A refused request leaves out as an empty string (when out is given) and returns -1.
int refuse(char *out) {
    if (out != nullptr) out[0] = '\0';
    return -1;
}

}  // namespace

int get_epay_command(int type, int amount, char *out) {
    // Checked before the work buffer is touched: a null out, a type outside 0..99 and a negative
    // amount are all refused.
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
    // With null text the field stays blank. Copying stops at the text's NUL or at 150 characters,
    // whichever comes first, and the rest of the field keeps its spaces.
    if (text != nullptr) {  // left-aligned, blank-padded, cut at the field's width
        std::size_t n = strnlen(text, kTextWidth);
        std::memcpy(work + kTextOffset, text, n);
    }
    return finish_record(work, out);
}

int get_settle_command(int type, int selector, char *out) {
    // The selector is checked to the same two digits as the type code.
    if (out == nullptr || !two_digits(type) || !two_digits(selector)) return refuse(out);
    char work[kWorkArea];
    start_record(work, type);
    char digits[kTwoDigits + 1];
    std::snprintf(digits, sizeof digits, "%02d", selector);
    std::memcpy(work + kSelectorOffset, digits, kTwoDigits);
    return finish_record(work, out);
}

// A reboot record carries only its type code and the request mark. Every other field stays blank.
int get_reboot_command(int type, char *out) {
    if (out == nullptr || !two_digits(type)) return refuse(out);
    char work[kWorkArea];
    start_record(work, type);
    return finish_record(work, out);
}
