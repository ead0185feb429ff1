// A private data root for one test, demo or integrator run: a temporary directory with
// the folders the library uses, made the library's data root through VELTO_DATA_ROOT.
#ifndef VELTO_SIM_DATA_ROOT_H
#define VELTO_SIM_DATA_ROOT_H

#include <array>
#include <string>
#include <vector>

namespace velto_sim {

// The nine device slots of config.ini, in file order after the four unused records.
struct DevicePaths {
    std::string hopper50 = "disable";
    std::string hopper10 = "disable";
    std::string hopper5 = "disable";
    std::string hopper1 = "disable";
    std::string bill = "disable";
    std::string coin = "disable";
    std::string epay = "disable";
    std::string printer = "disable";
    std::string qrcode = "disable";
};

class DataRoot {
  public:
    // Creates <tmp>/velto-XXXXXX with config/, log/, epay/ and xml/, and sets
    // VELTO_DATA_ROOT to it unless set_env is false.
    explicit DataRoot(bool set_env = true);
    // Uses the directory path (created with its folders when missing) and leaves it in
    // place afterwards; sets VELTO_DATA_ROOT only when set_env is true.
    DataRoot(const std::string &path, bool set_env);
    // Removes the directory tree (unless keep() was called).
    ~DataRoot();
    DataRoot(const DataRoot &) = delete;
    DataRoot &operator=(const DataRoot &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &relative) const { return path_ + "/" + relative; }
    void keep() { keep_ = true; }

    // Writes config/config.ini with the given device paths (the four leading records
    // get fixed demo values).
    void write_config(const DevicePaths &devices) const;
    // Writes config/config.ini with exactly these lines.
    void write_config_lines(const std::vector<std::string> &lines) const;

    // Content of a file under the root ("" when missing).
    std::string read(const std::string &relative) const;
    // Files of a folder under the root, sorted by name.
    std::vector<std::string> list(const std::string &relative) const;

  private:
    std::string path_;
    bool keep_ = false;
};

}  // namespace velto_sim

#endif
