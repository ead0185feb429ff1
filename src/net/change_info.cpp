// Change-info upload: after the cash machine paid out a change request that carries a
// special order id, the coin counts are posted to the change-info server of the
// kiosk's internal network. The outcome is printed on standard output only.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/trace.h"
#include "base/settings_check.h"
#include "velto/net.h"

namespace {

constexpr int kChangeInfoPort = 5061;
constexpr const char kTraceFile[] = "/tmp/httpLog.txt";
// The service loop answers no cash command while an upload runs, so a dead or stalled
// server may hold it for a bounded time only: 3 s to connect, 5 s for the whole
// exchange (a few hundred bytes on the kiosk's LAN).
constexpr long kConnectTimeoutMs = 3000;
constexpr long kTotalTimeoutMs = 5000;
// The server's answer is a short acknowledgement; anything beyond this is not kept.
constexpr std::size_t kMaxBody = 64 * 1024;
// "http://" + a dotted quad (at most 15 characters) + ":5061/" and the NUL.
constexpr std::size_t kUrlSize = 7 + 15 + 6 + 1;
// Seven parameters with their names and at most 11 characters per number.
constexpr std::size_t kFormSize = 256;

std::once_flag g_curl_init;

std::size_t keep_body(char *data, std::size_t size, std::size_t count, void *user) {
    auto *body = static_cast<std::string *>(user);
    std::size_t n = size * count;
    if (body->size() < kMaxBody) body->append(data, std::min(n, kMaxBody - body->size()));
    return n;
}

// Writes libcurl's trace of the exchange: "* " for its notes, "> " and "< " before the
// headers and data sent and received.
int trace(CURL *, curl_infotype type, char *data, std::size_t size, void *user) {
    FILE *file = static_cast<FILE *>(user);
    const char *mark = nullptr;
    switch (type) {
        case CURLINFO_TEXT:
            mark = "* ";
            break;
        case CURLINFO_HEADER_OUT:
        case CURLINFO_DATA_OUT:
            mark = "> ";
            break;
        case CURLINFO_HEADER_IN:
        case CURLINFO_DATA_IN:
            mark = "< ";
            break;
        default:
            return 0;
    }
    std::fputs(mark, file);
    std::fwrite(data, 1, size, file);
    if (size == 0 || data[size - 1] != '\n') std::fputc('\n', file);
    return 0;
}

// The trace file, truncated, or null. The path is fixed in /tmp, where anyone may
// plant a symbolic link at it: a link is not followed (no trace is written then, the
// upload still goes out), so the kiosk never overwrites the file a link points at.
FILE *open_trace_file() {
    int fd = ::open(kTraceFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) ::close(fd);
    return f;
}

// The connection's socket, not inherited by the programs the library starts.
curl_socket_t open_socket(void *, curlsocktype, curl_sockaddr *address) {
    return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

void http_post(int specialid, int count50, int count10, int count5, int count1) {
    // The change-info server is VELTO_CHANGEINFO_HOST; nothing is sent with invalid
    // settings (the refusal is logged).
    if (!velto::settings_sound("http_post")) return;
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    char url[kUrlSize];
    std::snprintf(url, sizeof url, "http://%s:%d/", velto::settings().changeinfo_host,
                  kChangeInfoPort);
    // Names and values are plain words and decimal numbers: nothing needs escaping.
    char form[kFormSize];
    std::snprintf(form, sizeof form,
                  "service=order&operation=upload_return_change_info&specialid=%d&50=%d&10=%d&"
                  "5=%d&1=%d",
                  specialid, count50, count10, count5, count1);

    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        velto::trace("http_post: cannot create the HTTP client\r\n");
        velto::trace_flush();
        return;
    }
    // The trace holds the latest upload only, so it cannot fill /tmp on a board that
    // runs for months.
    FILE *trace_file = open_trace_file();
    char error[CURL_ERROR_SIZE] = "";
    std::string body;
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form);  // form-encoded POST
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);  // the host's signals stay its own
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");  // always straight to the kiosk's LAN
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    if (trace_file != nullptr) {
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, trace);
        curl_easy_setopt(curl, CURLOPT_DEBUGDATA, trace_file);
    }

    CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        velto::trace("%s\r\n", error[0] != '\0' ? error : curl_easy_strerror(rc));
    } else {
        velto::trace("%s\r\n", body.c_str());
        velto::trace("Success.\r\n");
    }
    velto::trace_flush();
    curl_easy_cleanup(curl);
    if (trace_file != nullptr) (void)std::fclose(trace_file);  // a trace, best effort
}
