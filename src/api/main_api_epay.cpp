// The card terminal entries: card payments, whose approved answers are filed under the
// data root's epay/yymmdd folder, and the send-only void, terminate, settlement and
// reboot commands.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/paths.h"
#include "velto/api_epay.h"
#include "velto/epay.h"

namespace {

constexpr int kRecordLen = 600;
constexpr int kRecordBufLen = kRecordLen + 1;  // the record and its terminating 0

constexpr int kCardPaymentType = 22;
constexpr int kVoidType = 30;
constexpr int kSettleType = 50;
constexpr int kTerminateType = 70;
constexpr int kRebootType = 81;

constexpr int kCardPaymentTimeout = 30;  // seconds for a card payment's answer
constexpr int kOtherTimeout = 65;        // seconds for any other type's answer

// Response fields the kiosk reads: the transaction type and the result code.
constexpr int kRspTypeOffset = 0;
constexpr int kRspTypeLen = 2;
constexpr int kRspResultOffset = 78;
constexpr int kRspResultLen = 4;
constexpr char kApproved[] = "0000";

constexpr int kPathLen = 300;  // every result file path stays below this
constexpr char kEpayFolder[] = "epay";
constexpr char kDayTemplate[] = "yymmdd";  // the day folder's name has this length

constexpr useconds_t kSettleUs = 100000;  // pause after draining and after the request

constexpr char kRule[] = "-----------------------------------------------------------";

// The base folder of the result files: <data root>/epay.
bool epay_base(char *out, std::size_t size) {
    return velto::data_path(out, size, kEpayFolder);
}

// Whether the result file of a payment filed under `name` today would stay below the
// path limit: <base>/yymmdd/<name>_tt_rrrr.dat. Checked before anything is sent, so that
// a card is never charged for a payment that could not be filed.
bool result_path_fits(const char *name) {
    if (name == nullptr) return false;
    char base[kPathLen];
    if (!epay_base(base, sizeof base)) return false;
    int n = std::snprintf(nullptr, 0, "%s/%s/%s_%.*s_%.*s.dat", base, kDayTemplate, name,
                          kRspTypeLen, "tt", kRspResultLen, "rrrr");
    return n >= 0 && n < kPathLen;
}

// Drains the line and sends the record until the terminal acknowledges it.
bool send_request(char *record) {
    cleanEDCQ();
    usleep(kSettleUs);
    if (PutReq(kRecordLen, reinterpret_cast<unsigned char *>(record)) != 1) {
        std::puts("PutReq failes");
        return false;
    }
    return true;
}

// A command the terminal answers with an acknowledgement only.
int send_only(char *record, int built) {
    if (built != kRecordLen) return -1;
    if (!send_request(record)) return -1;
    usleep(kSettleUs);
    return 0;
}

// Writes the accepted response (Epay_Buffer, Epay_DataLen - 3 bytes) to its result file.
int file_response(const char *name) {
    const int data_len = Epay_DataLen - 3;  // without STX, ETX and LRC
    char type[kRspTypeLen + 1] = {};
    char result[kRspResultLen + 1] = {};
    std::memcpy(type, Epay_Buffer + kRspTypeOffset, kRspTypeLen);
    std::memcpy(result, Epay_Buffer + kRspResultOffset, kRspResultLen);

    char base[kPathLen];
    char day[kPathLen];
    char path[kPathLen];
    if (!epay_base(base, sizeof base)) return -1;
    get_datecode_path_name(base, day);
    const std::size_t day_len = std::strlen(day);
    int n = std::snprintf(path, sizeof path, "%s/%s_%s_%s.dat", day, name, type, result);
    if (n < 0 || n >= kPathLen) {
        std::puts("\tresult file path too long");
        return -1;
    }
    // Blanks in the file name become "X" (the day folder under the data root holds none
    // on a kiosk; a data root chosen for a test run is left as it is).
    for (char *p = path + day_len; *p != '\0'; ++p) {
        if (*p == ' ') *p = 'X';
    }

    std::printf("%s\n", kRule);
    FILE *f = std::fopen(path, "w");
    if (f == nullptr) {
        std::printf("\tOpen %s error!\n", path);
        return -1;
    }
    bool ok = true;
    for (int i = 0; i < data_len && ok; ++i) ok = std::fputc(Epay_Buffer[i], f) != EOF;
    if (std::fclose(f) != 0) ok = false;
    if (!ok) {
        // A truncated result file must not pass for a filed payment.
        std::printf("\tWrite %s error!\n", path);
        (void)std::remove(path);  // refused either way; a file left behind is truncated
        return -1;
    }
    return 0;
}

// Sends a payment record, waits for the terminal's answer and files an approved one.
int pay(int type, char *record, int built, const char *name) {
    if (built != kRecordLen) return -1;
    if (!result_path_fits(name)) {
        std::puts("\tresult file path too long");
        return -1;
    }
    if (!send_request(record)) return -1;
    usleep(kSettleUs);
    std::printf("%s\n", kRule);
    std::puts("==> Wait Rsp from EDC...");
    ReSetPortInfo();
    const int timeout = (type == kCardPaymentType) ? kCardPaymentTimeout : kOtherTimeout;
    std::printf("\tSet Timeout:[%d] secs\n", timeout);
    int rtn = getRsp(timeout);
    std::printf("rtn=[%d] CurLen:[%d]\n", rtn, Epay_CurLen);
    while (rtn == -3) {  // over-long input: take only what is already waiting
        rtn = getRsp(0);
        std::printf("rtn=[%d] CurLen:[%d]\n", rtn, Epay_CurLen);
    }
    if (rtn == 0) {
        std::printf("\tpass %d secs no response!\n", timeout);
        return -1;
    }
    if (rtn != 1) {
        std::puts("\terror data");
        return -1;
    }
    // A response too short to hold the result code is no approval.
    if (Epay_DataLen - 3 < kRspResultOffset + kRspResultLen ||
        std::memcmp(Epay_Buffer + kRspResultOffset, kApproved, kRspResultLen) != 0) {
        std::puts("\ttransaction error");
        return -1;
    }
    return file_response(name);
}

}  // namespace

int ruva_paid_epay(int type, int amount, char *name) {
    char record[kRecordBufLen];
    int built = get_epay_command(type, amount, record);
    return pay(type, record, built, name);
}

int ruva_paid_epay2(int type, char *text, int amount, char *name) {
    if (type != kCardPaymentType) return -1;
    char record[kRecordBufLen];
    int built = get_epay_command2(type, text, amount, record);
    return pay(type, record, built, name);
}

int ruva_paid_void() {
    char record[kRecordBufLen];
    return send_only(record, get_epay_command(kVoidType, 0, record));
}

int ruva_paid_terminated() {
    char record[kRecordBufLen];
    return send_only(record, get_epay_command(kTerminateType, 0, record));
}

int ruva_settled(int selector) {
    char record[kRecordBufLen];
    return send_only(record, get_settle_command(kSettleType, selector, record));
}

int ruva_reboot() {
    char record[kRecordBufLen];
    return send_only(record, get_reboot_command(kRebootType, record));
}
