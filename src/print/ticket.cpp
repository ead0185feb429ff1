// Order tickets: an itemised list with quantities, amounts per item and three summary
// amounts, optionally closed by a footer with the ordering site and a highlighted
// surprise line. One page-mode job each; the page height goes into PageSize1 and stays
// there for the jobs that follow.
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>

#include "print/big5_labels.h"
#include "print/print_job.h"
#include "velto/print.h"

namespace {

// The site where orders are placed, printed in the ticket footer.
constexpr char kOrderSite[] = "order.velto.example";

constexpr std::size_t kRowSize = 50;     // names and notes: rows of 50 characters
constexpr std::size_t kNameColumn = 16;  // the item name column, in bytes
constexpr char kSeparator[] = "==============================\r\n";  // 30 '='
constexpr char kBlankLines[] = "     \r\n\r\n\r\n\r\n\r\n\r\n\r\n";  // feeds to the cutter

// Page heights in dots: a fixed part plus 75 per item.
constexpr int kItemHeight = 75;
constexpr int kListHeight = 650;
constexpr int kFooterListHeight = 920;
constexpr int kFooterHeight = 950;

struct Labels {
    const char *heading, *order, *date, *time, *item, *quantity, *subtotal, *amount1, *amount2,
        *amount3;
};

struct Order {
    const char *heading, *order, *date, *time;
    int count;
    const char (*names)[kRowSize];
    const char (*notes)[kRowSize];
    const int *quantities;
    const int *subtotals;
    int amount1, amount2, amount3;
};

struct Footer {
    const char *surprise, *footer2, *footer1;
};

const Labels kFixedLabels = {
    BIG5_TICKET,   BIG5_ORDER_NO,        BIG5_DATE, BIG5_TIME, BIG5_ITEM_HEADER,
    BIG5_QUANTITY, BIG5_SUBTOTAL_HEADER, BIG5_SUM1, BIG5_SUM2, BIG5_SUM3};

bool all_set(std::initializer_list<const char *> texts) {
    for (const char *t : texts) {
        if (t == nullptr) return false;
    }
    return true;
}

bool sound(const Order &o, const Labels &l) {
    if (o.count < 0) return false;
    if (o.count > 0 && (o.names == nullptr || o.notes == nullptr || o.quantities == nullptr ||
                        o.subtotals == nullptr)) {
        return false;
    }
    return all_set({o.heading, o.order, o.date, o.time, l.heading, l.order, l.date, l.time, l.item,
                    l.quantity, l.subtotal, l.amount1, l.amount2, l.amount3});
}

void add_footer(velto::PrintJob &job, const Footer &f) {
    job.text(kSeparator);
    job.text("\r\n");
    job.line("%s \r\n", f.footer1);
    job.line("%s \r\n", f.footer2);
    job.line("%s \r\n\r\n", kOrderSite);
    job.add(DoubleOn);
    job.line("%s   \r\n", f.surprise);
    job.add(DoubleOff);
}

// The ticket's page from the heading to the last summary line (and the footer when
// given), ending with Finish.
void add_order_page(velto::PrintJob &job, const Order &o, const Labels &l, const Footer *footer) {
    job.add(LogoLocY);
    job.add(DoubleOn);
    job.line("%s   %s\r\n", l.heading, o.heading);
    job.add(DoubleOff);
    job.text("     \r\n");
    job.add(DoubleOn);
    job.line("%s: %s\r\n", l.order, o.order);
    job.add(DoubleOff);
    job.text("     \r\n");
    job.line("%s: %s  %s: %s\r\n", l.date, o.date, l.time, o.time);
    job.line("\r\n %s          %s    %s\r\n", l.item, l.quantity, l.subtotal);
    job.text(kSeparator);
    for (int i = 0; i < o.count; ++i) {
        // The name padded with 15 spaces and cut at byte 16: an empty name leaves 15.
        std::string column(o.names[i], strnlen(o.names[i], kRowSize));
        column.append(15, ' ');
        column.resize(kNameColumn);
        job.line("%d %s %d   %d\r\n", i + 1, column.c_str(), o.quantities[i], o.subtotals[i]);
        job.line("   %.*s\r\n", static_cast<int>(kRowSize), o.notes[i]);
    }
    job.text(kSeparator);
    job.line("%s             %d\r\n", l.amount1, o.amount1);
    job.line("%s             %d\r\n", l.amount2, o.amount2);
    job.text(kSeparator);
    job.line("%s             %d\r\n", l.amount3, o.amount3);
    if (footer != nullptr) add_footer(job, *footer);
    job.add(Finish);
}

enum class Ending {
    Cut,              // CutPaper as the last step
    CutAndFeedLines,  // CutPaper2, then the blank lines and Finish as the last step
};

// Puts the job together and prints it. size is PageSize1 with the ticket's height; it
// becomes PageSize1 just before the page set-up step is written. A job whose content
// does not fit its buffers is refused whole: nothing printed, PageSize1 unchanged.
bool print_ticket(MyPort *port, const unsigned char (&size)[sizeof PageSize1], Ending ending,
                  const std::function<void(velto::PrintJob &)> &page) {
    velto::PrintJob job;
    job.step();
    job.add(InitializePrinter);
    job.step();
    job.add(PageMode);
    job.add(DPI203);
    job.add(size);
    job.add(PageSize2);
    job.step();
    page(job);
    job.step();
    if (ending == Ending::Cut) {
        job.add(CutPaper);
    } else {
        job.add(CutPaper2);
        job.step();
        job.text(kBlankLines);
        job.add(Finish);
    }
    if (!job.ok()) return false;
    return job.send(port, [&size](std::size_t step) {
        if (step == 1) std::memcpy(PageSize1, size, sizeof PageSize1);
    });
}

// PageSize1 with the height h (low byte 8, high byte 9).
void with_height(unsigned char (&size)[sizeof PageSize1], int h) {
    std::memcpy(size, PageSize1, sizeof size);
    size[8] = static_cast<unsigned char>(h & 0xFF);
    size[9] = static_cast<unsigned char>((h >> 8) & 0xFF);
}

}  // namespace

