/*
 * Lets libserialport drive a pseudo-terminal. The ioctl defined here takes precedence over the
 * system's and turns the refused modem-line requests into success. SerialportLine bind-mounts the
 * slave over a real ttyS node so that the library can look it up. On each failure, open() undoes
 * its own steps through close(), so the mount and the port are released together and error_ names
 * the step that failed.
 */
#include "pty_serialport.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

// The modem-line requests a pseudo-terminal refuses, answered as "no line set" so that
// libserialport opens and configures it. Only those requests, and only when the system
// refused them with ENOTTY; the call is passed on unchanged otherwise.
extern "C" int ioctl(int fd, unsigned long request, ...) {
    using Fn = int (*)(int, unsigned long, void *);
    // Looked up once, on the first call; RTLD_NEXT finds the next ioctl after this one, the C
    // library's.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ioctl"));
    va_list ap;
    va_start(ap, request);
    // The third argument is read as a pointer whatever the request is; the modem-line requests
    // pass an int pointer.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    int r = real(fd, request, arg);
    if (r < 0 && errno == ENOTTY &&
        (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS ||
         request == TIOCMBIC)) {
        if (request == TIOCMGET && arg != nullptr) *static_cast<int *>(arg) = 0;
        return 0;
    }
    return r;
}

namespace velto_bench {

namespace {

// A serial port node known under /sys/class/tty (ttyS0, ttyS1, ...), or empty.
std::string serial_node() {
    DIR *d = opendir("/sys/class/tty");
    if (d == nullptr) return "";
    std::string found;
    // The first ttyS entry that readdir yields and whose /dev node is a character device is taken,
    // so the choice follows the directory's order.
    while (dirent *e = readdir(d)) {
        if (std::strncmp(e->d_name, "ttyS", 4) != 0) continue;
        std::string node = std::string("/dev/") + e->d_name;
        struct stat st {};
        if (stat(node.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) {
            found = node;
            break;
        }
    }
    closedir(d);
    return found;
}

}  // namespace

SerialportLine::~SerialportLine() {
    close();
}

bool SerialportLine::open(const std::string &slave_path, int bits, bool even_parity) {
    close();
    std::string node = serial_node();
    if (node.empty()) {
        error_ = "no serial port node under /sys/class/tty to mount the line over";
        return false;
    }
    // Nothing has been mounted yet, and the close() above has cleared node_, so returning here
    // leaves nothing behind.
    if (mount(slave_path.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        error_ = "cannot mount " + slave_path + " over " + node + ": " + std::strerror(errno) +
                 " (needs the benchmark's own mount namespace)";
        return false;
    }
    node_ = node;
    if (sp_get_port_by_name(node.c_str(), &port_) != SP_OK) {
        error_ = std::string("sp_get_port_by_name: ") + sp_last_error_message();
        close();
        return false;
    }
    if (sp_open(port_, SP_MODE_READ_WRITE) != SP_OK) {
        error_ = std::string("sp_open: ") + sp_last_error_message();
        // The port never opened, so it is freed and set to null here, which leaves close() only
        // the unmount to do.
        sp_free_port(port_);
        port_ = nullptr;
        close();
        return false;
    }
    sp_port_config *config = nullptr;
    if (sp_new_config(&config) != SP_OK) {
        error_ = "sp_new_config failed";
        close();
        return false;
    }
    sp_set_config_baudrate(config, 9600);
    sp_set_config_bits(config, bits);
    sp_set_config_parity(config, even_parity ? SP_PARITY_EVEN : SP_PARITY_NONE);
    sp_set_config_stopbits(config, 1);
    sp_set_config_flowcontrol(config, SP_FLOWCONTROL_NONE);
    sp_return r = sp_set_config(port_, config);
    sp_free_config(config);
    // SP_ERR_FAIL: the read-back check of size and parity, which a pseudo-terminal
    // never holds (see the header).
    if (r != SP_OK && r != SP_ERR_FAIL) {
        error_ = std::string("sp_set_config: ") + sp_last_error_message();
        close();
        return false;
    }
    return true;
}

void SerialportLine::close() {
    if (port_ != nullptr) {
        sp_close(port_);
        sp_free_port(port_);
        port_ = nullptr;
    }
    if (!node_.empty()) {
        // MNT_DETACH unmounts the node even while something still holds it open.
        umount2(node_.c_str(), MNT_DETACH);
        node_.clear();
    }
}

}  // namespace velto_bench
