// Receipt printer: its serial line, the ESC/POS command strings, the sample e-invoice
// lines, the Big5/UTF-8 converters and the paced writing of print jobs.
#include <iconv.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/trace.h"
#include "base/device_table.h"
#include "base/line_io.h"
#include "print/big5_labels.h"
#include "print/print_job.h"
#include "velto/print.h"

// ---------------------------------------------------------------------------
// Command strings
// ---------------------------------------------------------------------------

unsigned char InitializePrinter[2] = {0x1B, 0x40};
unsigned char BoldOn[3] = {0x1B, 0x45, 0x01};
unsigned char BoldOff[3] = {0x1B, 0x45, 0x00};
unsigned char DoubleOn[3] = {0x1D, 0x21, 0x11};
unsigned char DoubleOff[3] = {0x1D, 0x21, 0x00};
unsigned char PageMode[2] = {0x1B, 0x4C};
unsigned char DPI203[4] = {0x1D, 0x50, 0x00, 0xCB};
// x 0, y 0, width 0x01C8 (456), height 0x01D0 (464).
unsigned char PageSize1[10] = {0x1B, 0x57, 0x00, 0x00, 0x00, 0x00, 0xC8, 0x01, 0xD0, 0x01};
unsigned char PageSize2[3] = {0x1B, 0x54, 0x00};
unsigned char LogoLocY[4] = {0x1D, 0x24, 0x32, 0x00};
unsigned char LogoLocY2[4] = {0x1D, 0x24, 0x05, 0x00};
unsigned char TitleLocY[4] = {0x1D, 0x24, 0x73, 0x00};
unsigned char DateLocY[4] = {0x1D, 0x24, 0xA5, 0x00};
unsigned char InvoiceNumLocY[4] = {0x1D, 0x24, 0xD7, 0x00};
unsigned char BarcodeX[4] = {0x1B, 0x24, 0x0A, 0x00};
unsigned char BarcodeY[4] = {0x1D, 0x24, 0x6E, 0x01};
unsigned char BarcodePrint[3] = {0x1D, 0x48, 0x00};
unsigned char BarcodeHeight[3] = {0x1D, 0x68, 0x30};
unsigned char BarcodeLine[3] = {0x1D, 0x77, 0x01};
unsigned char BarcodeInit[3] = {0x1D, 0x6B, 0x04};
unsigned char Qrcode1LocX[4] = {0x1B, 0x24, 0x14, 0x00};
unsigned char Qrcode1LocY[4] = {0x1D, 0x24, 0x8C, 0x01};
unsigned char Qrcode1Mode[9] = {0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00};
unsigned char Qrcode1Size[8] = {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x04};
unsigned char Qrcode1ECC[8] = {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x31};
// Parameter length 0x50 = 80: the three bytes 31 50 30 and 77 bytes of symbol data.
unsigned char Qrcode1Store[8] = {0x1D, 0x28, 0x6B, 0x50, 0x00, 0x31, 0x50, 0x30};
unsigned char Qrcode1Print[8] = {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30};
unsigned char Qrcode2LocX[4] = {0x1B, 0x24, 0xD2, 0x00};
unsigned char Qrcode2LocY[4] = {0x1D, 0x24, 0x8C, 0x01};
unsigned char Qrcode2Mode[9] = {0x1D, 0x28, 0x6B, 0x04, 0x00, 0x31, 0x41, 0x32, 0x00};
unsigned char Qrcode2Size[8] = {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x04};
unsigned char Qrcode2ECC[8] = {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x45, 0x31};
unsigned char Qrcode2Store[8] = {0x1D, 0x28, 0x6B, 0x50, 0x00, 0x31, 0x50, 0x30};
unsigned char Qrcode2Print[8] = {0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x51, 0x30};
unsigned char FinalLocX[4] = {0x1B, 0x24, 0x14, 0x00};
unsigned char FinalLocY[4] = {0x1D, 0x24, 0x32, 0x02};
unsigned char Finish[1] = {0x0C};
unsigned char DetailList1[3] = {0x1B, 0x61, 0x31};
unsigned char DetailList2[3] = {0x1B, 0x61, 0x30};
unsigned char CutPaper[3] = {0x1B, 0x69, 0x00};
unsigned char CutPaper2[3] = {0x1B, 0x6D, 0x00};

char monthstr[12][50] = {"01-02", "01-02", "03-04", "03-04", "05-06", "05-06",
                         "07-08", "07-08", "09-10", "09-10", "11-12", "11-12"};

// ---------------------------------------------------------------------------
// Label lines and the sample e-invoice
// ---------------------------------------------------------------------------

char LogoContent[18] = BIG5_LOGO "\r\n";
char TitleContent[18] = BIG5_TITLE "\r\n";
char DetailTitle[13] = BIG5_DETAIL_TITLE "\r\n";
char ItemTitle[14] = BIG5_ITEM_TITLE "\r\n";

