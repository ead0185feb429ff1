// The card terminal entries: card payments, whose approved answers are filed under the
// data root's epay/yymmdd folder, and the send-only void, terminate, settlement and
// reboot commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/device_state.h"
#include "base/clock.h"
#include "base/line_io.h"
#include "base/log_internal.h"
#include "base/paths.h"
#include "base/trace.h"
#include "epay/epay_internal.h"
#include "epay/epay_record.h"
#include "velto/api_epay.h"
#include "velto/epay.h"
#include "velto/net.h"

namespace {

using velto::kRecordLen;
constexpr int kRecordBufLen = kRecordLen + 1;  // the record and its terminating 0

constexpr int kCardPaymentType = VELTO_EPAY_TYPE_CARD;
constexpr int kVoidType = 30;
constexpr int kSettleType = 50;
constexpr int kTerminateType = 70;
constexpr int kRebootType = 81;

constexpr int kCardPaymentTimeout = 30;  // seconds for a card payment's answer
constexpr int kOtherTimeout = 65;        // seconds for any other type's answer

// Response fields the kiosk reads: the transaction type and the result code, and the
// amount ("%010d00"): an answer naming another amount than the request's belongs to
// another payment.
constexpr int kRspTypeLen = velto::field_width(velto::kTypeField);
constexpr int kRspResultLen = velto::field_width(velto::kResultField);
constexpr char kApproved[] = "0000";
static_assert(sizeof kApproved - 1 == kRspResultLen, "a result code is four characters");
constexpr int kAmountOffset = velto::field_offset(velto::kAmountField);
constexpr int kAmountLen = velto::field_width(velto::kAmountField);

constexpr int kPathLen = 300;  // every result file path stays below this
// A result file is written under this suffix first and renamed once it is whole; one that
// could not be written whole stays under it.
constexpr char kPartialSuffix[] = ".partial";
constexpr int kPartialPathLen = kPathLen + sizeof kPartialSuffix - 1;
// Log line and PMS report about a payment: the entry's name, two paths and a reason.
constexpr int kReportLen = 3 * kPathLen + 200;
constexpr char kEpayFolder[] = "epay";
constexpr char kDayTemplate[] = "yymmdd";  // the day folder's name has this length

constexpr int kSettleUs = 100000;  // pause after draining and after the request

constexpr char kRule[] = "-----------------------------------------------------------";

// The base folder of the result files: <data root>/epay.
bool epay_base(char *out, std::size_t size) {
    return velto::data_path(out, size, kEpayFolder);
}

// A name stem that would put the result file outside its day folder ("/" in it) or hide
// it ("." first, which also covers ".." and "../").
bool stem_acceptable(const char *name) {
    return name != nullptr && name[0] != '.' && std::strchr(name, '/') == nullptr;
}

// Writes a line to the log and sends the same text to the PMS: what the operator must
// know about a card payment (money moved but not filed, an answer for another amount).
void log_and_report(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_and_report(const char *fmt, ...) {
    char text[kReportLen];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    velto::write_logf("%s", text);
    send_pms_message(text);  // drops the newline at the end (in this copy) for the report
}

// A field of the accepted response copied for a log line (out holds the field's width and
// a NUL): printable characters only, never a quote (the PMS report is quoted with '), and
// '?' for each character past the end of a short response.
void field_text(int field, char *out) {
    const unsigned char *response = velto::epay_response();
    const int have = velto::epay_response_len();
    const int offset = velto::field_offset(field);
    const int len = velto::field_width(field);
    for (int i = 0; i < len; ++i) {
        const unsigned char c = offset + i < have ? response[offset + i] : 0;
        out[i] = (c >= 0x20 && c < 0x7F && c != '\'') ? static_cast<char>(c) : '?';
    }
    out[len] = '\0';
}

// Whether the accepted response names an amount other than the request's. Terminals
// that leave the field blank or put anything but digits in it are not contradicted: only
// a field of twelve digits is compared.
bool names_other_amount(const char *record) {
    const unsigned char *field = velto::epay_response_field(velto::kAmountField);
    if (field == nullptr) return false;
    for (int i = 0; i < kAmountLen; ++i) {
        if (field[i] < '0' || field[i] > '9') return false;
    }
    return std::memcmp(field, record + kAmountOffset, kAmountLen) != 0;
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
    velto::pause_us(kSettleUs);
    if (PutReq(kRecordLen, reinterpret_cast<unsigned char *>(record)) != 1) {
        velto::trace_puts("PutReq failes");
        return false;
    }
    return true;
}

// A command the terminal answers with an acknowledgement only.
int send_only(char *record, int built) {
    velto::DeviceUse card(velto::Device::Epay);
    if (!card) return -1;
    if (built != kRecordLen) return -1;
    if (!send_request(record)) return -1;
    velto::pause_us(kSettleUs);
    return 0;
}

// Writes the whole of len bytes to fd; false with errno set when that failed.
bool write_all(int fd, const unsigned char *data, int len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, static_cast<std::size_t>(len));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        len -= static_cast<int>(n);
    }
    return true;
}

