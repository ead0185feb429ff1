// A simulated serial device on the master side of a pseudo-terminal. The library opens
// the slave path through MyPort::open exactly as it opens a real device node; the model
// reads what the library sends and answers through write().
#ifndef VELTO_SIM_PTY_DEVICE_H
#define VELTO_SIM_PTY_DEVICE_H

#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velto_sim {

using Bytes = std::vector<std::uint8_t>;

class PtyDevice {
  public:
    PtyDevice();
    virtual ~PtyDevice();
    PtyDevice(const PtyDevice &) = delete;
    PtyDevice &operator=(const PtyDevice &) = delete;

    // Path of the slave side, for config.ini or MyPort::open.
    const std::string &path() const { return slave_path_; }

    // Starts the reader thread that hands every received chunk to on_receive().
    void start();
    // Stops the reader thread (also done by the destructor of the derived model, which
    // must call stop() before its members go away).
    void stop();

    // Hangs the line up, as an unplugged device or a cut cable does: the device side
    // closes, so the library's end reports a hang-up from then on. The model receives
    // and sends nothing more.
    void hang_up();

    // Sends bytes to the library now, or after a delay (without blocking the caller).
    void write(const Bytes &bytes);
    void write(const std::string &text);
    void write_after(std::chrono::milliseconds delay, const Bytes &bytes);

    // Every byte received from the library so far, in order.
    Bytes received() const;
    // Clears the record of received bytes.
    void clear_received();
    // Waits until at least n bytes have been received in total; false on time-out.
    bool wait_received(std::size_t n, std::chrono::milliseconds timeout) const;

    // The line settings in force on the slave side, as tcgetattr reads them back.
    // A Linux pseudo-terminal always runs 8 data bits without parity, whatever was
    // asked for, so character size and parity show what was *requested* only through
    // requested_settings().
    termios line_settings() const;
    // The settings the library last asked for on this device's line (its tcsetattr
    // call), when the library runs in this process. False when none was seen.
    bool requested_settings(termios &out) const;
    // Parks the line now, as the reader does every 50 ms between the library's opens: a
    // test that re-opens the line at once calls it instead of waiting for the reader.
    void park() { park_line(); }

  protected:
    // Called on the reader thread with each chunk received from the library.
    virtual void on_receive(const Bytes &chunk) { (void)chunk; }

  private:
    void reader_loop();
    void park_line();

    int master_fd_ = -1;
    int slave_keep_fd_ = -1;  // keeps the line up while the library re-opens it
    std::string slave_path_;
    std::thread reader_;
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    Bytes received_;
    std::mutex write_mutex_;  // guards delayed_ and, for stop_cv_, stopping_
    std::condition_variable stop_cv_;
    std::vector<std::thread> delayed_;
    std::atomic<bool> stopping_{false};
    int wake_fd_[2] = {-1, -1};  // stop() wakes the reader through this pipe
};

// A device model driven by a script: a handler sees each received chunk and may answer.
class ScriptedDevice : public PtyDevice {
  public:
    using Handler = std::function<void(ScriptedDevice &, const Bytes &)>;
    explicit ScriptedDevice(Handler handler = nullptr);
    ~ScriptedDevice() override;

  protected:
    void on_receive(const Bytes &chunk) override;

  private:
    Handler handler_;
};

}  // namespace velto_sim

#endif
