// The simulator's cash channel tags (CashChannelKey): every tag it makes carries the mac
// the openssl command line computes over the same message, its checks take tags made with
// the current or the rollover key, and refuse everything that is not exactly the
// channel's form.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "test_support.h"
#include "velto_sim/cash_channel_key.h"

namespace {

using velto_sim::CashChannelKey;

// The current key, 64 hex digits: KeysAndIds shows that 63 or 65 digits, or a non-hex digit, make
// a key that is not valid. kRollover and kOtherKey have the same length but different digits, so a
// tag made with one of the three fails the mac check of the others.
constexpr char kKey[] = "00112233445566778899aabbccddeeff0123456789abcdef0fedcba987654321";
constexpr char kRollover[] = "ffeeddccbbaa99887766554433221100fedcba98765432100123456789abcdef";
constexpr char kOtherKey[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";
// Nonce and session ids are 16 lower-case hex digits, the only width and case the checks take: the
// upper-case and 15-digit versions in RefusesAnythingButTheExactForm are refused.
constexpr char kNonce[] = "0123456789abcdef";
constexpr char kSession[] = "fedcba9876543210";

// The first 16 bytes of HMAC-SHA256(key, message) in hex, as the openssl tool computes it.
std::string openssl_mac(const std::string &key_hex, const std::string &message) {
    // mkstemp replaces the XXXXXX with a unique suffix and creates the file. The message goes to
    // openssl through this file, not the command line, so its newlines and other bytes reach the
    // digest unchanged.
    char path[] = "/tmp/velto_k2_mac_XXXXXX";
    const int fd = mkstemp(path);
    // On failure the result is empty, which never equals a 32-digit mac, so a comparison against
    // it fails instead of passing.
    if (fd < 0) return "";
    const bool written =
        write(fd, message.data(), message.size()) == static_cast<ssize_t>(message.size());
    close(fd);
    // With -r, openssl's output starts with the hex digest, followed by the file name. If the
    // write was short, openssl is not run at all.
    const std::string out =
        written ? velto_test::shell_output(
                      "openssl dgst -sha256 -mac HMAC -macopt hexkey:" + key_hex + " -r " + path)
                : std::string();
    // The temporary file is removed whether or not openssl ran.
    std::remove(path);
    // The first 32 hex digits are the first 16 bytes of the 32-byte HMAC-SHA256 digest. If the
    // output is shorter, substr returns what there is.
    return out.substr(0, 32);
}

// A tagged datagram put together by hand: the text, the tag's fields after "k2;", and the
// mac the openssl tool computes over message with key_hex.
std::string by_hand(const std::string &text_and_fields, const std::string &message,
                    const std::string &key_hex = kKey) {
    // The message is passed apart from the text so it can mirror malformed fields. The mac is then
    // right for those fields, and a refusal can only come from the check of the form, not from the
    // mac.
    return text_and_fields + ";" + openssl_mac(key_hex, message);
}

// The mac'd message starts with H, R or A, one letter per kind. That is why a tag of one kind
// never checks as another kind, even with the same key.
enum class Kind { kHandshake, kRequest, kAnswer };

// The binding is used only for answers. The return after the switch covers an enum value outside
// the three kinds.
bool check(const CashChannelKey &key, Kind kind, const std::string &datagram,
           const std::string &binding, CashChannelKey::Tagged *t) {
    switch (kind) {
        case Kind::kHandshake:
            return key.check_handshake(datagram, t);
        case Kind::kRequest:
            return key.check_request(datagram, t);
        case Kind::kAnswer:
            return key.check_answer(datagram, binding, t);
    }
    return false;
}

// Each tag the key makes: its exact bytes before the mac, the message the mac covers, and
// what the matching check reads back from it.
struct Made {
    const char *name;
    Kind kind;
    std::string datagram;  // made with kKey
    // The datagram up to, but not including, the ';' before the mac.
    std::string before_mac;
    // The newline-joined fields the mac covers, with the kind letter first. For answers a last
    // line holds the binding, and it stays present but empty when there is no binding.
    std::string message;
    // The nonce an answer must be checked against; it is empty for handshakes and requests.
    std::string binding;
    // The fields the matching check must fill in. The rollover flag is compared apart from these,
    // in expect_tagged.
    CashChannelKey::Tagged want;
};

// Numbers are written as 8 lower-case hex digits. For example, request("return_change:35",
// kSession, 0xfedc0123, 7) gives the fields fedc0123 and 00000007. answer(text, session, 3, 0x1b,
// 5, nonce) joins the counter and a two-digit index as 00000003.1b, then writes the seq as
// 00000005.
std::vector<Made> made_with(const CashChannelKey &key) {
    auto tagged = [](const char *text, const char *session, const char *prev, std::uint32_t counter,
                     std::uint32_t ack, unsigned index, std::uint32_t seq) {
        CashChannelKey::Tagged t;
        t.text = text;
        t.session = session;
        t.prev_session = prev;
        t.counter = counter;
        t.ack = ack;
        t.index = index;
        t.seq = seq;
        return t;
    };
    // A first handshake names no previous session: that field is 16 zeros, and the check reports
    // it as such.
    const std::string zeros(16, '0');
    return {
        {"first handshake", Kind::kHandshake, key.handshake(kNonce),
         "session$k2;0123456789abcdef;0000000000000000;00000000",
         "Hsession\n0123456789abcdef\n0000000000000000\n00000000", "",
         tagged("session", kNonce, zeros.c_str(), 0, 0, 0, 0)},
        {"handshake naming the previous process's session", Kind::kHandshake,
         key.handshake(kNonce, "1111222233334444", 0x2a),
         "session$k2;0123456789abcdef;1111222233334444;0000002a",
         "Hsession\n0123456789abcdef\n1111222233334444\n0000002a", "",
         tagged("session", kNonce, "1111222233334444", 0, 0x2a, 0, 0)},
        {"first request", Kind::kRequest, key.request("paid_dollar", kSession, 1, 0),
         "paid_dollar$k2;fedcba9876543210;00000001;00000000",
         "Rpaid_dollar\nfedcba9876543210\n00000001\n00000000", "",
         tagged("paid_dollar", kSession, "", 1, 0, 0, 0)},
        {"change request, large counter and ack", Kind::kRequest,
         key.request("return_change:35", kSession, 0xfedc0123u, 7),
         "return_change:35$k2;fedcba9876543210;fedc0123;00000007",
         "Rreturn_change:35\nfedcba9876543210\nfedc0123\n00000007", "",
         tagged("return_change:35", kSession, "", 0xfedc0123u, 7, 0, 0)},
        {"session_ok bound to the nonce", Kind::kAnswer,
         key.answer("session_ok", kSession, 0, 0, 0, kNonce),
         "session_ok$k2;fedcba9876543210;00000000.00;00000000",
         "Asession_ok\nfedcba9876543210\n00000000.00\n00000000\n0123456789abcdef", kNonce,
         tagged("session_ok", kSession, "", 0, 0, 0, 0)},
        {"second answer, an amount", Kind::kAnswer, key.answer("100", kSession, 3, 0x1b, 5, kNonce),
         "100$k2;fedcba9876543210;00000003.1b;00000005",
         "A100\nfedcba9876543210\n00000003.1b\n00000005\n0123456789abcdef", kNonce,
         tagged("100", kSession, "", 3, 0, 0x1b, 5)},
        {"session_unknown, no binding", Kind::kAnswer,
         key.answer("session_unknown", kSession, 9, 0, 0, ""),
         "session_unknown$k2;fedcba9876543210;00000009.00;00000000",
         "Asession_unknown\nfedcba9876543210\n00000009.00\n00000000\n", "",
         tagged("session_unknown", kSession, "", 9, 0, 0, 0)},
    };
}

// rollover tells whether the mac matched the key's rollover key instead of its current one. Every
// other field must equal want exactly.
void expect_tagged(const CashChannelKey::Tagged &got, const CashChannelKey::Tagged &want,
                   bool rollover) {
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.session, want.session);
    EXPECT_EQ(got.prev_session, want.prev_session);
    EXPECT_EQ(got.counter, want.counter);
    EXPECT_EQ(got.ack, want.ack);
    EXPECT_EQ(got.index, want.index);
    EXPECT_EQ(got.seq, want.seq);
    EXPECT_EQ(got.rollover, rollover);
}

TEST(CashChannelKey, TagsCarryTheOpensslMacAndCheckWithEitherKey) {
    // The tags below are made with this key, so it must be valid before any of them mean anything.
    const CashChannelKey key(kKey);
    ASSERT_TRUE(key.valid());
    // Boards in the middle of a rotation: one sends with the rollover key, another takes
    // both; a board that holds neither key takes nothing.
    const CashChannelKey rotated(kRollover, kKey);
    // The second constructor argument is the rollover key. rotating therefore takes kRollover
    // tags, reported as rollover, while rotated takes kKey tags as rollover.
    const CashChannelKey rotating(kKey, kRollover);
    const CashChannelKey stranger(kOtherKey);
    for (const Made &m : made_with(key)) {
        SCOPED_TRACE(m.name);
        // This pins the exact bytes of each tag: the text and fields, ';', then openssl's mac with
        // kKey over the message.
        EXPECT_EQ(m.datagram, m.before_mac + ";" + openssl_mac(kKey, m.message));
        EXPECT_EQ(key.mac(m.message), openssl_mac(kKey, m.message));

        CashChannelKey::Tagged t;
        // A single NUL after the mac is accepted. The refusal cases show that two NULs, or a NUL
        // inside the datagram, are not.
        ASSERT_TRUE(check(key, m.kind, m.datagram + std::string(1, '\0'), m.binding, &t));
        expect_tagged(t, m.want, false);
        ASSERT_TRUE(check(rotated, m.kind, m.datagram, m.binding, &t));
        expect_tagged(t, m.want, true);
        EXPECT_FALSE(check(stranger, m.kind, m.datagram, m.binding, &t));
        // Made with the rollover key: the mac is openssl's with that key.
        const std::string other = m.before_mac + ";" + openssl_mac(kRollover, m.message);
        ASSERT_TRUE(check(rotating, m.kind, other, m.binding, &t));
        expect_tagged(t, m.want, true);
        // key has no rollover key, so a tag made with kRollover fails its check.
        EXPECT_FALSE(check(key, m.kind, other, m.binding, &t));
        // Each check takes its own shape only.
        for (Kind k : {Kind::kHandshake, Kind::kRequest, Kind::kAnswer})
            if (k != m.kind) {
                EXPECT_FALSE(check(key, k, m.datagram, m.binding, &t));
            }
    }
    // The 53 bytes before the mac are the same whatever the key. Byte 53 is the ';', so the mac
    // starts at 54.
    EXPECT_EQ(rotated.handshake(kNonce).substr(0, 53),
              "session$k2;0123456789abcdef;0000000000000000;00000000")
        << "made with the current key, not the rollover key";
    // rotated makes its tags with its current key, kRollover, never with its rollover key kKey.
    EXPECT_EQ(rotated.handshake(kNonce).substr(54),
              openssl_mac(kRollover, "Hsession\n0123456789abcdef\n0000000000000000\n00000000"));
}

TEST(CashChannelKey, RefusesAnythingButTheExactForm) {
    const CashChannelKey key(kKey);
    const std::string good_request = key.request("paid_dollar", kSession, 1, 0);
    const std::string good_answer = key.answer("100", kSession, 3, 1, 5, kNonce);
    const std::string good_handshake = key.handshake(kNonce);
    // This copy of the request has its mac's hex letters raised to upper case: same mac value,
    // different bytes.
    const std::string mac_upper = [&] {
        std::string d = good_request;
        for (std::size_t i = d.size() - 32; i < d.size(); ++i)
            if (d[i] >= 'a' && d[i] <= 'f') d[i] = static_cast<char>(d[i] - 'a' + 'A');
        return d;
    }();
    // A mac made only of digits would leave mac_upper equal to the good request, and that case
    // would test nothing.
    ASSERT_NE(mac_upper, good_request) << "the mac has no letter to raise; pick another key";
    struct Case {
        const char *name;
        Kind kind;
        std::string datagram;
        std::string binding;
    };
    // Three groups: a wrong mac or binding, a right mac over fields that break the form, and extra
    // or missing bytes around the mac.
    const std::vector<Case> cases = {
        // Altered, or made with another key.
        {"request, altered text", Kind::kRequest,
         "paid_dollaR" + good_request.substr(std::string("paid_dollar").size()), ""},
        {"request, altered counter", Kind::kRequest,
         "paid_dollar$k2;fedcba9876543210;00000002;00000000;" +
             good_request.substr(good_request.size() - 32),
         ""},
        {"request, another key", Kind::kRequest,
         CashChannelKey(kOtherKey).request("paid_dollar", kSession, 1, 0), ""},
        {"handshake, another key", Kind::kHandshake, CashChannelKey(kOtherKey).handshake(kNonce),
         ""},
        {"answer, another nonce", Kind::kAnswer, good_answer, "0123456789abcdee"},
        {"answer bound to a nonce, checked without", Kind::kAnswer, good_answer, ""},
        // The right mac over fields that are not the channel's form.
        {"request, upper-case session", Kind::kRequest,
         by_hand("paid_dollar$k2;FEDCBA9876543210;00000001;00000000",
                 "Rpaid_dollar\nFEDCBA9876543210\n00000001\n00000000"),
         ""},
        {"request, upper-case mac", Kind::kRequest, mac_upper, ""},
        {"handshake, upper-case nonce", Kind::kHandshake,
         by_hand("session$k2;0123456789ABCDEF;0000000000000000;00000000",
                 "Hsession\n0123456789ABCDEF\n0000000000000000\n00000000"),
         ""},
        {"request, short counter", Kind::kRequest,
         by_hand("paid_dollar$k2;fedcba9876543210;0000001;00000000",
                 "Rpaid_dollar\nfedcba9876543210\n0000001\n00000000"),
         ""},
        {"request, short session", Kind::kRequest,
         by_hand("paid_dollar$k2;fedcba987654321;00000001;00000000",
                 "Rpaid_dollar\nfedcba987654321\n00000001\n00000000"),
         ""},
        {"request, counter 0", Kind::kRequest,
         by_hand("paid_dollar$k2;fedcba9876543210;00000000;00000000",
                 "Rpaid_dollar\nfedcba9876543210\n00000000\n00000000"),
         ""},
        {"answer, one-digit index", Kind::kAnswer,
         by_hand("100$k2;fedcba9876543210;00000003.1;00000005",
                 "A100\nfedcba9876543210\n00000003.1\n00000005\n" + std::string(kNonce)),
         kNonce},
        {"answer, short seq", Kind::kAnswer,
         by_hand("100$k2;fedcba9876543210;00000003.01;0000005",
                 "A100\nfedcba9876543210\n00000003.01\n0000005\n" + std::string(kNonce)),
         kNonce},
        {"handshake, text other than session", Kind::kHandshake,
         by_hand("status$k2;0123456789abcdef;0000000000000000;00000000",
                 "Hstatus\n0123456789abcdef\n0000000000000000\n00000000"),
         ""},
        {"request, previous version word", Kind::kRequest,
         by_hand("paid_dollar$k1;fedcba9876543210;00000001;00000000",
                 "Rpaid_dollar\nfedcba9876543210\n00000001\n00000000"),
         ""},
        {"request, a field too many", Kind::kRequest,
         by_hand("paid_dollar$k2;fedcba9876543210;00000001;00000000;00000000",
                 "Rpaid_dollar\nfedcba9876543210\n00000001\n00000000"),
         ""},
        // Bytes after the mac.
        {"request, trailing byte", Kind::kRequest, good_request + "x", ""},
        {"request, trailing newline", Kind::kRequest, good_request + "\n", ""},
        {"request, two NULs", Kind::kRequest, good_request + std::string(2, '\0'), ""},
        {"answer, trailing semicolon", Kind::kAnswer, good_answer + ";", kNonce},
        {"handshake, NUL inside", Kind::kHandshake,
         good_handshake.substr(0, 10) + std::string(1, '\0') + good_handshake.substr(10), ""},
        {"request, mac cut short", Kind::kRequest, good_request.substr(0, good_request.size() - 1),
         ""},
        {"request, no tag", Kind::kRequest, std::string("paid_dollar$") + std::string(1, '\0'), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CashChannelKey::Tagged t;
        t.text = "untouched";
        // A refused check must leave the Tagged it was given alone. The sentinel text shows that
        // no half-parsed field leaks out.
        EXPECT_FALSE(check(key, c.kind, c.datagram, c.binding, &t));
        EXPECT_EQ(t.text, "untouched");
    }
    // The unaltered ones pass, so each case above fails for its own fault.
    CashChannelKey::Tagged t;
    EXPECT_TRUE(key.check_request(good_request, &t));
    // An answer checks only against the nonce it was bound to, here kNonce.
    EXPECT_TRUE(key.check_answer(good_answer, kNonce, &t));
    EXPECT_TRUE(key.check_handshake(good_handshake, &t));
}

TEST(CashChannelKey, KeysAndIds) {
    struct Case {
        const char *name;
        std::string key, rollover;
        bool valid;
    };
    // The key may have hex digits of either case. A rollover key, when given, must be valid too: a
    // bad one ("1234") makes the whole key not valid.
    const std::vector<Case> cases = {
        {"current key", kKey, "", true},
        {"with a rollover key", kKey, kRollover, true},
        {"upper-case digits in the setting",
         "00112233445566778899AABBCCDDEEFF0123456789ABCDEF0FEDCBA987654321", "", true},
        {"no key", "", "", false},
        {"63 digits", std::string(kKey).substr(1), "", false},
        {"65 digits", std::string(kKey) + "0", "", false},
        {"not hex", "g" + std::string(kKey).substr(1), "", false},
        {"bad rollover key", kKey, "1234", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty rollover string means no rollover key.
        const CashChannelKey key(c.key, c.rollover);
        EXPECT_EQ(key.valid(), c.valid);
        CashChannelKey::Tagged t;
        // A key that is not valid checks nothing true, even its own tags.
        EXPECT_EQ(key.check_request(key.request("status", kSession, 1, 0), &t), c.valid);
    }
    // Each id is 16 lower-case hex digits. Two calls giving different ids makes a fixed id fail
    // the test.
    const std::string a = CashChannelKey::random_id(), b = CashChannelKey::random_id();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
}

}  // namespace
