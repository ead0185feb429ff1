// Cash devices: the bill acceptor, the coin acceptor, the four coin hoppers and change
// dispensing per hopper. C++ linkage.
//
// Every driver function takes the device's serial port (the library passes the global
// Comport_bill, Comport_coin or Comport_hopperNN) and talks to the device with fixed
// pauses and counted polls; nothing is locked, so one thread at a time per port. Device
// functions return 1 for success and 0 for failure; polls return an amount in NT$ or 0;
// queries return a value or -1. A port that is not open fails every call quietly.
#ifndef VELTO_DEVICES_H
#define VELTO_DEVICES_H

#include "export.h"
#include "base.h"

// ---------------------------------------------------------------------------
// Bill acceptor (9600 8E1; configuration slot 8, enable_com[4])
// ---------------------------------------------------------------------------

// The notes the bill acceptor knows: the code that follows its escrow message 0x81, and
// the note's value in NT$. bill_polling takes the first only (the cash machine stacks
// NT$100 notes), bill_polling2 all four.
struct VeltoBillNote {
    unsigned char code;
    int value;
};
inline constexpr VeltoBillNote kVeltoBillNotes[] = {
    {0x40, 100}, {0x41, 200}, {0x42, 500}, {0x43, 1000}};
inline constexpr unsigned char kVeltoBillEscrow = 0x81;  // followed by the note code

// Opens port on the bill acceptor's device path (config slot 8), 9600 baud 8E1.
// 1 when it opened, else 0.
VELTO_EXPORT int bill_init(MyPort *port);
// Resets the acceptor (0x30) and answers its power-up message 80 8F with 0x02. Logs
// "bill_reset: rx_data= .." with the reply. 1 on success, else 0. Blocks 0.4 to 0.6 s.
VELTO_EXPORT int bill_reset(MyPort *port);
// Status request (0x0C). 1 when the acceptor reports itself enabled (0x3E), else 0.
// Blocks 0.1 s.
VELTO_EXPORT int bill_status(MyPort *port);
// Enables note intake (0x3E, sent three times 100 ms apart). 1 when the last write
// went out, else 0; the acceptor's reaction is not read. Blocks 0.3 s.
VELTO_EXPORT int bill_enable(MyPort *port);
// Disables note intake (0x5E, three times 100 ms apart). As bill_enable.
VELTO_EXPORT int bill_disable(MyPort *port);
// Stacks the note in escrow (0x02). 1 when written. Never blocks.
VELTO_EXPORT int bill_accept(MyPort *port);
// Returns the note in escrow to the customer (0x0F). 1 when written. Never blocks.
VELTO_EXPORT int bill_reject(MyPort *port);
// One poll without waiting, NT$100 notes only: a NT$100 note in escrow is stacked and
// 100 returned; any other message of two or more bytes is answered with a reject and
// gives 0. Nothing read, or a single byte: 0 and nothing sent.
VELTO_EXPORT int bill_polling(MyPort *port);
// As bill_polling, taking NT$100, 200, 500 and 1000 notes.
VELTO_EXPORT int bill_polling2(MyPort *port);

// ---------------------------------------------------------------------------
// Coin acceptor (9600 8N1; configuration slot 9, enable_com[5])
// ---------------------------------------------------------------------------

// Bytes received by coin_polling that did not yet form a complete coin report, kept for
// the next poll. Only coin_polling touches them; never cleared by enable, disable or
// reset. The driver keeps at most 1793 bytes here (see coin_polling).
VELTO_EXPORT extern unsigned char rx_coin_buffer[65536];
VELTO_EXPORT extern int rx_coin_buffer_len;

// Opens port on the coin acceptor's device path (config slot 9), 9600 baud 8N1.
// 1 when it opened, else 0.
VELTO_EXPORT int coin_init(MyPort *port);
// Enables coin intake (frame 90 05 01 03 99). 1 when the acceptor acknowledged with
// 90 05 50 03 E8, else 0. Blocks 0.1 to 0.3 s.
VELTO_EXPORT int coin_enable(MyPort *port);
// Disables coin intake (frame 90 05 02 03 9A). As coin_enable.
VELTO_EXPORT int coin_disable(MyPort *port);
// Status request (90 05 11 03 A9). 1 when the acceptor echoed it, else 0. Blocks 0.1 s.
VELTO_EXPORT int coin_status(MyPort *port);
// coin_disable, then coin_enable; 1 only when both succeeded. Blocks up to 0.6 s.
VELTO_EXPORT int coin_reset(MyPort *port);
// One poll without waiting. Returns the summed value in NT$ of the coin reports that
// this poll completed (NT$1, 5, 10, 50 per coin), or 0. Bytes of an incomplete report
// are kept in rx_coin_buffer and completed by a later poll. Not thread-safe: the carry-
// over store is process-wide.
VELTO_EXPORT int coin_polling(MyPort *port);

