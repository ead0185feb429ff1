// Text conversion entries: u2b and b2u for C hosts, and the sized converters that convert
// a whole text or nothing.
#include <errno.h>
#include <iconv.h>

#include <cstring>

#include "velto/api_text.h"
#include "velto/print.h"

namespace {

// Converts n bytes of in with cd into out (cap bytes, no terminator) as far as they fit
// and counts the rest through a scratch buffer, so that *produced is the size of the
// whole converted text and *written the part of it in out. False for input that is not
// valid text of the source character set or has no equivalent in the target one.
bool convert_counting(iconv_t cd, const char *in, std::size_t n, char *out, std::size_t cap,
                      std::size_t *produced, std::size_t *written) {
    char *ip = const_cast<char *>(in);  // iconv reads the input only
    std::size_t il = n;
    char *op = out;
    std::size_t ol = cap;
    std::size_t r = iconv(cd, &ip, &il, &op, &ol);
    *written = cap - ol;
    *produced = *written;
    // (size_t)-1 is iconv's failure value; E2BIG alone means the output is full.
    while (r == static_cast<std::size_t>(-1)) {
        if (errno != E2BIG) return false;
        char scratch[256];  // more than any one character takes in either character set
        char *sp = scratch;
        std::size_t sl = sizeof scratch;
        r = iconv(cd, &ip, &il, &sp, &sl);
        *produced += sizeof scratch - sl;
    }
    return true;
}

// The whole text or nothing: see ruva_u2b_n.
std::size_t convert_whole(const char *to, const char *from, const char *in, char *out,
                          std::size_t size) {
    if (out == nullptr) size = 0;  // a query for the size alone
    if (size > 0) out[0] = '\0';
    if (in == nullptr) return 0;
    iconv_t cd = iconv_open(to, from);
    // (iconv_t)-1 is iconv_open's failure value.
    if (cd == reinterpret_cast<iconv_t>(-1)) return 0;  // NOLINT(performance-no-int-to-ptr)
    char none = '\0';  // where a conversion into no room at all points
    char *target = size > 0 ? out : &none;
    const std::size_t cap = size > 0 ? size - 1 : 0;  // room for the terminating zero
    std::size_t produced = 0;
    std::size_t written = 0;
    const bool ok = convert_counting(cd, in, std::strlen(in), target, cap, &produced, &written);
    iconv_close(cd);
    const std::size_t needed = produced + 1;
    if (!ok || needed > size || out == nullptr) {
        // Nothing of a text that failed or did not fit stays behind.
        if (written > 0 && out != nullptr) std::memset(out, 0, written);
        return ok ? needed : 0;
    }
    out[produced] = '\0';
    return needed;
}

}  // namespace

std::size_t ruva_u2b_n(const char *in, char *out, std::size_t size) {
    return convert_whole("big5", "UTF-8", in, out, size);
}

std::size_t ruva_b2u_n(const char *in, char *out, std::size_t size) {
    return convert_whole("UTF-8", "big5", in, out, size);
}

// u2b and b2u only read their input.
void ruva_u2b(const char *in, char *out) {
    u2b(const_cast<char *>(in), out);
}

void ruva_b2u(const char *in, char *out) {
    b2u(const_cast<char *>(in), out);
}
