// Foundation: configuration, serial ports, the log writer, clock and text helpers and
// the TCP client functions. C++ linkage.
#ifndef VELTO_BASE_H
#define VELTO_BASE_H

#include <netinet/in.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "export.h"

// ---------------------------------------------------------------------------
// Configuration (<data root>/config/config.ini)
// ---------------------------------------------------------------------------

// 13 slots of 50 characters: slot n starts at config + 50 * n and holds a NUL-terminated
// value of at most 49 characters. Slots 4..12: device paths of the NT$50, NT$10, NT$5
// and NT$1 hoppers, the bill acceptor, the coin acceptor, the card terminal, the printer
// and the QR scanner, or "disable".
VELTO_EXPORT extern char config[650];
// enable_com[i] is 0 when slot 4 + i is exactly "disable", else 1.
VELTO_EXPORT extern char enable_com[9];

// Reads the 13 label/value records of the configuration file into config and
// enable_com. A missing file ends the process with exit status 0. Values longer than
// 49 characters are truncated; missing records leave their slots empty. Result: 0.
VELTO_EXPORT int init_config();

// ---------------------------------------------------------------------------
// Serial port
// ---------------------------------------------------------------------------

// One serial line at 9600 baud. Modes: 0 = 8N1, 1 and 2 = 8E1, 3 = 7E1.
// Not thread-safe: one caller at a time per port.
class VELTO_EXPORT MyPort {
  public:
    MyPort();
    ~MyPort();
    // Opens (re-opens) the device in raw mode and takes the line exclusively: another
    // process's open of it fails with EBUSY until this port lets go of it (re-open or
    // destruction). The line never becomes the process's controlling terminal and is
    // not inherited by programs the process starts. 1 on success, 0 on failure (the
    // system error for the path is printed on standard error; EBUSY when another
    // process holds the line).
    int open(const char *path, int mode);
    // Writes len bytes with one blocking write. Bytes written, or -1.
    int send(unsigned char *data, int len);
    // Reads what is waiting, at most 255 bytes, never waits (whatever another process
    // set on the line). buf must hold 255 bytes. Bytes read (0 when nothing waits), or -1.
    int recv(unsigned char *buf);

    int port_fd;  // device descriptor, -1 while closed
};

VELTO_EXPORT extern MyPort Comport_printer;
VELTO_EXPORT extern MyPort Comport_bill;
VELTO_EXPORT extern MyPort Comport_coin;
VELTO_EXPORT extern MyPort Comport_hopper50;
VELTO_EXPORT extern MyPort Comport_hopper10;
VELTO_EXPORT extern MyPort Comport_hopper5;
VELTO_EXPORT extern MyPort Comport_hopper1;
VELTO_EXPORT extern MyPort Comport_epay;
VELTO_EXPORT extern MyPort Comport_qrcode;

// ---------------------------------------------------------------------------
// Log writer
// ---------------------------------------------------------------------------

VELTO_EXPORT extern char log_filename[300];             // current log file, empty before init_log
VELTO_EXPORT extern std::vector<std::string> log_data;  // lines waiting for the writer thread
VELTO_EXPORT extern pthread_mutex_t log_mutex;          // guards log_data
VELTO_EXPORT extern pthread_t write_log_handle;         // the writer thread

// Names the log file <data root>/log/log_<yymmddhhmmssmmm>.dat after the current time
// and creates it empty. Result: 0 when the file was created, -1 otherwise.
VELTO_EXPORT int init_log();
// Stamps "[yyyy-mm-dd hh:mm:ss.mmm]: message", queues it for the log file, then prints
// it on standard output. Never touches the disk; any thread. Messages longer than 4068
// characters are truncated. A standard output that stopped taking lines (a pipe nobody
// reads) is not waited for: the echo waits at most 20 ms for another thread that is
// printing and is then skipped (the line is still filed); once lines are echoed again,
// "write_log: <n> lines not echoed, standard output was blocked" says how many were
// skipped. When the process ends (exit or return from main) the queued lines are written
// to the file, and lines logged after that by threads still running go to the file
// directly.
VELTO_EXPORT void write_log(char *message);
// Prints a stamped line on standard output only.
VELTO_EXPORT void print_log(char *message);
// Body of the writer thread: appends the queued lines to the log file every 50 ms.
// Never returns.
VELTO_EXPORT void *write_log_task(void *arg);

// ---------------------------------------------------------------------------
// Clock and text helpers. Output buffers for the time forms: at least 24 characters.
// ---------------------------------------------------------------------------

VELTO_EXPORT int get_currenttime(char *out);         // 2026-12-06 17:25:09
VELTO_EXPORT int get_detail_currenttime(char *out);  // 2026-12-06 17:25:09.123
VELTO_EXPORT char *get_time_hhmmss(char *out);       // 17:25:09
// 261206172509 for second count t; -1 and an empty text for a count whose year the
// calendar cannot hold.
VELTO_EXPORT int get_currenttime_for_bcd(long t, char *out);
VELTO_EXPORT int get_detail_currenttime_for_bcd(char *out);  // 261206172509123
VELTO_EXPORT char *get_time_yymmdd(char *out);               // 261206
// Compact time (12 digits) to display time.
VELTO_EXPORT int convert_bcdtimestr(char *compact, char *out);
// Compact time to seconds since the epoch (local time). Times after 2038-01-19 03:14:07
// UTC, beyond the int range, give INT_MAX rather than wrapping round.
VELTO_EXPORT int get_time_mins_long_value(char *compact);
// Seconds from `from` to `to`, both compact times; exact on either side of 2038, held
// at INT_MAX / INT_MIN for spans of more than 68 years.
VELTO_EXPORT int get_time_difference_secs(char *from, char *to);
// First and last second of the month "yyyymm" as compact times.
VELTO_EXPORT int get_validtime(char *yyyymm, char *first, char *last);
// Day of the week of a compact time's date, 0 = Sunday.
VELTO_EXPORT int get_weekdays(char *compact);
// First IPv4 address of the host ("hostname -I") into out (256 characters).
VELTO_EXPORT int get_myip(char *out);
// Upper-cased copy of src (at most 4999 characters) into dst.
VELTO_EXPORT char *Ucase(char *src, char *dst);
// Splits len characters of src at delim into fields of stride characters at dst;
// apostrophes quote, skip1..skip4, tabs, CR and LF are dropped. Number of fields.
VELTO_EXPORT int splitstr(char *src, int len, char delim, char skip1, char skip2, char skip3,
                          char skip4, char *dst, int stride);
// 1 if path names an existing file or directory, else 0.
VELTO_EXPORT int check_file_exist(char *path);
// out = base/yymmdd, creating the folder (mode 755) when it is missing.
VELTO_EXPORT void get_datecode_path_name(char *base, char *out);

// ---------------------------------------------------------------------------
// TCP client (for the host; the library itself does not use them)
// ---------------------------------------------------------------------------

// Connects (blocking) to ipv4_text:port and makes the socket non-blocking (and
// close-on-exec: programs started later do not inherit it). Descriptor, or -1 (nothing
// left open).
VELTO_EXPORT int tcp_client_init(char *ipv4_text, unsigned int port, sockaddr_in *peer);
// One send of length bytes. Count sent, or -1 (also for null bytes).
VELTO_EXPORT int tcp_send(int socket_fd, char *bytes, int length, sockaddr_in *peer);
// Zeroes dest[0..255] and reads at most 255 bytes. Count, 0 when the peer closed,
// -1 when nothing waits or on error.
VELTO_EXPORT int tcp_read(int socket_fd, char *dest);

#endif
