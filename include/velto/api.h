// The ruva_ entries: plain C symbols for the kiosk's host application.
#ifndef VELTO_API_ENTRIES_H
#define VELTO_API_ENTRIES_H

#include "export.h"
#include "api_results.h"
#include "api_init.h"
#include "api_host.h"
#include "api_cash.h"
#include "api_apm.h"
#include "api_dispensing.h"
#include "api_diagnostics.h"
#include "api_qrcode.h"
#include "api_epay.h"
#include "api_print.h"
#include "api_invoice.h"
#include "api_pms.h"
#include "api_settings.h"
#include "api_text.h"
#include "api_version.h"

#endif