char DateContent[50] = "   108" BIG5_YEAR "07-08" BIG5_MONTH "\r\n";
char InvoiceNumContent[50] = "SR-80717864\r\n";
char PaidTime[50] = " 2019-08-28 12:37:08  " BIG5_FORMAT ":25\r\n";
char Random[50] = " " BIG5_RANDOM_CODE ": 1909    " BIG5_TOTAL ": 425\r\n";
char Taxnum[50] = " " BIG5_SELLER ": 12345678  " BIG5_BUYER ": 87654321\r\n";
char BarcodeContent[50] = "10808SR807178641909";
char Qrcode1Content[78] =
    "0123456789012345678901234567890123456789012345678901234567890123456789"
    "0123456";
char Qrcode2Content[78] =
    "0123456789012345678901234567890123456789012345678901234567890123456789"
    "0123456";
char Entrytime[50] = "\r\n" BIG5_ENTRY_TIME ": 2019-08-10 10:20:30\r\n";
char Machine[50] = BIG5_LOCATION ": Velto   " BIG5_MACHINE ": 1234\r\n";
char ItemList1[50] = " " BIG5_ITEM " 20 * " BIG5_QUANTITY " 1 = 20TX\r\n";
char ItemList2[50] = " " BIG5_SALES ": $20     " BIG5_TAX ": $0\r\n";
char ItemList3[50] = " " BIG5_TOTAL ": $20\r\n";

// ---------------------------------------------------------------------------
// Serial line
// ---------------------------------------------------------------------------

int printer_init(MyPort *port) {
    return velto::open_device(port, velto::Device::Printer);
}

// ---------------------------------------------------------------------------
// Text conversion
// ---------------------------------------------------------------------------

namespace {

// Converts input (n bytes) from one character set to the other into output, which holds
// capacity bytes. The output is zero-filled first and the conversion may use all but its
// last byte, so the text always ends with a zero inside the capacity. iconv stops at a
// character that no longer fits or at an invalid sequence; what was converted stays.
void convert(const char *to, const char *from, char *input, char *output, std::size_t n,
             std::size_t capacity) {
    std::memset(output, 0, capacity);
    iconv_t cd = iconv_open(to, from);
    // (iconv_t)-1 is iconv_open's failure value.
    if (cd == reinterpret_cast<iconv_t>(-1)) return;  // NOLINT(performance-no-int-to-ptr)
    char *in = input;
    std::size_t in_left = n;
    char *out = output;
    std::size_t out_left = capacity - 1;
    iconv(cd, &in, &in_left, &out, &out_left);
    iconv_close(cd);
}

}  // namespace

void b2u(char *input, char *output) {
    velto::trace_text("\nConvert code From big5 to UTF-8...");
    if (input == nullptr || output == nullptr) return;
    std::size_t n = std::strlen(input);
    convert("UTF-8", "big5", input, output, n, (n / 2) * 3 + 1);  // 2 Big5 bytes -> 3 UTF-8
}

void u2b(char *input, char *output) {
    velto::trace_text("\nConvert code From UTF-8 to big5...");
    if (input == nullptr || output == nullptr) return;
    std::size_t n = std::strlen(input);
    convert("big5", "UTF-8", input, output, n, (n / 3) * 2 + 1);  // 3 UTF-8 bytes -> 2 Big5
}

// ---------------------------------------------------------------------------
// Print jobs
// ---------------------------------------------------------------------------

namespace velto {

void PrintJob::step() {
    if (steps_.empty()) steps_.reserve(8);  // the longest job, a business e-invoice
    steps_.emplace_back();
}

void PrintJob::add(const unsigned char *bytes, std::size_t n) {
    if (steps_.empty()) step();
    Step &s = steps_.back();
    if (!ok_ || n > kStepSize - s.len) {
        ok_ = false;
        return;
    }
    std::memcpy(s.data + s.len, bytes, n);
    s.len += n;
}

void PrintJob::text(const char *s) {
    if (s == nullptr) {
        ok_ = false;
        return;
    }
    add(reinterpret_cast<const unsigned char *>(s), std::strlen(s));
}

void PrintJob::line(const char *format, ...) {
    char buf[kLineSize];
    va_list ap;
    va_start(ap, format);
    // va_start is above; the analyser loses it through the std:: name.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf) {
        ok_ = false;
        return;
    }
    add(reinterpret_cast<const unsigned char *>(buf), static_cast<std::size_t>(n));
}

bool PrintJob::send(MyPort *port, const std::function<void(std::size_t)> &before_step) {
    if (!ok_ || port == nullptr || steps_.empty()) return false;
    for (std::size_t i = 0; i < steps_.size(); ++i) {
        if (before_step) before_step(i);
        Step &s = steps_[i];
        int len = static_cast<int>(s.len);  // at most kStepSize
        if (!line_send(port, s.data, len)) return false;
        if (i + 1 < steps_.size()) pause_us(kPauseUs);
    }
    return true;
}

}  // namespace velto
