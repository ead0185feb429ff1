// libvelto_api: drives the peripherals of the Velto parking pay kiosk.
//
// This header is the integrator's manual. The ruva_ entries (initialisation, payments,
// change, card terminal, QR scanner, order tickets, e-invoice and its XML file, PMS
// reports, text conversion, version) have C linkage and may be included from C.
// Everything else (configuration, serial ports, logging, clock and text helpers, network
// messages, device drivers, printer commands) is C++ and is exported under its C++ name;
// include it from C++ only.
//
// Threads: the library expects one call at a time per device, per card terminal
// operation and per UDP exchange. Every entry blocks its caller for as long as its
// device needs (the comment of each entry says how long).
//
// Files: every file lives under the data root, /lpr_data unless the environment
// variable VELTO_DATA_ROOT names another directory.
//
// Results. Each layer keeps one convention, and each function's comment says which
// values it returns in a sentence that starts with "Returns":
//   - Device drivers (bill_*, coin_*, hopper_* commands, qrcode_*, printer set-up,
//     MyPort::open): 1 for success, 0 for failure; callers test the low byte against 1.
//     Polls (bill_polling, coin_polling) return the amount taken in, in NT$, or 0.
//   - Queries (hopper_error_code, hopper_remaining_coin, the clock readers): the value,
//     or -1 when it could not be read.
//   - System-call wrappers (MyPort::send and recv, udp_send and recv, the TCP client):
//     the call's count, or -1.
//   - The ruva_ entries: 0 for success, -1 for failure, except the paid-amount entries
//     (ruva_paid_dollar, ruva_paid2_dollar: the amount taken in, or 0) and the hopper
//     payout (ruva_return_n_changes: 0, or -1 bad request, -2 hopper not ready or payout
//     never started, -3 payout stopped early), the sized text converters (ruva_u2b_n,
//     ruva_b2u_n: the size the text needs, 0 for invalid text), ruva_check_apm_channel
//     (one of the VELTO_CHANNEL_ results) and ruva_version (a text). After the returning
//     start-up (ruva_start_api, ruva_start_apm_api) an entry that needs a device left not
//     ready returns VELTO_NOT_READY at once (the paid-amount entries 0, ruva_test 0);
//     ruva_result_text gives any result's sentence.
//   - The print functions: true when every step went out whole, false otherwise.
//   - Nothing throws across the interface; every failure is a result value.
#ifndef VELTO_API_H
#define VELTO_API_H

#include "velto/export.h"
#include "velto/api.h"

#ifdef __cplusplus
#include "velto/base.h"
#include "velto/net.h"
#include "velto/epay.h"
#include "velto/devices.h"
#include "velto/qrcode.h"
#include "velto/print.h"
#endif

#endif