// What a card payment came to, for ruva_card_payment's result (the older entries give
// 0 for approved and -1 for anything else).
struct Outcome {
    int code = VELTO_CARD_REFUSED;
    char result[kRspResultLen + 1] = "";  // the terminal's result code, "" without an answer
    bool filed = false;
    char path[VELTO_CARD_PATH_SIZE] = "";  // where the approved answer is, "" when nowhere
};
static_assert(kPartialPathLen <= VELTO_CARD_PATH_SIZE, "a kept .partial path fits the result");
static_assert(kRspResultLen == VELTO_EPAY_RESULT_LEN, "the result code of the public header");

// Second and later approvals under one name on one day are filed as <stem>_2.dat up to
// <stem>_9999.dat: far more payments than a kiosk takes in a day under one name.
constexpr int kMaxCopies = 9999;

// The path of copy k (1: the documented name itself) of the result file
// <day>/<name>_<type>_<result>.dat into out, blanks in the file name made "X". False when
// it would not stay below the path limit.
bool result_path(char (&out)[kPathLen], const char *day, const char *name, const char *type,
                 const char *result, int k) {
    char copy[16] = "";  // "_" and at most four digits
    if (k > 1) std::snprintf(copy, sizeof copy, "_%d", k);
    int n = std::snprintf(out, sizeof out, "%s/%s_%s_%s%s.dat", day, name, type, result, copy);
    if (n < 0 || n >= kPathLen) return false;
    // Blanks in the file name become "X" (the day folder under the data root holds none
    // on a kiosk; a data root chosen for a test run is left as it is).
    for (char *p = out + std::strlen(day); *p != '\0'; ++p) {
        if (*p == ' ') *p = 'X';
    }
    return true;
}

