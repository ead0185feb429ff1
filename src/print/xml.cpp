// The e-invoice message file (C0401, invoice issue, version 3.1) that the host leaves
// beside every printed e-invoice: one file per invoice number under the data root's xml/
// folder, with the same amounts as the printed proof copy.
#include <cstdio>
#include <cstring>
#include <string>

#include "base/paths.h"
#include "print/invoice_rules.h"
#include "print/print_clock.h"
#include "print/xml.h"
#include "velto/print.h"

namespace {

constexpr std::size_t kPathSize = 300;
constexpr char kNoBuyerId[] = "0000000000";  // the message's "no buyer": ten zeros

// The text with the characters that would end an XML value written as references, so a
// stray character from the host cannot break the file. Digits and letters pass unchanged.
std::string xml_text(const char *s) {
    std::string out;
    for (; *s != '\0'; ++s) {
        switch (*s) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += *s;
        }
    }
    return out;
}

}  // namespace

bool velto::write_invoice_xml(const char *invoice_number, const char *random_code,
                              const char *buyer_id, int total) {
    if (invoice_number == nullptr) return false;
    if (random_code == nullptr) random_code = "";
    if (buyer_id == nullptr) buyer_id = "";
    // The invoice number names the file: one that would lead out of the xml folder is
    // not written.
    if (invoice_number[0] == '\0' || std::strchr(invoice_number, '/') != nullptr) return false;

    velto::invoice::Identity id{};
    if (!velto::invoice::identity("generate_xml", &id)) return false;

    const bool no_buyer = velto::invoice::no_buyer(buyer_id);
    const velto::invoice::Amounts amounts = velto::invoice::amounts(total, no_buyer);
    std::string buyer = no_buyer ? kNoBuyerId : xml_text(buyer_id);

    char relative[kPathSize];
    int n = std::snprintf(relative, sizeof relative, "xml/C0401-%s.xml", invoice_number);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof relative) return false;
    char path[kPathSize];
    if (!velto::data_path(path, sizeof path, relative)) return false;

    // The invoice date is today's (yymmdd of the current time with "20" before it).
    char now[24];
    velto::print_clock_now(now);
    now[6] = '\0';

    FILE *f = std::fopen(path, "we");  // "e": not inherited by started programs
    if (f == nullptr) return false;
    const std::string number = xml_text(invoice_number);
    const std::string code = xml_text(random_code);
    std::fprintf(f, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
    std::fprintf(f, "<Invoice xmlns=\"urn:GEINV:eInvoiceMessage:C0401:3.1\">\n");
    std::fprintf(f, "\t<Main>\n");
    std::fprintf(f, "\t\t<InvoiceNumber>%s</InvoiceNumber>\n", number.c_str());
    std::fprintf(f, "\t\t<InvoiceDate>20%s</InvoiceDate>\n", now);
    std::fprintf(f, "\t\t<InvoiceTime>23:59:59</InvoiceTime>\n");
    std::fprintf(f, "\t\t<Seller>\n");
    std::fprintf(f, "\t\t\t<Identifier>%s</Identifier>\n", id.seller_id);
    std::fprintf(f, "\t\t\t<Name>%s</Name>\n", xml_text(id.seller_name).c_str());
    std::fprintf(f, "\t\t\t<Address></Address>\n");
    std::fprintf(f, "\t\t\t<PersonInCharge></PersonInCharge>\n");
    std::fprintf(f, "\t\t\t<TelephoneNumber></TelephoneNumber>\n");
    std::fprintf(f, "\t\t\t<FacsimileNumber></FacsimileNumber>\n");
    std::fprintf(f, "\t\t</Seller>\n");
    std::fprintf(f, "\t\t<Buyer>\n");
    std::fprintf(f, "\t\t\t<Identifier>%s</Identifier>\n", buyer.c_str());
    std::fprintf(f, "\t\t\t<Name>0000</Name>\n");
    std::fprintf(f, "\t\t</Buyer>\n");
    std::fprintf(f, "\t\t<InvoiceType>07</InvoiceType>\n");
    std::fprintf(f, "\t\t<DonateMark>0</DonateMark>\n");
    std::fprintf(f, "\t\t<PrintMark>Y</PrintMark>\n");
    std::fprintf(f, "\t\t<RandomNumber>%s</RandomNumber>\n", code.c_str());
    std::fprintf(f, "\t</Main>\n");
    std::fprintf(f, "\t<Details>\n");
    std::fprintf(f, "\t\t<ProductItem>\n");
    std::fprintf(f, "\t\t\t<Description>%s</Description>\n", xml_text(id.item).c_str());
    std::fprintf(f, "\t\t\t<Quantity>1</Quantity>\n");
    std::fprintf(f, "\t\t\t<UnitPrice>%d</UnitPrice>\n", total);
    std::fprintf(f, "\t\t\t<Amount>%d</Amount>\n", total);
    std::fprintf(f, "\t\t\t<SequenceNumber>1</SequenceNumber>\n");
    std::fprintf(f, "\t\t</ProductItem>\n");
    std::fprintf(f, "\t</Details>\n");
    std::fprintf(f, "\t<Amount>\n");
    std::fprintf(f, "\t\t<SalesAmount>%d</SalesAmount>\n", amounts.sales);
    std::fprintf(f, "\t\t<FreeTaxSalesAmount>0</FreeTaxSalesAmount>\n");
    std::fprintf(f, "\t\t<ZeroTaxSalesAmount>0</ZeroTaxSalesAmount>\n");
    std::fprintf(f, "\t\t<TaxType>1</TaxType>\n");
    std::fprintf(f, "\t\t<TaxRate>0.05</TaxRate>\n");
    std::fprintf(f, "\t\t<TaxAmount>%d</TaxAmount>\n", amounts.tax);
    std::fprintf(f, "\t\t<TotalAmount>%d</TotalAmount>\n", total);
    std::fprintf(f, "\t</Amount>\n");
    std::fprintf(f, "</Invoice>\n");
    // A file that could not be written whole (the disk filled up) is removed rather
    // than left behind as a truncated invoice.
    bool written = std::ferror(f) == 0;
    if (std::fclose(f) != 0) written = false;
    if (!written) (void)std::remove(path);
    return written;
}

void generate_xml(char *invoice_number, char *random_code, char *buyer_id, int total) {
    (void)velto::write_invoice_xml(invoice_number, random_code, buyer_id, total);
}
