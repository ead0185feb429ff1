// Shared by the printing tests: a printer on a pseudo-terminal opened as the kiosk opens
// it, byte helpers for expected print steps, and a fixed calendar for the e-invoice
// module. Include from one source file per test program (it defines the calendar hook).
#ifndef VELTO_TEST_PRINT_SUPPORT_H
#define VELTO_TEST_PRINT_SUPPORT_H

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "test_support.h"
#include "velto_api.h"
#include "velto_sim/printer_sink.h"

namespace velto_test {

using velto_sim::Bytes;

// The date the e-invoice module takes for today while a test has set one: a compact
// detail time (yymmddhhmmssmmm); empty for the real clock.
inline std::string &print_today() {
    static std::string today;
    return today;
}

// A step's expected bytes, put together from command strings and texts.
class StepBytes {
  public:
    template <std::size_t N>
    StepBytes &operator<<(const unsigned char (&command)[N]) {
        bytes_.insert(bytes_.end(), command, command + N);
        return *this;
    }
    StepBytes &operator<<(const std::string &text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }
    StepBytes &operator<<(const char *text) { return *this << std::string(text); }
    StepBytes &operator<<(const Bytes &raw) {
        bytes_.insert(bytes_.end(), raw.begin(), raw.end());
        return *this;
    }
    operator Bytes() const { return bytes_; }

  private:
    Bytes bytes_;
};

inline std::string text_of(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

// A test with its own data root and the printer on Comport_printer, opened through
// printer_init from config.ini as the kiosk does.
class PrinterTest : public DataRootTest {
  protected:
    void SetUp() override {
        velto_sim::DevicePaths d;
        d.printer = printer.path();
        root.write_config(d);
        init_config();
        ASSERT_EQ(printer_init(&Comport_printer), 1);
        std::memcpy(page_size_, PageSize1, sizeof page_size_);
    }
    // PageSize1 is process-wide: what a test's tickets left there is put back.
    void TearDown() override {
        print_today().clear();
        std::memcpy(PageSize1, page_size_, sizeof page_size_);
    }

    // The steps of the job that has just been printed.
    std::vector<Bytes> printed_steps() {
        EXPECT_TRUE(printer.wait_idle());
        return printer.steps();
    }

    velto_sim::PrinterSink printer;

  private:
    unsigned char page_size_[sizeof PageSize1];
};

}  // namespace velto_test

// The e-invoice module's calendar hook: today's date as the test set it, or the clock.
extern "C" int velto_test_print_clock(char *out) {
    const std::string &today = velto_test::print_today();
    if (today.empty()) return 0;
    return std::snprintf(out, 24, "%s", today.c_str());
}

#endif
