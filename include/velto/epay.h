// Card terminal (EDC): the 600-character request record and the framed, acknowledged
// serial link that carries it. C++ linkage. The ruva_ card entries built on these are in
// api_epay.h.
//
// Threads: none of this is thread-safe. The link state below is one set of globals and
// the terminal's port has no lock: run one card terminal operation at a time, from one
// thread, and let nothing else read Comport_epay meanwhile.
//
// Trace: the link writes its trace to standard output only, never to the log file.
#ifndef VELTO_EPAY_H
#define VELTO_EPAY_H

#include <sys/time.h>

#include "export.h"
#include "base.h"

// ---------------------------------------------------------------------------
// Request record
//
// Every command is one 600-character text record of 41 fixed-width fields. Each builder
// writes the record plus a terminating 0 into out (at least 601 bytes) and returns 600.
// Type codes and the settlement selector are two digits (0..99) and the amount is a
// whole, non-negative number of NT$: a value outside those ranges would not fit its
// field, so the builder refuses it, returns -1 and leaves out as an empty string.
// ---------------------------------------------------------------------------

// Payment, void (type 30) and terminate (type 70): type code and amount.
VELTO_EXPORT int get_epay_command(int type, int amount, char *out);
// Payment with a free text (at most 150 characters are kept; a null text is empty).
VELTO_EXPORT int get_epay_command2(int type, char *text, int amount, char *out);
// Settlement (type 50) with its two-digit selector; no amount.
VELTO_EXPORT int get_settle_command(int type, int selector, char *out);
// Reboot of the terminal (type 81); no amount.
VELTO_EXPORT int get_reboot_command(int type, char *out);

// ---------------------------------------------------------------------------
// Link to the terminal: STX, data, ETX, LRC frames, each answered by 06 06 (accepted)
// or 15 15 (rejected), on Comport_epay at 9600 baud 7E1.
// ---------------------------------------------------------------------------

// Receive buffer. While a response frame comes in it holds the raw bytes from STX on;
// after getRsp returns 1 it holds the response data alone from offset 0, then a 0.
VELTO_EXPORT extern unsigned char Epay_Buffer[4096];
// Bytes of the frame being assembled in Epay_Buffer.
VELTO_EXPORT extern int Epay_CurLen;
// Length of the last accepted frame with STX, ETX and LRC (data length + 3); 0 after a
// reset.
VELTO_EXPORT extern int Epay_DataLen;
// 0 until the first byte of the current response wait has been read, then 1.
VELTO_EXPORT extern int Epay_Flag;
// Budget of the current response wait: the time left.
VELTO_EXPORT extern timeval tval;

// Opens edc_port on the card terminal's device (configuration slot 10) at 9600 baud 7E1.
// 1 opened, 0 failed. Called by the initialisation entries, which retry it.
VELTO_EXPORT unsigned char epay_init(MyPort *edc_port);
// Discards what was written to the port and not yet sent (output queue only).
VELTO_EXPORT void epay_flush(MyPort *edc_port);
// Drains and discards what the terminal has queued: 200 ms readiness polls, each read
// after a 200 ms pause, until a poll finds nothing.
VELTO_EXPORT void cleanEDCQ();
// Frames size payload bytes (at most 4093, so that the frame fits its 4096-byte buffer)
// and sends them, up to three times, until the terminal acknowledges. 1 acknowledged,
// 0 not (also for a null payload or a size out of range, with nothing sent). Blocks up
// to about 5.3 s.
VELTO_EXPORT int PutReq(int size, unsigned char *payload);
// Waits up to seconds + 0.6 s for the terminal's reply to a sent frame and reads it.
// 1 acknowledged (06 06 first or last), 0 not (time-out, 15 15, anything else, a single
// byte), -1 the wait failed.
VELTO_EXPORT int getACK(int seconds);
// Sends code twice (0x06 accepts a frame, 0x15 rejects it). Blocks about 51 ms.
VELTO_EXPORT void putACK(unsigned char code);
// Clears the receive state and flushes the port's output queue.
VELTO_EXPORT void ReSetPortInfo();
// Receives one response frame of at most 600 data bytes within a total budget of
// seconds (the whole frame, not each byte). Accepted frames are answered 06 06, corrupt
// ones 15 15. 1 accepted (Epay_Buffer, Epay_DataLen describe it), 0 time-out, -1 wait or
// read error or four rejected frames, -3 more than 602 bytes without an accepted frame.
VELTO_EXPORT int getRsp(int seconds);
// 1 when the frame in Epay_Buffer (Epay_CurLen bytes, STX first) carries a matching LRC.
VELTO_EXPORT int lrcOK();
// Parity helper: b with bit 7 set when b has a nonzero, even count of set bits, else b.
VELTO_EXPORT unsigned char chk(unsigned char b);

#endif