// Whether a file (or anything else) has the name path. A name that cannot be looked at is
// left to the create, which then says why.
bool exists(const char *path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

// Gives the whole file `from` the name `to` unless a file of that name is there: never
// replaces one. False with errno EEXIST when `to` is taken.
bool rename_no_replace(const char *from, const char *to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the no-replace rename: a link fails on a taken name as well.
    if (::link(from, to) != 0) return false;
    (void)::unlink(from);
    return true;
}

// Files the accepted response in its result file and says where it went (out->path,
// out->filed).
// The terminal has approved and its answer was acknowledged: the card is charged, so a
// file that cannot be written does not undo the payment. It is logged and reported to
// the PMS, and whatever was written is kept under the ".partial" name, never removed.
// No file is ever replaced: an earlier payment's result file (or its kept ".partial")
// keeps its name and content, and this answer takes the next free copy name.
// Called for an approved response only, which holds its type and result code.
void file_response(const char *entry, int amount, const char *name, Outcome *out) {
    const int data_len = velto::epay_response_len();
    char type[kRspTypeLen + 1] = {};
    char result[kRspResultLen + 1] = {};
    std::memcpy(type, velto::epay_response_field(velto::kTypeField), kRspTypeLen);
    std::memcpy(result, velto::epay_response_field(velto::kResultField), kRspResultLen);

    char base[kPathLen];
    char day[kPathLen];
    char path[kPathLen];
    if (!epay_base(base, sizeof base)) {
        log_and_report("%s: NT$%d approved, but the result folder's path is too long\n", entry,
                       amount);
        return;
    }
    get_datecode_path_name(base, day);
    if (!result_path(path, day, name, type, result, 1)) {  // checked before sending
        velto::trace_puts("\tresult file path too long");
        log_and_report("%s: NT$%d approved, but the result file's path is too long\n", entry,
                       amount);
        return;
    }
    char partial[kPartialPathLen];
    std::snprintf(partial, sizeof partial, "%s%s", path, kPartialSuffix);

    velto::trace("%s\n", kRule);
    // The first copy name whose result file and kept ".partial" are both free.
    int fd = -1;
    int err = 0;
    int copy = 1;
    for (int k = 1; k <= kMaxCopies; ++k) {
        copy = k;
        if (k > 1 && !result_path(path, day, name, type, result, k)) {
            err = ENAMETOOLONG;
            break;
        }
        std::snprintf(partial, sizeof partial, "%s%s", path, kPartialSuffix);
        if (exists(path)) continue;
        fd = ::open(partial, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) break;
        err = errno;
        if (err != EEXIST) break;
    }
    if (fd < 0) {
        if (err == 0) err = EEXIST;  // every copy name is taken
        velto::trace("\tOpen %s error!\n", partial);
        log_and_report("%s: NT$%d approved, but result file %s could not be created: %s\n", entry,
                       amount, path, std::strerror(err));
        return;
    }
    // On the disk before it takes its name: the record of a charged card must survive a
    // power cut, not only the process.
    bool ok = write_all(fd, velto::epay_response(), data_len) && ::fsync(fd) == 0;
    err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    std::snprintf(out->path, sizeof out->path, "%s", partial);
    if (!ok) {
        velto::trace("\tWrite %s error!\n", partial);
        log_and_report(
            "%s: NT$%d approved, but result file %s could not be written whole: %s; "
            "kept as %s\n",
            entry, amount, path, std::strerror(err), partial);
        return;
    }
    // The name may have been taken since it was found free: the next free one, then.
    bool named = rename_no_replace(partial, path);
    while (!named && errno == EEXIST && copy < kMaxCopies) {
        char next[kPathLen];
        if (!result_path(next, day, name, type, result, ++copy)) {
            errno = ENAMETOOLONG;
            break;
        }
        if (exists(next)) {
            errno = EEXIST;
            continue;
        }
        std::memcpy(path, next, sizeof path);
        named = rename_no_replace(partial, path);
    }
    if (!named) {
        err = errno;
        log_and_report(
            "%s: NT$%d approved, but result file %s could not be put in place: %s; "
            "kept as %s\n",
            entry, amount, path, std::strerror(err), partial);
        return;
    }
    std::snprintf(out->path, sizeof out->path, "%s", path);
    out->filed = true;
    // The new name is in the folder's own blocks: they go to the disk too.
    char folder[kPartialPathLen];
    std::snprintf(folder, sizeof folder, "%s", path);
    if (char *slash = std::strrchr(folder, '/')) {
        *slash = '\0';
        velto::sync_folder(folder);
    }
}

// Waits for a response frame within budget_us microseconds, taking over-long input as
// only what is already waiting, with the trace of each wait's result.
int receive(long long budget_us) {
    int rtn = velto::get_rsp_within(budget_us);
    velto::trace("rtn=[%d] CurLen:[%d]\n", rtn, Epay_CurLen);
    while (rtn == -3) {  // over-long input: take only what is already waiting
        rtn = getRsp(0);
        velto::trace("rtn=[%d] CurLen:[%d]\n", rtn, Epay_CurLen);
    }
    return rtn;
}

// Sends a payment record, waits for the terminal's answer and files an approved one.
// An answer for another amount (a stale one the terminal still held) is acknowledged by
// the link, logged, reported and passed over; the wait goes on for the rest of the same
// budget. A declined payment's result code is logged and reported to the PMS; the other
// failures are logged.
Outcome pay(const char *entry, int type, int amount, char *record, int built, const char *name) {
    Outcome out;
    // A terminal that start-up left not ready (or disabled) is sent nothing.
    velto::DeviceUse card(velto::Device::Epay);
    if (!card) {
        out.code = VELTO_NOT_READY;
        return out;
    }
    if (built != kRecordLen) return out;
    if (!stem_acceptable(name)) {
        velto::trace_puts("\tresult file name refused");
        return out;
    }
    if (!result_path_fits(name)) {
        velto::trace_puts("\tresult file path too long");
        return out;
    }
    out.code = VELTO_CARD_LINK_ERROR;
    if (!send_request(record)) {
        velto::write_logf("%s: NT$%d not paid: the card terminal did not acknowledge the request\n",
                          entry, amount);
        return out;
    }
    velto::pause_us(kSettleUs);
    velto::trace("%s\n", kRule);
    velto::trace_puts("==> Wait Rsp from EDC...");
    ReSetPortInfo();
    const int timeout = (type == kCardPaymentType) ? kCardPaymentTimeout : kOtherTimeout;
    velto::trace("\tSet Timeout:[%d] secs\n", timeout);
    const velto::Deadline deadline(static_cast<long long>(timeout) * 1000);
    int rtn = receive(static_cast<long long>(timeout) * 1000000);
    for (;;) {
        if (rtn == 0) {
            velto::trace("\tpass %d secs no response!\n", timeout);
            velto::write_logf("%s: NT$%d not paid: no answer from the card terminal within %d s\n",
                              entry, amount, timeout);
            out.code = VELTO_CARD_TIMED_OUT;
            return out;
        }
        if (rtn != 1) {
            velto::trace_puts("\terror data");
            velto::write_logf("%s: NT$%d not paid: error on the card terminal's line\n", entry,
                              amount);
            return out;
        }
        if (!names_other_amount(record)) break;
        char got[kAmountLen + 1];
        char code[kRspResultLen + 1];
        field_text(velto::kAmountField, got);
        field_text(velto::kResultField, code);
        velto::trace_puts("\tresponse for another amount");
        log_and_report(
            "%s: response for another amount ignored: amount=%s result=%s "
            "requested=%.*s\n",
            entry, got, code, kAmountLen, record + kAmountOffset);
        rtn = receive(deadline.left_us());
    }
    // A response too short to hold the result code is no approval, and no decline either:
    // an answer the kiosk cannot read.
    const unsigned char *result = velto::epay_response_field(velto::kResultField);
    if (result == nullptr) {
        velto::trace_puts("\ttransaction error");
        velto::write_logf(
            "%s: NT$%d not paid: the card terminal's answer is too short to hold a result "
            "code (%d characters)\n",
            entry, amount, velto::epay_response_len());
        return out;
    }
    field_text(velto::kResultField, out.result);
    if (std::memcmp(result, kApproved, kRspResultLen) != 0) {
        velto::trace_puts("\ttransaction error");
        log_and_report("%s: declined: amount=%d result=%s\n", entry, amount, out.result);
        out.code = VELTO_CARD_DECLINED;
        return out;
    }
    out.code = VELTO_OK;
    file_response(entry, amount, name, &out);
    return out;
}

int old_result(const Outcome &o) {
    return o.code == VELTO_OK ? 0 : -1;
}

}  // namespace

