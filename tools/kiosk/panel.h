// The simulated kiosk's front panel: a small HTTP server that serves one page (the
// machine drawn with its devices, the controls a customer and a tester use, the PMS
// reports, the library's log and the money ledger) and a live event stream of
// Server-Sent Events that keeps the page up to date.
//
//   Panel panel;
//   panel.bind("127.0.0.1", 8080, &error);   // before the process changes namespace
//   panel.start(devices);                    // serving; watching the devices
//   panel.set_roots(...); panel.pms(...);    // the kiosk reports what it sees
//
// Routes (the table kRoutes in panel.cpp):
//   GET  /                    the page (and /panel.css, /panel.js)
//   GET  /events              the event stream: "state" (the devices, the ledger; sent
//                             whenever it changes), "pms", "upload", "page", "file", "log",
//                             "account" (each once, with an increasing id; a new client
//                             first gets the recent ones)
//   GET  /state               the last "state" event's data
//   GET  /pages/<n>.png       printed page n as the printer emulator draws it
//   GET  /files/<n>           file n of the "file" events (a card result file or an
//                             e-invoice XML the kiosk wrote), as plain text
//   POST /api/note            value=100|200|500|1000|bad
//   POST /api/coin            value=1|5|10|50|bad
//   POST /api/card            action=approve | decline [code=<4 digits>] | timeout
//   POST /api/qr              text=<1 to 200 printable characters>
//   POST /api/fault           device=<name> kind=jam [coins=<0..1000>] | silent | hangup
//                             | late-change | clear (a hopper's clear also calls off a
//                             jam not met yet)
//   POST /api/tray            empties the coin tray (the customer takes the coins)
// POST bodies are application/x-www-form-urlencoded. A request with a missing, unknown,
// repeated or out-of-range parameter is answered 400 (413 when too long) with a JSON
// {"error": ...} and changes nothing.
//
// Only the panel's own page drives it: a request whose Host is not the panel's address
// and port is answered 421 (a web page whose name is made to resolve to this machine
// cannot read the panel), a POST whose Origin is another origin (or, without Origin,
// whose Sec-Fetch-Site is another site) 403, and another site's page loading the panel's
// data 403.
#ifndef VELTO_KIOSK_PANEL_H
#define VELTO_KIOSK_PANEL_H

#include <memory>
#include <string>
#include <vector>

namespace velto_sim {
class KioskDevices;
class ChangePeerSim;
}  // namespace velto_sim

namespace kiosk {

class Panel {
  public:
    Panel();
    ~Panel();
    Panel(const Panel &) = delete;
    Panel &operator=(const Panel &) = delete;

    // Binds the listening socket on address:port (port 0: any free port) in the calling
    // thread's network namespace, where it stays. The port bound, or -1 with the reason
    // in `error`.
    int bind(const std::string &address, int port, std::string *error);
    // Serves the bound socket and starts watching the devices.
    void start(velto_sim::KioskDevices &devices);
    // Ends the event streams, the server and the watcher.
    void stop();

    // What the kiosk tells the panel as it goes.
    void set_roots(const std::string &main_root, const std::string &apm_root);
    void set_connection(const std::vector<std::string> &lines);
    void set_phase(const std::string &phase, bool ready);
    void set_change_peer(velto_sim::ChangePeerSim *peer);
    // The card terminal waits for the panel's card (false: the scripted customer taps).
    void set_card_from_panel(bool on);
    void pms(const std::string &from, const std::string &text);
    // The QR scanner read `code` to the kiosk (shown as the customer's ticket).
    void scanned(const std::string &code);
    void upload(const std::string &text);
    void account(const std::string &line);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A JSON string literal of `s` (quotes included). Control characters are escaped; other
// bytes are kept.
std::string json_string(const std::string &s);

}  // namespace kiosk

#endif
