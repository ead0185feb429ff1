/*
 * Runs a small HTTP server for tests: it listens on one IPv4 address, accepts connections one at a
 * time on a background thread, reads a single request from each, records it and replies 200 with a
 * configurable plain-text body. The chaining setters and the readers share requests_ and the
 * settings with serve() under mutex_. cv_ wakes wait_requests when a request is recorded, and it
 * cuts a stall short when the destructor clears running_. Settings apply from the next request
 * served, because serve copies them once per request.
 */
#include "velto_sim/change_info_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>

namespace velto_sim {

namespace {

// Limits of what one request may bring: the library's upload is a few hundred bytes.
constexpr std::size_t kMaxHead = 64 * 1024;
constexpr std::size_t kMaxBody = 1024 * 1024;
// Each wait for client bytes gives up after 2 s, so a silent client holds the single accept thread
// for at most that long per read.
constexpr int kReadTimeoutMs = 2000;

// "+" becomes a space and "%hh" becomes that byte; any other character, including a "%" without
// two hex digits after it, is copied as is. For example, "a%20b+c" gives "a b c".
std::string percent_decode(const std::string &in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < in.size() &&
                   std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            out += static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string trim(const std::string &s) {
    std::size_t b = s.find_first_not_of(" \t");
    // The end also drops "\r"; a string that is all blanks gives "".
    std::size_t e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Reads more bytes into buf; false on end, error or a silent client.
bool read_more(int fd, std::string &buf) {
    pollfd p{fd, POLLIN, 0};
    // A zero from poll means the timeout passed and a negative value means an error; both end the
    // read.
    if (::poll(&p, 1, kReadTimeoutMs) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
}

void send_all(int fd, const std::string &data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE;
        // on any error the rest of the data is dropped without notice.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string HttpRequest::header(const std::string &name) const {
    for (const auto &h : headers) {
        // Names compare case-insensitively and the first match wins; a missing header and an empty
        // one both give "".
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    }
    return "";
}

// Splits the body on "&" and each field at its first "=": "a=1&b" gives ("a","1") and ("b",""), a
// trailing "&" adds ("",""), and an empty body gives nothing.
std::vector<std::pair<std::string, std::string>> HttpRequest::form() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    while (pos <= body.size() && !body.empty()) {
        std::size_t amp = body.find('&', pos);
        std::string field =
            body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        std::size_t eq = field.find('=');
        if (eq == std::string::npos)
            out.emplace_back(percent_decode(field), "");
        else
            out.emplace_back(percent_decode(field.substr(0, eq)),
                             percent_decode(field.substr(eq + 1)));
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return out;
}

ChangeInfoServer::ChangeInfoServer(const std::string &address, std::uint16_t port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("ChangeInfoServer: socket failed");
    int one = 1;
    // SO_REUSEADDR lets a test bind again to a port still held in TIME_WAIT.
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        ::listen(listen_fd_, 16) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("ChangeInfoServer: cannot listen on " + address + ":" +
                                 std::to_string(port));
    }
    socklen_t len = sizeof local;
    // With port 0 the system picks a free port; getsockname reads back the port actually bound,
    // and port_ keeps it.
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&local), &len);
    port_ = ntohs(local.sin_port);
    running_ = true;
    // The thread starts last, once the socket is listening and running_ is set.
    thread_ = std::thread([this] { accept_loop(); });
}

ChangeInfoServer::~ChangeInfoServer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared under the lock so that a serve() stalled in cv_.wait_for sees the change when
        // notified and returns without answering.
        running_ = false;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The listening socket is closed only after the thread has stopped using it.
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

ChangeInfoServer &ChangeInfoServer::respond_with(std::string body) {
    std::lock_guard<std::mutex> lock(mutex_);
    body_ = std::move(body);
    return *this;
}

ChangeInfoServer &ChangeInfoServer::on_request(std::function<void(const HttpRequest &)> fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    on_request_ = std::move(fn);
    return *this;
}

ChangeInfoServer &ChangeInfoServer::stall(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mutex_);
    stall_ = d;
    return *this;
}

std::vector<HttpRequest> ChangeInfoServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool ChangeInfoServer::wait_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void ChangeInfoServer::accept_loop() {
    while (running_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // The 10 ms poll lets the loop notice soon after running_ turns false.
        if (::poll(&p, 1, 10) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        // Connections are served one after another, so a stalled request delays every later one.
        serve(fd);
        ::close(fd);
    }
}

// Reads one request (head, then a Content-Length body), records it, answers 200 and
// lets the connection close.
void ChangeInfoServer::serve(int fd) {
    std::string buf;
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        // Once the head passes 64 KiB without its blank line, or a read fails, serve gives up
        // without a response, and accept_loop closes the socket.
        if (buf.size() > kMaxHead || !read_more(fd, buf)) return;
    }
    HttpRequest req;
    std::string head = buf.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string request_line = head.substr(0, line_end);
    std::size_t sp1 = request_line.find(' ');
    std::size_t sp2 = request_line.rfind(' ');
    // The target lies between the first and the last space: "POST /x HTTP/1.1" gives "POST", "/x"
    // and "HTTP/1.1". A line with fewer than two spaces is dropped.
    if (sp1 == std::string::npos || sp2 == sp1) return;
    req.method = request_line.substr(0, sp1);
    req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    req.version = request_line.substr(sp2 + 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        // Header lines without a colon are skipped.
        if (colon != std::string::npos)
            req.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        pos = end + 2;
    }
    std::size_t length = 0;
    std::string cl = req.header("Content-Length");
    // A missing or non-numeric Content-Length counts as 0.
    if (!cl.empty()) length = std::strtoul(cl.c_str(), nullptr, 10);
    if (length > kMaxBody) return;
    // Without this, a client waiting for 100 Continue would hold back its body until read_more
    // times out.
    if (req.header("Expect") == "100-continue") send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    // Bytes read past the blank line already belong to the body; anything beyond Content-Length is
    // discarded.
    std::string body = buf.substr(head_end + 4);
    while (body.size() < length) {
        if (!read_more(fd, body)) return;
    }
    req.body = body.substr(0, length);

    std::string answer;
    std::chrono::milliseconds stall;
    std::function<void(const HttpRequest &)> watcher;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The request is recorded and the settings are copied in one locked step, so the settings
        // used are the ones in force when this request arrived.
        requests_.push_back(req);
        answer = body_;
        stall = stall_;
        watcher = on_request_;
    }
    cv_.notify_all();
    // The watcher runs after the lock is released, so it may call requests() or the setters
    // without deadlocking on the non-recursive mutex.
    if (watcher) watcher(req);
    if (stall.count() > 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns without replying if the server starts stopping during the stall; wake-ups for
        // new requests only re-check the predicate.
        if (cv_.wait_for(lock, stall, [&] { return !running_; })) return;
    }
    // Connection: close matches accept_loop closing the socket after each request.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer);
}

}  // namespace velto_sim