int ruva_paid_epay(int type, int amount, char *name) {
    char record[kRecordBufLen];
    int built = get_epay_command(type, amount, record);
    return old_result(pay("ruva_paid_epay", type, amount, record, built, name));
}

int ruva_paid_epay2(int type, char *text, int amount, char *name) {
    if (type != kCardPaymentType) return -1;
    char record[kRecordBufLen];
    int built = get_epay_command2(type, text, amount, record);
    return old_result(pay("ruva_paid_epay2", type, amount, record, built, name));
}

int ruva_card_payment(int type, int amount, const char *name, const char *text,
                      velto_card_result *out) {
    Outcome o;
    if (text == nullptr || type == kCardPaymentType) {
        char record[kRecordBufLen];
        // The builder takes the text as it always has; it only reads it.
        int built = text == nullptr
                        ? get_epay_command(type, amount, record)
                        : get_epay_command2(type, const_cast<char *>(text), amount, record);
        o = pay("ruva_card_payment", type, amount, record, built, name);
    }
    if (out != nullptr) {
        out->outcome = o.code;
        std::memcpy(out->result_code, o.result, sizeof out->result_code);
        out->filed = o.filed ? 1 : 0;
        std::memcpy(out->path, o.path, sizeof out->path);
    }
    return o.code;
}

int ruva_paid_void(void) {
    char record[kRecordBufLen];
    return send_only(record, get_epay_command(kVoidType, 0, record));
}

int ruva_paid_terminated(void) {
    char record[kRecordBufLen];
    return send_only(record, get_epay_command(kTerminateType, 0, record));
}

int ruva_settled(int selector) {
    char record[kRecordBufLen];
    return send_only(record, get_settle_command(kSettleType, selector, record));
}

int ruva_reboot(void) {
    char record[kRecordBufLen];
    return send_only(record, get_reboot_command(kRebootType, record));
}
