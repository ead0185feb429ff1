// libvelto_api: drives the peripherals of the Velto parking pay kiosk.
//
// This header is the integrator's manual. The ruva_ entries (initialisation, payments,
// change, card terminal, QR scanner, order tickets) have C linkage and may be included
// from C. Everything else (configuration, serial ports, logging, clock and text helpers,
// network messages, device drivers, printer commands) is C++ and is exported under its
// C++ name; include it from C++ only.
//
// Threads: the library expects one call at a time per device, per card terminal
// operation and per UDP exchange. Every entry blocks its caller for as long as its
// device needs (the comment of each entry says how long).
//
// Files: every file lives under the data root, /lpr_data unless the environment
// variable VELTO_DATA_ROOT names another directory.
#ifndef VELTO_API_H
#define VELTO_API_H

#include "velto/export.h"
#include "velto/api.h"

#ifdef __cplusplus
#include "velto/base.h"
#include "velto/net.h"
#include "velto/epay.h"
#include "velto/devices.h"
#include "velto/print.h"
#endif

#endif