// ---------------------------------------------------------------------------
// Coin hoppers (9600 8E1; configuration slots 4 to 7, enable_com[0] to [3])
// ---------------------------------------------------------------------------

// Opens port on device_path with 9600 baud 8E1. 1 when it opened, else 0.
VELTO_EXPORT int hopper_init(MyPort *port, char *device_path);
// Enters command mode (0x70). 1 when the hopper answered 0x12, else 0. Each exchange
// below waits up to about 2 s for its answer.
VELTO_EXPORT int hopper_enter_mode(MyPort *port);
// Enters command mode, then resets (0x73). 1 when both went out, else 0.
VELTO_EXPORT int hopper_reset(MyPort *port);
// Status (0x80). 1 when the hopper is ready (answer 0x02), else 0.
VELTO_EXPORT int hopper_status(MyPort *port);
// Pays out count coins (1 to 10) and waits up to about 10 s for the hopper to report the
// end. 1 when the payout finished, else 0. A prepare command the hopper does not
// acknowledge (0x02) is not followed by a start: 0, and no coin came out. A count outside
// 1 to 10 is refused with 0 and nothing is sent (11 would be the hopper's code for a
// payout of all coins).
VELTO_EXPORT int hopper_dispense(MyPort *port, int count);
// Pays out every coin and waits up to about 500 s for the end. 1 when it finished.
VELTO_EXPORT int hopper_dispense_all(MyPort *port);
// Starts the prepared payout (0x10) and waits up to about 10 s for its end. 1 when the
// hopper reported the end, else 0.
VELTO_EXPORT int hopper_accept(MyPort *port);
// As hopper_accept, waiting up to about 500 s.
VELTO_EXPORT int hopper_accept_all(MyPort *port);
// The hopper's error byte (0 to 255), or -1 when command mode, the write or the answer
// failed.
VELTO_EXPORT int hopper_error_code(MyPort *port);
// Coins of the last payout not yet paid out (0 to 65535), or -1 when command mode, the
// write or the two-byte answer failed.
VELTO_EXPORT int hopper_remaining_coin(MyPort *port);

// ---------------------------------------------------------------------------
// Change dispensing. Hopper ids: 0 = NT$50, 1 = NT$10, 2 = NT$5, 3 = NT$1.
// ---------------------------------------------------------------------------

// Pays out count coins from one hopper after checking that it is ready (up to 3 status
// checks, each failure followed by a reset and a 6 s pause). *paid receives the coins
// that came out. Results: 0 all paid (also for a count of 0, which touches nothing);
// -1 unknown hopper id, or a count outside 0 to 10 (nothing touched); -2 hopper not
// ready; a payout never started as far as the kiosk can know, because the hopper did not
// acknowledge the prepare command or did not confirm the start (*paid 0: its remaining
// count may then be the previous payout's and says nothing sure about this one); or a
// failed payout whose remaining-coin count could not be read; -3 payout stopped early,
// *paid tells how many coins came out. An unconfirmed start is logged and reported to the
// PMS with the hopper's error code and remaining count ("exec_hopper_return: start not
// confirmed: .."), since with only the answer lost its coins came out unseen. Blocks up to
// about 30 s for the readiness check plus 15 s for the payout and 8 s for the queries
// after a failure.
VELTO_EXPORT int exec_hopper_return(int id, int count, int *paid);
// Empties one hopper (counted against 500 coins). *paid receives the coins paid out;
// 0 when the hopper did not acknowledge the prepare command or did not confirm the start
// (never started as far as the kiosk can know; an unconfirmed start is logged and
// reported to the PMS with the remaining count, "exec_hopper_return_all: start not
// confirmed: .."); -1 when the hopper was not ready or the count could not be read
// afterwards. 1 when the hopper reported the end of the payout, else 0. Blocks up to
// about 540 s.
VELTO_EXPORT int exec_hopper_return_all(int id, int *paid);

#endif
