// Change from this machine's own hoppers. Plain C symbols. Hopper ids: 0 = NT$50,
// 1 = NT$10, 2 = NT$5, 3 = NT$1.
#ifndef VELTO_API_DISPENSING_H
#define VELTO_API_DISPENSING_H

#include "export.h"

VELTO_EXTERN_C_BEGIN

// Pays count coins (0 to 10) from one hopper; *paid receives the coins that came out.
// Returns 0 all paid; -1 unknown id or count; -2 hopper not ready, payout never started as
// far as the kiosk can know (*paid 0: the hopper did not acknowledge the prepare command
// or did not confirm the start; with only its answer lost, coins may have come out), or no
// count after a failed payout; -3 payout stopped early, or (VELTO_NOT_READY, at once,
// nothing sent, *paid 0) a hopper that start-up left not ready or disabled with its line
// closed: in both readings *paid coins came out. Every negative result is logged
// and reported to the PMS ("ruva_return_n_changes: id=.. error: ret_value=.."); an
// unconfirmed start is reported before it with the hopper's counts ("exec_hopper_return:
// start not confirmed: id=.. ea=.. hopper_error_code=.. hopper_remaining_coin=.., not
// counted as paid") so that an operator can count that hopper. Blocks up to about 30 s for
// the readiness check, 15 s for the payout and 8 s more after a failure.
VELTO_EXPORT int ruva_return_n_changes(int id, int count, int *paid);
// Empties one hopper; *paid receives the coins paid out (counted against 500); 0 when
// the payout never started as far as the kiosk can know (the hopper did not acknowledge
// the prepare command or did not confirm the start); -1 when the hopper was not
// ready or its count could not be read. Returns 0 when the hopper reported the end of the
// payout, else -1; VELTO_NOT_READY at once (nothing sent, *paid 0) for a hopper that
// start-up left not ready or disabled with its line closed. An unconfirmed start is logged and
// reported to the PMS with its remaining count ("exec_hopper_return_all: start not confirmed: id=..
// hopper_remaining_coin=.., not counted as paid"): its coins may have come out unseen.
// Nothing else is reported. Blocks up to about 540 s.
VELTO_EXPORT int ruva_return_all_changes(int id, int *paid);

VELTO_EXTERN_C_END

#endif
