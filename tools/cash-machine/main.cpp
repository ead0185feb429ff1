// velto-cash-machine: the cash machine's board program. It starts the library in the
// cash machine role (bill and coin acceptors, UDP port 3001) and hands its thread to the
// service loop, which answers the kiosk application's cash commands until the process
// ends. Started by the velto-cash-machine.service unit on a kiosk board, and by the
// simulated kiosk.
//
//   velto-cash-machine [--data-root DIR] [--ready-fd N]
//   velto-cash-machine --version | --help
//
// Exit statuses: 0 when the board has no config.ini (nothing to run), 255 when the
// start-up failed (a device that could not be brought up, a bad deployment setting; the
// log and the PMS say which), 2 for a usage error. Once serving it never ends by itself.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velto_api.h"

namespace {

constexpr char kProgram[] = "velto-cash-machine";
constexpr char kDefaultDataRoot[] = "/lpr_data";

void usage(FILE *to) {
    std::fprintf(to,
                 "usage: %s [--data-root DIR] [--ready-fd N]\n"
                 "       %s --version | --help\n",
                 kProgram, kProgram);
}

void help() {
    usage(stdout);
    std::printf(
        "\n"
        "Runs the kiosk's cash machine: brings up the bill and coin acceptors named in\n"
        "<data root>/config/config.ini (about 14 s of fixed pauses) and then answers the\n"
        "kiosk application's cash commands on UDP port 3001 until it is stopped.\n"
        "Deployment settings come from <data root>/config/velto.conf and the environment\n"
        "(VELTO_APM_ALLOW, VELTO_APM_CHANGE_HOST, VELTO_CHANGEINFO_HOST, VELTO_TRACE,\n"
        "VELTO_APM_KEY); they are logged at start-up, a key only as set or not set.\n"
        "\n"
        "  --data-root DIR  the data root (default: $VELTO_DATA_ROOT, else /lpr_data)\n"
        "  --ready-fd N     once the devices are up, write one byte to descriptor N and\n"
        "                   close it (for a supervisor that waits for the service)\n"
        "  --version        print the version and exit\n"
        "  --help           print this text and exit\n"
        "\n"
        "Exit statuses: 0 without config.ini (nothing to run), 255 when the start-up\n"
        "failed (see the log under <data root>/log), 2 for a usage error.\n");
}

// A descriptor number from the command line: digits only, above standard error, open in
// this process; marked close-on-exec.
bool parse_fd(const char *text, int *fd) {
    if (text == nullptr || text[0] < '0' || text[0] > '9') return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < 3 || v > INT_MAX) return false;
    int flags = fcntl(static_cast<int>(v), F_GETFD);
    if (flags < 0) return false;
    // Not inherited by the commands the library runs at start-up, so that the supervisor
    // sees the pipe close when this process ends before it is ready.
    if (fcntl(static_cast<int>(v), F_SETFD, flags | FD_CLOEXEC) < 0) return false;
    *fd = static_cast<int>(v);
    return true;
}

// The value a setting has for this process, for the start-up log: the environment's when
// set and not empty, else the settings file's line, else "" (the default). The library has
// already read and validated both by the time this runs; this only shows where each value
// came from. *from is "environment", "velto.conf" or "default".
void setting_value(const char *root, const char *name, char *out, std::size_t size,
                   const char **from) {
    out[0] = '\0';
    *from = "default";
    const char *env = std::getenv(name);
    if (env != nullptr && env[0] != '\0') {
        std::snprintf(out, size, "%s", env);
        *from = "environment";
        return;
    }
    char path[PATH_MAX];
    int n = std::snprintf(path, sizeof path, "%s/config/velto.conf", root);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return;
    FILE *f = std::fopen(path, "re");
    if (f == nullptr) return;
    char line[2048];  // as long as a line the library takes
    while (std::fgets(line, sizeof line, f) != nullptr) {
        char *p = line;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == '#') continue;
        char *eq = std::strchr(p, '=');
        if (eq == nullptr) continue;
        char *name_end = eq;
        while (name_end > p && (name_end[-1] == ' ' || name_end[-1] == '\t')) --name_end;
        if (static_cast<std::size_t>(name_end - p) != std::strlen(name) ||
            std::strncmp(p, name, std::strlen(name)) != 0)
            continue;
        char *v = eq + 1;
        while (*v == ' ' || *v == '\t') ++v;
        std::size_t len = std::strlen(v);
        while (len > 0 && (v[len - 1] == '\n' || v[len - 1] == '\r' || v[len - 1] == ' ' ||
                           v[len - 1] == '\t'))
            v[--len] = '\0';
        if (len > 0) {
            std::snprintf(out, size, "%s", v);
            *from = "velto.conf";
        }
        break;
    }
    (void)std::fclose(f);  // read-only
}

