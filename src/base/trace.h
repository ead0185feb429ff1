// The console trace: every line the library prints on standard output or standard
// error goes through these calls, and nothing else in the library prints.
//
// The text is part of the library's observable behaviour: hosts, technicians and tests
// read it (the card link's exchange, the QR scanner's answers, "fd=..", "VER ..", the
// echo of every log line). Keep it byte for byte; a new line is a new part of that
// behaviour.
//
// VELTO_TRACE=off turns the console trace off (default on); the log file is never
// affected. A console that stopped taking lines (a pipe nobody reads) never holds the
// thread that prints: a line waits at most briefly for another printing thread and not at
// all for a full console, and is then skipped and counted ("write_log: <n> lines not
// echoed, standard output was blocked" is said once the console reads again).
// Internal to the library.
#ifndef VELTO_SRC_BASE_TRACE_H
#define VELTO_SRC_BASE_TRACE_H

namespace velto {

// printf to standard output.
void trace(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The text as it is (fputs).
void trace_text(const char *text);
// The text and a newline (puts).
void trace_puts(const char *text);
// printf to standard error.
void trace_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// "<what>: <the system's reason for errno>" on standard error (perror); errno is kept.
void trace_error(const char *what);
// Pushes what is buffered out to the console (both streams).
void trace_flush();

}  // namespace velto

#endif
