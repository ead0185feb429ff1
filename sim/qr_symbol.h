// QR symbols encoded with libqrencode, as the emulated printer sizes them and the page
// renderer draws them. Internal to velto_sim.
#ifndef VELTO_SIM_QR_SYMBOL_H
#define VELTO_SIM_QR_SYMBOL_H

#include <qrencode.h>

#include <memory>
#include <string>

namespace velto_sim {

struct QrSymbolFree {
    void operator()(QRcode *q) const { QRcode_free(q); }
};
using QrSymbol = std::unique_ptr<QRcode, QrSymbolFree>;

// The symbol for data at an error correction level ('L', 'M', 'Q' or 'H'; any other is
// taken as L), with the smallest version that holds it; null when the data is empty or
// does not fit any version.
QrSymbol qr_encode(const std::string &data, char ecc);

}  // namespace velto_sim

#endif
