// QR code scanner on its serial line (main role). C++ linkage.
//
// The scanner is switched by six fixed 11-byte command frames: illumination on/off,
// aimer on/off, scanning start/stop. While scanning runs it sends each decoded code as
// plain text ended by CR or LF. The timed read for the host is ruva_read_qrcode
// (velto/api_qrcode.h).
#ifndef VELTO_QRCODE_H
#define VELTO_QRCODE_H

#include "export.h"
#include "base.h"

// Opens port on the QR scanner's device path (configuration slot 12) at 9600 baud 8N1.
// 1 when the line is open, 0 otherwise. Called by ruva_init_api.
VELTO_EXPORT int qrcode_init(MyPort *port);

// The six scanner commands. Each discards pending input, writes its frame and waits for
// any answer: it reads 200 ms after the write and, while nothing came, twice more 200 ms
// apart ("<name>: recv(second)", "<name>: recv(third)" on standard output). 1 when the
// scanner answered (its bytes are printed in hexadecimal), 0 after about 600 ms of
// silence or when port is null. The answer's content is not examined. Blocks the
// caller; one caller at a time per port.
VELTO_EXPORT int qrcode_lighton(MyPort *port);    // illumination on
VELTO_EXPORT int qrcode_lightoff(MyPort *port);   // illumination off
VELTO_EXPORT int qrcode_targeton(MyPort *port);   // aimer on
VELTO_EXPORT int qrcode_targetoff(MyPort *port);  // aimer off
VELTO_EXPORT int qrcode_start(MyPort *port);      // start scanning
VELTO_EXPORT int qrcode_stop(MyPort *port);       // stop scanning

#endif
