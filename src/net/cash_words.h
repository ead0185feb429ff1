// The cash channel's words, each named once: the commands the kiosk application's side
// sends the cash machine (and the cash machine forwards to its change peer) and every
// answer to them. The client (apm_client.cpp), the service (apm_service.cpp), the channel
// check (apm_check.cpp) and the tags (apm_auth.cpp) take them from here; lengths come
// from sizeof, never counted by hand. (The simulator keeps its own copy of the words, as
// a model of the other side must.) Internal to the library.
//
// A datagram's text is a word, then each of its numbers after a ":", then the end mark
// "$" ("return_change:85$", "return_change_ok:1:2:0:3:0$"); an amount answered to a
// paid-dollar request is the number alone ("100$"). With the key a tag follows the "$"
// (apm_auth.h); the datagram ends with the text's NUL.
#ifndef VELTO_SRC_NET_CASH_WORDS_H
#define VELTO_SRC_NET_CASH_WORDS_H

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace velto {

constexpr char kEndMark = '$';     // ends a word and its numbers
constexpr char kNumberMark = ':';  // before each number

// Commands (kiosk side to cash machine, and the cash machine's change forward).
constexpr char kEnablePayment[] = "enable_payment";
constexpr char kDisablePayment[] = "disable_payment";
constexpr char kPaidDollar[] = "paid_dollar";
constexpr char kReturnChange[] = "return_change";           // :<amount>
constexpr char kReturnHttpChange[] = "return_http_change";  // :<order id>:<amount>
constexpr char kStatus[] = "status";                        // moves nothing
constexpr char kSession[] = "session";                      // with the key: the handshake

// Answers.
constexpr char kEnablePaymentOk[] = "enable_payment_ok";
constexpr char kEnablePaymentErr[] = "enable_payment_err";
constexpr char kDisablePaymentOk[] = "disable_payment_ok";
constexpr char kDisablePaymentErr[] = "disable_payment_err";
// The last answer of a paid-dollar request: no (more) money. Amounts before it are
// "<NT$>" each.
constexpr char kPaidNothing[] = "0";
constexpr char kReturnChangeOk[] = "return_change_ok";  // :<n50>:<n10>:<n5>:<n1>:<extra>
constexpr char kReturnChangeErr[] = "return_change_err";
constexpr char kReturnChangeUnknown[] = "return_change_unknown";
constexpr char kStatusOk[] = "status_ok";
// A cash machine holding the key answers an untagged status request with this, untagged.
constexpr char kStatusKey[] = "status_key";
constexpr char kSessionOk[] = "session_ok";
constexpr char kSessionUnknown[] = "session_unknown";

// The length of a word, from its array.
template <std::size_t N>
constexpr std::size_t word_len(const char (&)[N]) {
    return N - 1;
}

// Whether text starts with word ("return_change_ok:1:2:0:3:0" starts with
// kReturnChangeOk).
template <std::size_t N>
bool starts_with_word(const char *text, const char (&word)[N]) {
    return std::strncmp(text, word, N - 1) == 0;
}

// Whether text is word followed by the character `then` (kNumberMark for a command with
// numbers, kEndMark for a whole text).
template <std::size_t N>
bool word_then(const char *text, const char (&word)[N], char then) {
    return starts_with_word(text, word) && text[N - 1] == then;
}

// "<word>:<n>...:<n>$" (without a tag) into out, cut to size characters with its NUL.
// The length of the whole text, as snprintf counts it.
inline int cash_text(char *out, std::size_t size, const char *word,
                     std::initializer_list<int> numbers = {}) {
    // The word and at most five numbers of 11 characters with their marks, and the end mark.
    char text[128];
    std::size_t len = 0;
    auto put = [&text, &len](const char *piece) {
        while (*piece != '\0' && len + 2 < sizeof text) text[len++] = *piece++;
    };
    put(word);
    for (int n : numbers) {
        char number[16];  // the mark and at most 11 characters
        std::snprintf(number, sizeof number, "%c%d", kNumberMark, n);
        put(number);
    }
    text[len++] = kEndMark;
    text[len] = '\0';
    if (size > 0) {
        const std::size_t n = len < size ? len : size - 1;
        std::memcpy(out, text, n);
        out[n] = '\0';
    }
    return static_cast<int>(len);
}

// "<amount>$": an amount answered to a paid-dollar request.
inline int amount_text(char *out, std::size_t size, int amount) {
    return std::snprintf(out, size, "%d%c", amount, kEndMark);
}

}  // namespace velto

#endif
