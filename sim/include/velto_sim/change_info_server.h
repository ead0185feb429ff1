// The change-info server: a small real HTTP/1.1 server on a given address and port
// (5061 for the library) that records every request (method, path, headers, body) and
// answers "200 OK" with a configurable body, one connection at a time, closing each.
//
//   velto_sim::ChangeInfoServer server;                 // 127.0.0.1:5061
//   http_post(12, 1, 2, 0, 3);
//   server.wait_requests(1, 2s);
//   server.requests()[0].form()  // {{"service","order"}, {"operation",...}, ...}
#ifndef VELTO_SIM_CHANGE_INFO_SERVER_H
#define VELTO_SIM_CHANGE_INFO_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velto_sim {

struct HttpRequest {
    std::string method;                                        // "POST"
    std::string target;                                        // "/"
    std::string version;                                       // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;

    // The first header of this name (case-insensitive), or "".
    std::string header(const std::string &name) const;
    // The body read as application/x-www-form-urlencoded: name/value pairs in order,
    // percent-decoded.
    std::vector<std::pair<std::string, std::string>> form() const;
};

class ChangeInfoServer {
  public:
    static constexpr std::uint16_t kPort = 5061;

    // Listens on address:port (port 0: any free port). Throws std::runtime_error when
    // it cannot.
    explicit ChangeInfoServer(const std::string &address = "127.0.0.1", std::uint16_t port = kPort);
    ~ChangeInfoServer();
    ChangeInfoServer(const ChangeInfoServer &) = delete;
    ChangeInfoServer &operator=(const ChangeInfoServer &) = delete;

    std::uint16_t port() const { return port_; }

    // The body of the 200 answers ("OK" unless set).
    ChangeInfoServer &respond_with(std::string body);
    // Reads each request and then waits this long before answering: a stalled server.
    ChangeInfoServer &stall(std::chrono::milliseconds d);

    // Called on the server's thread with each request once it is recorded (for the
    // simulated kiosk's account of events).
    ChangeInfoServer &on_request(std::function<void(const HttpRequest &)> fn);

    std::vector<HttpRequest> requests() const;
    bool wait_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  private:
    void accept_loop();
    void serve(int fd);

    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<HttpRequest> requests_;
    std::string body_ = "OK";
    std::chrono::milliseconds stall_{0};
    std::function<void(const HttpRequest &)> on_request_;
};

}  // namespace velto_sim

#endif