// Logs the cash machine's settings in one line. Only the settings this role acts on; the
// e-invoice identity (and its AES key) is the kiosk application's and is never shown, the
// cash channel's keys only as set or not set.
void log_settings(const char *root) {
    struct Shown {
        const char *name;
        const char *when_default;  // what the default means
    };
    static const Shown kShown[] = {
        {"VELTO_APM_ALLOW", "127.0.0.1"},
        {"VELTO_APM_CHANGE_HOST", "unset, change requests refused"},
        {"VELTO_CHANGEINFO_HOST", "127.0.0.1"},
        {"VELTO_TRACE", "on"},
    };
    char line[2048];
    int used = std::snprintf(line, sizeof line, "%s: settings: data root=%s", kProgram, root);
    for (const Shown &s : kShown) {
        char value[300];
        const char *from = "default";
        setting_value(root, s.name, value, sizeof value, &from);
        if (used < 0 || static_cast<std::size_t>(used) >= sizeof line) break;
        used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used),
                              ", %s=%.256s (%s)", s.name, value[0] != '\0' ? value : s.when_default,
                              from);
    }
    // The cash channel's keys: only whether each is set and where from, never a value.
    struct Key {
        const char *name;
        int bit;
    };
    static const Key kKeys[] = {{"VELTO_APM_KEY", VELTO_KEY_APM},
                                {"VELTO_APM_KEY_ROLLOVER", VELTO_KEY_APM_ROLLOVER}};
    int keys = 0;
    (void)ruva_check_settings(nullptr, 0, &keys);  // sound: the start-up checked them
    for (const Key &k : kKeys) {
        const char *env = std::getenv(k.name);
        const bool set = (keys & k.bit) != 0;
        const char *from =
            !set ? "default" : (env != nullptr && env[0] != '\0' ? "environment" : "velto.conf");
        if (used < 0 || static_cast<std::size_t>(used) >= sizeof line) break;
        used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used),
                              ", %s=%s (%s)", k.name, set ? "set" : "not set", from);
    }
    if (used >= 0 && static_cast<std::size_t>(used) < sizeof line - 1) {
        line[used] = '\n';
        line[used + 1] = '\0';
    } else {
        line[sizeof line - 2] = '\n';
        line[sizeof line - 1] = '\0';
    }
    write_log(line);
}

}  // namespace

int main(int argc, char **argv) {
    // A console or ready pipe whose reader has gone must not end the cash machine.
    signal(SIGPIPE, SIG_IGN);
    // The console is the journal (or a file) under a service manager: each line goes out
    // as it is printed, not in blocks, so that the journal shows the cash machine live.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char *data_root = nullptr;
    int ready_fd = -1;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--help") == 0) {
            help();
            return 0;
        }
        if (std::strcmp(a, "--version") == 0) {
            std::printf("%s %s\n", kProgram, ruva_version());
            // The loaded library's product version is its build version up to the "+".
            const char *v = ruva_version();
            const std::size_t n = std::strcspn(v, "+");
            if (n != std::strlen(VELTO_API_VERSION_TEXT) ||
                std::strncmp(v, VELTO_API_VERSION_TEXT, n) != 0)
                std::printf("(built against libvelto_api %s)\n", VELTO_API_VERSION_TEXT);
            return 0;
        }
        if (std::strcmp(a, "--data-root") == 0 && i + 1 < argc) {
            data_root = argv[++i];
            if (data_root[0] == '\0') {
                std::fprintf(stderr, "%s: --data-root takes a directory\n", kProgram);
                return 2;
            }
        } else if (std::strcmp(a, "--ready-fd") == 0 && i + 1 < argc) {
            if (!parse_fd(argv[++i], &ready_fd)) {
                std::fprintf(stderr, "%s: --ready-fd takes an open descriptor above 2, not %s\n",
                             kProgram, argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "%s: unknown or incomplete option %s\n", kProgram, a);
            usage(stderr);
            return 2;
        }
    }
    if (data_root != nullptr) {
        // The library finds its files (config.ini, velto.conf, the log) there.
        if (setenv("VELTO_DATA_ROOT", data_root, 1) != 0) {
            std::fprintf(stderr, "%s: cannot set VELTO_DATA_ROOT: %s\n", kProgram,
                         std::strerror(errno));
            return 2;
        }
    }
    const char *root = std::getenv("VELTO_DATA_ROOT");
    if (root == nullptr || root[0] == '\0') root = kDefaultDataRoot;

    // The start-up entry ends the process itself when config.ini is missing (status 0)
    // or a device or setting fails (status 255); say the first on standard error, since
    // the library leaves no log then.
    char config[PATH_MAX];
    int n = std::snprintf(config, sizeof config, "%s/config/config.ini", root);
    struct stat st;
    if (n > 0 && static_cast<std::size_t>(n) < sizeof config && stat(config, &st) != 0)
        std::fprintf(stderr, "%s: %s not found: nothing to run\n", kProgram, config);
    std::fflush(stderr);

    if (ruva_init_apm_api() != 0) {
        std::fprintf(stderr, "%s: the cash machine did not start\n", kProgram);
        return 255;
    }
    log_settings(root);
    char serving[128];
    std::snprintf(serving, sizeof serving, "%s: %s serving cash commands\n", kProgram,
                  ruva_version());
    write_log(serving);
    if (ready_fd >= 0) {
        // A supervisor waiting for the devices to be up. One that has gone makes the
        // write fail (SIGPIPE is ignored); the service goes on either way.
        const char r = 'r';
        ssize_t w;
        do {
            w = write(ready_fd, &r, 1);
        } while (w < 0 && errno == EINTR);
        close(ready_fd);
    }
    ruva_process_shared_apm();
    return 0;
}