bool print_order(MyPort *port, char *spare_text, char *heading_value, char *order_value,
                 char *date_value, char *time_value, int count, char (*names)[50],
                 char (*notes)[50], int *quantities, int *subtotals, int amount1, int amount2,
                 int amount3) {
    (void)spare_text;
    const Order o{heading_value, order_value, date_value, time_value, count,   names,
                  notes,         quantities,  subtotals,  amount1,    amount2, amount3};
    if (!sound(o, kFixedLabels)) return false;
    // Only the high byte of the height is set: up to 15 items 3, more 4; the low byte
    // keeps whatever the last ticket left (D0 at load: 976 or 1232 dots).
    unsigned char size[sizeof PageSize1];
    std::memcpy(size, PageSize1, sizeof size);
    size[9] = count <= 15 ? 3 : 4;
    return print_ticket(port, size, Ending::Cut, [&](velto::PrintJob &job) {
        add_order_page(job, o, kFixedLabels, nullptr);
    });
}

bool print_order2(MyPort *port, char *spare_text, char *heading_value, char *order_value,
                  char *date_value, char *time_value, int count, char (*names)[50],
                  char (*notes)[50], int *quantities, int *subtotals, int amount1, int amount2,
                  int amount3, char *heading_label, char *order_label, char *date_label,
                  char *time_label, char *item_header, char *quantity_header, char *subtotal_header,
                  char *amount1_label, char *amount2_label, char *amount3_label) {
    (void)spare_text;
    const Order o{heading_value, order_value, date_value, time_value, count,   names,
                  notes,         quantities,  subtotals,  amount1,    amount2, amount3};
    const Labels l{heading_label,   order_label,     date_label,    time_label,    item_header,
                   quantity_header, subtotal_header, amount1_label, amount2_label, amount3_label};
    if (!sound(o, l) || count > (0xFFFF - kListHeight) / kItemHeight) return false;
    unsigned char size[sizeof PageSize1];
    with_height(size, kItemHeight * count + kListHeight);
    return print_ticket(port, size, Ending::CutAndFeedLines,
                        [&](velto::PrintJob &job) { add_order_page(job, o, l, nullptr); });
}

bool print_order3(MyPort *port, char *spare_text, char *heading_value, char *order_value,
                  char *date_value, char *time_value, int count, char (*names)[50],
                  char (*notes)[50], int *quantities, int *subtotals, int amount1, int amount2,
                  int amount3, char *surprise_line, char *footer2, char *footer1,
                  char *heading_label, char *order_label, char *date_label, char *time_label,
                  char *item_header, char *quantity_header, char *subtotal_header,
                  char *amount1_label, char *amount2_label, char *amount3_label) {
    (void)spare_text;
    const Order o{heading_value, order_value, date_value, time_value, count,   names,
                  notes,         quantities,  subtotals,  amount1,    amount2, amount3};
    const Labels l{heading_label,   order_label,     date_label,    time_label,    item_header,
                   quantity_header, subtotal_header, amount1_label, amount2_label, amount3_label};
    const Footer f{surprise_line, footer2, footer1};
    if (!sound(o, l) || !all_set({surprise_line, footer2, footer1}) ||
        count > (0xFFFF - kFooterListHeight) / kItemHeight) {
        return false;
    }
    unsigned char size[sizeof PageSize1];
    with_height(size, kItemHeight * count + kFooterListHeight);
    return print_ticket(port, size, Ending::CutAndFeedLines,
                        [&](velto::PrintJob &job) { add_order_page(job, o, l, &f); });
}

bool print_order4(MyPort *port, char *surprise_line, char *footer2, char *footer1) {
    if (!all_set({surprise_line, footer2, footer1})) return false;
    const Footer f{surprise_line, footer2, footer1};
    unsigned char size[sizeof PageSize1];
    with_height(size, kFooterHeight);
    return print_ticket(port, size, Ending::CutAndFeedLines, [&](velto::PrintJob &job) {
        add_footer(job, f);
        job.add(Finish);
    });
}
