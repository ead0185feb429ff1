// E-invoice XML file: the whole file byte for byte, its amounts for each kind of buyer
// (in agreement with the printed proof copy), well-formedness by xmllint, replacement,
// and the calls that write nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "print_support.h"

namespace {

class XmlTest : public velto_test::DataRootTest {
  protected:
    void SetUp() override { velto_test::print_today() = "190828123708123"; }
    void TearDown() override { velto_test::print_today().clear(); }

    std::string write(const std::string &number, const std::string &code, const std::string &buyer,
                      int total) {
        std::string n(number), c(code), b(buyer);
        generate_xml(&n[0], &c[0], &b[0], total);
        return root.read("xml/C0401-" + number + ".xml");
    }
    bool well_formed(const std::string &number) {
        std::string cmd = "xmllint --noout '" + root.file("xml/C0401-" + number + ".xml") + "'";
        return std::system(cmd.c_str()) == 0;
    }
};

// The value of the first element named tag.
std::string value(const std::string &xml, const std::string &tag) {
    std::size_t a = xml.find("<" + tag + ">");
    std::size_t b = xml.find("</" + tag + ">");
    if (a == std::string::npos || b == std::string::npos) return "?";
    a += tag.size() + 2;
    return xml.substr(a, b - a);
}

TEST_F(XmlTest, PrivateBuyerFileIsWrittenByteForByte) {
    const std::string xml = write("SR80717864", "1909", "00000000", 425);
    const std::string expected =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<Invoice xmlns=\"urn:GEINV:eInvoiceMessage:C0401:3.1\">\n"
        "\t<Main>\n"
        "\t\t<InvoiceNumber>SR80717864</InvoiceNumber>\n"
        "\t\t<InvoiceDate>20190828</InvoiceDate>\n"
        "\t\t<InvoiceTime>23:59:59</InvoiceTime>\n"
        "\t\t<Seller>\n"
        "\t\t\t<Identifier>12345678</Identifier>\n"
        "\t\t\t<Name>Plover-Marlin</Name>\n"
        "\t\t\t<Address></Address>\n"
        "\t\t\t<PersonInCharge></PersonInCharge>\n"
        "\t\t\t<TelephoneNumber></TelephoneNumber>\n"
        "\t\t\t<FacsimileNumber></FacsimileNumber>\n"
        "\t\t</Seller>\n"
        "\t\t<Buyer>\n"
        "\t\t\t<Identifier>0000000000</Identifier>\n"
        "\t\t\t<Name>0000</Name>\n"
        "\t\t</Buyer>\n"
        "\t\t<InvoiceType>07</InvoiceType>\n"
        "\t\t<DonateMark>0</DonateMark>\n"
        "\t\t<PrintMark>Y</PrintMark>\n"
        "\t\t<RandomNumber>1909</RandomNumber>\n"
        "\t</Main>\n"
        "\t<Details>\n"
        "\t\t<ProductItem>\n"
        "\t\t\t<Description>Sweet Dessert</Description>\n"
        "\t\t\t<Quantity>1</Quantity>\n"
        "\t\t\t<UnitPrice>425</UnitPrice>\n"
        "\t\t\t<Amount>425</Amount>\n"
        "\t\t\t<SequenceNumber>1</SequenceNumber>\n"
        "\t\t</ProductItem>\n"
        "\t</Details>\n"
        "\t<Amount>\n"
        "\t\t<SalesAmount>425</SalesAmount>\n"
        "\t\t<FreeTaxSalesAmount>0</FreeTaxSalesAmount>\n"
        "\t\t<ZeroTaxSalesAmount>0</ZeroTaxSalesAmount>\n"
        "\t\t<TaxType>1</TaxType>\n"
        "\t\t<TaxRate>0.05</TaxRate>\n"
        "\t\t<TaxAmount>0</TaxAmount>\n"
        "\t\t<TotalAmount>425</TotalAmount>\n"
        "\t</Amount>\n"
        "</Invoice>\n";
    EXPECT_EQ(xml, expected);
    EXPECT_TRUE(well_formed("SR80717864"));
}

// Each kind of buyer gets the amounts the printed proof copy shows for it.
TEST_F(XmlTest, AmountsFollowTheBuyerAndAgreeWithThePrintedInvoice) {
    struct Case {
        std::string buyer;
        int total;
        std::string identifier;
        int sales, tax;
    };
    const Case cases[] = {
        {"00000000", 425, "0000000000", 425, 0}, {"", 425, "0000000000", 425, 0},
        {"24549210", 425, "24549210", 405, 20},  {"24549210", 20, "24549210", 19, 1},
        {"24549210", 31, "24549210", 30, 1},  // 31 / 21 = 1.48: rounded down
        {"24549210", 32, "24549210", 30, 2},  // 32 / 21 = 1.52: rounded up
    };
    for (const auto &c : cases) {
        const std::string what = "buyer '" + c.buyer + "' total " + std::to_string(c.total);
        const std::string xml = write("AB12345678", "4321", c.buyer, c.total);
        EXPECT_NE(xml.find("\t\t\t<Identifier>" + c.identifier + "</Identifier>\n\t\t\t<Name>0000"),
                  std::string::npos)
            << what;
        EXPECT_EQ(value(xml, "SalesAmount"), std::to_string(c.sales)) << what;
        EXPECT_EQ(value(xml, "TaxAmount"), std::to_string(c.tax)) << what;
        EXPECT_EQ(value(xml, "TotalAmount"), std::to_string(c.total)) << what;
        EXPECT_EQ(value(xml, "UnitPrice"), std::to_string(c.total)) << what;
        std::size_t lines = 0;
        for (char ch : xml) lines += ch == '\n';
        EXPECT_EQ(lines, 42u) << what;
        EXPECT_EQ(xml.find('\r'), std::string::npos) << what;
        EXPECT_TRUE(well_formed("AB12345678")) << what;

        // The proof copy of the same invoice (on a line that is not open: values only).
        MyPort closed;
        int sales = -1, tax = -1;
        char code[5], barcode[20], left[78], right[28];
        std::string number = "AB12345678", issued = "190828123708", buyer = c.buyer,
                    entered = "190828100000";
        print_invoice(&closed, &number[0], &issued[0], c.total, &buyer[0], &entered[0], &sales,
                      &tax, code, barcode, left, right);
        EXPECT_EQ(sales, c.sales) << what;
        EXPECT_EQ(tax, c.tax) << what;
    }
}

TEST_F(XmlTest, DateIsTodaysAndTheFileIsReplaced) {
    velto_test::print_today() = "261231235959999";
    write("SR80717864", "1909", "24549210", 1000);
    const std::string xml = write("SR80717864", "0042", "00000000", 7);
    EXPECT_EQ(value(xml, "InvoiceDate"), "20261231");
    EXPECT_EQ(value(xml, "InvoiceTime"), "23:59:59");
    EXPECT_EQ(value(xml, "RandomNumber"), "0042");
    EXPECT_EQ(value(xml, "TotalAmount"), "7");
    EXPECT_EQ(root.list("xml").size(), 1u);
    EXPECT_TRUE(well_formed("SR80717864"));
}

TEST_F(XmlTest, NothingIsWrittenWhereTheFileCannotGo) {
    // An invoice number that would lead out of the folder (here through a folder that
    // happens to carry the file name's prefix), or none at all.
    ASSERT_EQ(mkdir(root.file("xml/C0401-x").c_str(), 0755), 0);
    write("x/../../escaped", "1909", "00000000", 425);
    write("", "1909", "00000000", 425);
    generate_xml(nullptr, nullptr, nullptr, 425);
    // A path beyond the 300-character buffer.
    write(std::string(290, 'A'), "1909", "00000000", 425);
    EXPECT_EQ(root.list("xml"), std::vector<std::string>{"C0401-x"});
    struct stat st;
    EXPECT_NE(stat(root.file("escaped.xml").c_str(), &st), 0);
    ASSERT_EQ(rmdir(root.file("xml/C0401-x").c_str()), 0);

    // The folder is missing: no file, no message.
    ASSERT_EQ(rmdir(root.file("xml").c_str()), 0);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    write("SR80717864", "1909", "00000000", 425);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(stat(root.file("xml").c_str(), &st), 0);
}

// The disk fills up while the file is written (the file is a link to /dev/full, which
// refuses every write): no truncated invoice is left behind.
TEST_F(XmlTest, FileThatCouldNotBeWrittenWholeIsRemoved) {
    ASSERT_EQ(symlink("/dev/full", root.file("xml/C0401-SR80717864.xml").c_str()), 0);
    std::string n = "SR80717864", c = "1909", b = "00000000";
    generate_xml(&n[0], &c[0], &b[0], 425);
    EXPECT_TRUE(root.list("xml").empty());
}

// A stray markup character from the host is written as a reference: the file stays
// well-formed and reads back as the host's text.
TEST_F(XmlTest, MarkupCharactersInTheHostsTextsKeepTheFileWellFormed) {
    const std::string xml = write("SR80717864", "19<9", "A&B<C>D1", 425);
    EXPECT_EQ(value(xml, "RandomNumber"), "19&lt;9");
    EXPECT_NE(xml.find("<Identifier>A&amp;B&lt;C&gt;D1</Identifier>"), std::string::npos);
    EXPECT_TRUE(well_formed("SR80717864"));
}

}  // namespace
