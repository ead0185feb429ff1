// Text conversion entries for the host's own printed text: UTF-8 to Big5 (the printer's
// character set) and back. Plain C symbols; any thread, no shared state.
#ifndef VELTO_API_TEXT_H
#define VELTO_API_TEXT_H

#include <stddef.h>

#include "export.h"

VELTO_EXTERN_C_BEGIN

// Converts the whole zero-terminated UTF-8 text in into Big5 in out, which holds size
// bytes. Returns the size the converted text needs, its terminating zero included: when
// that is at most size, out holds the whole text; when it is larger, out holds an empty
// string (nothing of the text, so no half line is ever printed) and the host can call
// again with a buffer of the returned size. out may be NULL with size 0 to ask for the
// size alone. Returns 0, with out an empty string, when in is NULL, is not valid UTF-8 or
// holds a character that Big5 does not have. Prints nothing.
VELTO_EXPORT size_t ruva_u2b_n(const char *in, char *out, size_t size);
// The same from Big5 into UTF-8. Returns the size needed, or 0 for a NULL or invalid text.
VELTO_EXPORT size_t ruva_b2u_n(const char *in, char *out, size_t size);

// The converters with u2b's and b2u's fixed capacities, for hosts that size their
// buffers by them; prefer ruva_u2b_n and ruva_b2u_n for new code.
//
// ruva_u2b: out must hold (strlen(in) / 3) * 2 + 1 bytes, which is enough for Chinese text
// only: ASCII and mixed text is cut to about two thirds ("abc" becomes "ab", "Parking fee
// (night)" becomes "Parking fee "). The text is cut at a whole character and always
// zero-terminated; an invalid sequence ends it there. Prints a progress note on standard
// output. Returns nothing.
VELTO_EXPORT void ruva_u2b(const char *in, char *out);
// ruva_b2u: out must hold (strlen(in) / 2) * 3 + 1 bytes; a text with exactly one
// single-byte character is cut before the last character that does not fit ("a" becomes
// ""). Otherwise as ruva_u2b. Returns nothing.
VELTO_EXPORT void ruva_b2u(const char *in, char *out);

VELTO_EXTERN_C_END

#endif
