// The timed QR code read for the host (main role). Plain C symbol.
#ifndef VELTO_API_QRCODE_H
#define VELTO_API_QRCODE_H

#include "export.h"

VELTO_EXTERN_C_BEGIN

// Reads one QR code: switches illumination, aimer and scanning on, waits for the
// scanner's first non-empty read for up to `timeout` whole seconds of the monotonic
// clock (a step of the wall clock does not change the wait), and switches the scanner
// off again. On success copies the code up to its first CR or LF into out (at least
// 256 bytes; at most 255 characters and a NUL). Returns 0 then; -1 when nothing arrived
// in time (at once for a timeout of 0 or less, after the switch-on commands) or when
// out is null; VELTO_NOT_READY at once, nothing sent, when start-up left the scanner not
// ready (or disabled with its line closed, or in the cash machine role). Blocks about 1 s plus the
// wait; main role; one read at a time.
VELTO_EXPORT int ruva_read_qrcode(int timeout, char *out);

VELTO_EXTERN_C_END

#endif
