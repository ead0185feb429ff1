// The emulated printer's bar codes (GS H, GS h, GS w, GS k) and QR codes (GS ( k).
// See printer_interpreter.h.
#include <algorithm>
#include <cstring>

#include "code39.h"
#include "printer_interpreter.h"
#include "qr_symbol.h"

namespace velto_sim {

namespace {

// Longest bar code data the printer takes (GS k data bytes before the NUL).
constexpr std::size_t kMaxBarcodeData = 255;
// Counted from 0 in the NUL-ended form. The m 65..73 form maps onto it by subtracting 65.
constexpr int kCode39 = 4;  // GS k m, form A numbering

// Any character other than 'M', 'Q' or 'H', including 'L', gives level L.
QRecLevel qr_level(char ecc) {
    switch (ecc) {
        case 'M':
            return QR_ECLEVEL_M;
        case 'Q':
            return QR_ECLEVEL_Q;
        case 'H':
            return QR_ECLEVEL_H;
        default:
            return QR_ECLEVEL_L;
    }
}

}  // namespace

// Passing version 0 lets libqrencode choose the size.
QrSymbol qr_encode(const std::string &data, char ecc) {
    if (data.empty()) return nullptr;
    return QrSymbol(QRcode_encodeData(static_cast<int>(data.size()),
                                      reinterpret_cast<const unsigned char *>(data.data()), 0,
                                      qr_level(ecc)));
}

std::size_t PrinterEmulator::State::barcode_command(Command &c) {
    const std::uint8_t *b = c.b;
    switch (b[1]) {
        case 'H': {
            // Each sub-command that fails have() returns c.short_result and leaves the symbol
            // settings unchanged.
            if (!have(c, 3, "GS H")) return c.short_result;
            int h = digit_param(b[2]);
            // Only an accepted value replaces the current setting. The command is consumed either
            // way.
            if (in_range(c, h, 0, 3, b[2], "GS H position")) symbols.hri = h;
            return 3;
        }
        case 'h':
            if (!have(c, 3, "GS h")) return c.short_result;
            if (b[2] == 0) {
                diag(c.off, "GS h height 0 ignored");
            } else {
                symbols.bar_height = b[2];
            }
            return 3;
        case 'w':
            if (!have(c, 3, "GS w")) return c.short_result;
            // Widths outside 1..6 are left unstored, and the previous module width stays.
            if (in_range(c, b[2], 1, 6, b[2], "GS w module width")) symbols.bar_module = b[2];
            return 3;
        default:  // 'k'
            break;
    }

    // GS k m: data ended by NUL (m 0..6), or GS k m n data (m 65..73).
    if (!have(c, 3, "GS k")) return c.short_result;
    const int m = b[2];
    std::string data;
    std::size_t used = 0;
    int symbology = m;
    if (m <= 6) {
        // Searches at most 256 bytes after the header: 255 data bytes plus the terminating NUL.
        const std::size_t limit = std::min(c.avail, 3 + kMaxBarcodeData + 1);
        const void *nul = std::memchr(b + 3, 0, limit - 3);
        if (nul == nullptr) {
            // A full window with no NUL consumes only the 3 header bytes, so parsing resumes
            // inside the data.
            if (limit == 3 + kMaxBarcodeData + 1) {
                diag(c.off, "GS k bar code data not ended within 255 bytes");
                return 3;
            }
            // Returning 0 asks for more input, because the NUL may still arrive.
            if (!c.at_end) return 0;
            diag(c.off, "truncated command GS k at the end of the stream");
            return c.avail;
        }
        std::size_t n = static_cast<const std::uint8_t *>(nul) - (b + 3);
        data.assign(reinterpret_cast<const char *>(b + 3), n);
        // For "GS k 4 ABC NUL", n is 3 and 7 bytes are consumed.
        used = 3 + n + 1;
    } else if (m >= 65 && m <= 73) {
        if (!have(c, 4, "GS k")) return c.short_result;
        std::size_t n = b[3];
        if (!have(c, 4 + n, "GS k")) return c.short_result;
        data.assign(reinterpret_cast<const char *>(b + 4), n);
        used = 4 + n;
        // For m 69 with n 3 and "ABC", 7 bytes are consumed and symbology 4 (CODE39) results.
        symbology = m - 65;
    } else {
        diag(c.off, "GS k bar code system " + std::to_string(m) + " unknown");
        return 3;
    }
    PrintedBarcode bc;
    bc.offset = c.off;
    bc.symbology = symbology;
    bc.module = symbols.bar_module;
    bc.height = symbols.bar_height;
    bc.hri = symbols.hri;
    bc.data = data;
    // Only CODE39 gets a width. Other systems and unencodable data are still placed, so the layout
    // records the symbol either way.
    if (symbology != kCode39) {
        diag(c.off, "bar code system " + std::to_string(m) + " kept but not drawn");
    } else if (!code39_symbol_data(data, &bc.data)) {
        diag(c.off, "CODE39 data \"" + data.substr(0, 40) + "\" cannot be encoded");
    } else {
        bc.width = code39_width(bc.data.size() + 2, bc.module);
    }
    layout.place_barcode(std::move(bc));
    return used;
}

// GS ( k pL pH cn fn [parameters]: 2D symbols; the QR code (cn 49) is the one supported.
std::size_t PrinterEmulator::State::qr_command(Command &c) {
    const std::uint8_t *b = c.b;
    if (!have(c, 3, "GS (")) return c.short_result;
    if (b[2] != 'k') {
        diag(c.off, "unknown command GS ( " + hex2(b[2]));
        return 3;
    }
    if (!have(c, 5, "GS ( k")) return c.short_result;
    // p counts cn, fn and the parameters. The whole command therefore takes 5 + p bytes, for
    // example 8 when p is 3.
    const std::size_t p = c.u16(3);
    if (!have(c, 5 + p, "GS ( k")) return c.short_result;
    const std::size_t used = 5 + p;
    // A block too short for cn and fn is still consumed in full.
    if (p < 2) {
        diag(c.off, "GS ( k with a parameter length below 2");
        return used;
    }
    const std::uint8_t cn = b[5], fn = b[6];
    if (cn != 49) {
        diag(c.off, "GS ( k symbol type " + std::to_string(cn) + " function " + std::to_string(fn) +
                        " not supported");
        return used;
    }
    // Parameters start after cn (b[5]) and fn (b[6]). Reading past the block gives -1, which fails
    // every in_range check below.
    auto arg = [&](std::size_t i) -> int { return 7 + i < 5 + p ? b[7 + i] : -1; };
    switch (fn) {
        case 65: {  // model
            int n1 = arg(0);
            if (in_range(c, n1, 49, 51, n1, "QR model")) {
                // 49 stores model 1, while 50 and 51 store model 2. Only 50 passes without a
                // diagnostic.
                symbols.qr_model = n1 == 49 ? 1 : 2;
                if (n1 != 50) diag(c.off, "QR model " + std::to_string(n1) + " drawn as model 2");
            }
            return used;
        }
        case 67: {  // module size
            int n = arg(0);
            if (in_range(c, n, 1, 16, n, "QR module size")) symbols.qr_module = n;
            return used;
        }
        case 69: {  // error correction level
            int n = arg(0);
            if (in_range(c, n, 48, 51, n, "QR error correction level")) {
                // 48..51 map to 'L', 'M', 'Q' and 'H'.
                symbols.qr_ecc = "LMQH"[n - 48];
            }
            return used;
        }
        case 80:  // store the symbol data
            if (p < 3) {
                diag(c.off, "QR store without data");
                return used;
            }
            // The data starts at b[8], after the parameter at b[7], so p - 3 bytes are kept. A new
            // store replaces the previous data.
            symbols.qr_data.assign(reinterpret_cast<const char *>(b + 8), p - 3);
            symbols.qr_stored = true;
            return used;
        case 81: {  // print the stored symbol
            if (!symbols.qr_stored || symbols.qr_data.empty()) {
                diag(c.off, "QR print with no data stored");
                return used;
            }
            PrintedQr q;
            q.offset = c.off;
            q.model = symbols.qr_model;
            q.module = symbols.qr_module;
            q.ecc = symbols.qr_ecc;
            q.data = symbols.qr_data;
            QrSymbol symbol = qr_encode(q.data, q.ecc);
            // Data that is empty or does not fit any version yields no symbol and a width of 0.
            int modules = symbol != nullptr ? symbol->width : 0;
            if (modules == 0) {
                diag(c.off, "QR data of " + std::to_string(q.data.size()) +
                                " bytes cannot be encoded at level " + std::string(1, q.ecc));
            }
            // For example, a 21-module symbol with module size 3 is 63 dots wide. It is placed
            // even with size 0.
            q.size = modules * q.module;
            layout.place_qr(std::move(q));
            return used;
        }
        case 82:  // size request: nothing is sent back on this line
            return used;
        default:
            diag(c.off, "QR function " + std::to_string(fn) + " not supported");
            return used;
    }
}

}  // namespace velto_sim
