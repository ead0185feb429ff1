// The result codes of the ruva_ entries, one list for the whole library. Each entry's
// comment says which of them it returns; ruva_result_text gives the sentence for any of
// them. The codes never change meaning between builds: a host may store them.
#ifndef VELTO_API_RESULTS_H
#define VELTO_API_RESULTS_H

#include "export.h"

VELTO_EXTERN_C_BEGIN

#define VELTO_OK 0
// The entry failed; nothing was done that the host must account for.
#define VELTO_FAILED (-1)
// The outcome of a command that moves money is not known yet (change that may have been
// paid). Never ask again on your own.
#define VELTO_CHANGE_UNKNOWN (-2)
// The device the entry needs was not ready at start-up (or is disabled in config.ini):
// the entry failed at once, nothing was sent to it.
#define VELTO_NOT_READY (-3)
// Start-up: config.ini is missing.
#define VELTO_NO_CONFIG (-4)
// Start-up: a deployment setting (velto.conf or the environment) is not sound.
#define VELTO_BAD_SETTINGS (-5)
// Start-up: the UDP endpoint could not be set up (its port taken, no socket).
#define VELTO_NO_UDP (-6)
// Start-up: the library was already started in this process; nothing was changed.
#define VELTO_ALREADY_STARTED (-7)
// Card payment: the terminal declined it (its result code is in the card result).
#define VELTO_CARD_DECLINED (-10)
// Card payment: no answer of this payment's came within the wait.
#define VELTO_CARD_TIMED_OUT (-11)
// Card payment: the link to the terminal failed (request not acknowledged, line error).
#define VELTO_CARD_LINK_ERROR (-12)
// Card payment: refused before anything was sent (a bad argument).
#define VELTO_CARD_REFUSED (-13)

VELTO_EXTERN_C_END

#endif
