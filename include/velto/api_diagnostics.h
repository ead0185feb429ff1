// Diagnostic entries for the host's integration checks. Plain C symbols.
#ifndef VELTO_API_DIAGNOSTICS_H
#define VELTO_API_DIAGNOSTICS_H

#include "export.h"

VELTO_EXTERN_C_BEGIN

// Prints an order's data on standard output exactly as passed, one "name=value" line
// each (items as itemname[i], itemcounts[i], itemprices[i]). Returns 0 always.
VELTO_EXPORT int ruva_param_test(const char *paymentmethod, const char *stayortogo,
                                 const char *orderid, const char *orderdate, const char *ordertime,
                                 int totalitemcounts, char itemname[][50], int *itemcounts,
                                 int *itemprices, int totalprice, int discountamount,
                                 int finaltotal);
// One raw exchange with the NT$5 hopper: command mode, then the error-code request,
// printing "rx_len=.. rx_data[0] = ..". Returns 1 when the exchange was carried out, 0
// when command mode or the write failed, or at once (nothing sent, nothing logged) when
// start-up left the NT$5 hopper not ready or disabled with its line closed. Blocks up to
// about 2.3 s.
VELTO_EXPORT int ruva_test(void);

VELTO_EXTERN_C_END

#endif
