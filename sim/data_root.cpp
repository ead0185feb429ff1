/*
 * Builds a data directory with config, log, epay and xml subdirectories. It is either a fresh
 * temporary directory, which the destructor deletes, or a given path, which is kept; either one
 * can be exported through VELTO_DATA_ROOT. Helpers write config/config.ini and read files or list
 * directories relative to the root.
 */
#include "velto_sim/data_root.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velto_sim {

namespace fs = std::filesystem;

DataRoot::DataRoot(bool set_env) {
    std::string tmpl = (fs::temp_directory_path() / "velto-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable NUL-terminated buffer.
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
    // mkdtemp creates the directory for its owner only; 0755 lets others read and enter it.
    chmod(path_.c_str(), 0755);
    for (const char *d : {"config", "log", "epay", "xml"}) fs::create_directories(path_ + "/" + d);
    if (set_env) setenv("VELTO_DATA_ROOT", path_.c_str(), 1);
}

DataRoot::DataRoot(const std::string &path, bool set_env) : path_(path), keep_(true) {
    for (const char *d : {"config", "log", "epay", "xml"}) fs::create_directories(path_ + "/" + d);
    chmod(path_.c_str(), 0755);
    if (set_env) setenv("VELTO_DATA_ROOT", path_.c_str(), 1);
}

DataRoot::~DataRoot() {
    if (keep_) return;
    std::error_code ec;
    // The error_code overload stops a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
}

void DataRoot::write_config(const DevicePaths &d) const {
    write_config_lines({
        "station_id APM01",
        "pms_host 127.0.0.1",
        "apm_host 127.0.0.1",
        "reserved none",
        "hopper50 " + d.hopper50,
        "hopper10 " + d.hopper10,
        "hopper5 " + d.hopper5,
        "hopper1 " + d.hopper1,
        "bill " + d.bill,
        "coin " + d.coin,
        "epay " + d.epay,
        "printer " + d.printer,
        "qrcode " + d.qrcode,
    });
}

void DataRoot::write_config_lines(const std::vector<std::string> &lines) const {
    std::ofstream out(file("config/config.ini"), std::ios::trunc);
    for (const auto &l : lines) out << l << "\n";
}

std::string DataRoot::read(const std::string &relative) const {
    std::ifstream in(file(relative), std::ios::binary);
    // A missing or unreadable file reads as an empty string, the same as an empty file.
    if (!in) return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> DataRoot::list(const std::string &relative) const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code overload a missing directory gives no entries, so the list is empty.
    // Sorting makes the order independent of the file system.
    for (const auto &e : fs::directory_iterator(file(relative), ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace velto_sim
