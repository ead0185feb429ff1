// The e-invoice XML file entry tells the host whether the file was written: from
// constant texts, and for every file it could not write.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.h"
#include "velto_api.h"

namespace {

class XmlEntry : public velto_test::DataRootTest {};

TEST_F(XmlEntry, WritesFromConstantTextsAndSaysSo) {
    ASSERT_EQ(ruva_generate_xml("AB12345678", "1909", "24549210", 425), 0);
    std::string xml = root.read("xml/C0401-AB12345678.xml");
    EXPECT_NE(xml.find("<RandomNumber>1909</RandomNumber>"), std::string::npos);
    EXPECT_NE(xml.find("<TaxAmount>20</TaxAmount>"), std::string::npos);
    EXPECT_EQ(xml.substr(xml.size() - 11), "</Invoice>\n");
    // A NULL random code or buyer counts as empty: a private buyer.
    ASSERT_EQ(ruva_generate_xml("AB12345679", nullptr, nullptr, 425), 0);
    EXPECT_NE(root.read("xml/C0401-AB12345679.xml").find("<TaxAmount>0</TaxAmount>"),
              std::string::npos);
}

TEST_F(XmlEntry, ReportsEveryFileItDidNotWrite) {
    EXPECT_EQ(ruva_generate_xml(nullptr, "1909", "", 425), -1);
    EXPECT_EQ(ruva_generate_xml("", "1909", "", 425), -1);
    EXPECT_EQ(ruva_generate_xml("../AB1234567", "1909", "", 425), -1);
    EXPECT_EQ(ruva_generate_xml(std::string(400, 'A').c_str(), "1909", "", 425), -1);

    // A full disk: the file cannot be written whole, and nothing is left of it.
    const std::string full = root.file("xml/C0401-AB00000001.xml");
    ASSERT_EQ(symlink("/dev/full", full.c_str()), 0);
    EXPECT_EQ(ruva_generate_xml("AB00000001", "1909", "", 425), -1);
    struct stat st;
    EXPECT_NE(lstat(full.c_str(), &st), 0);

    // No xml folder at all.
    ASSERT_EQ(rmdir(root.file("xml").c_str()), 0);
    EXPECT_EQ(ruva_generate_xml("AB12345678", "1909", "", 425), -1);
}

}  // namespace
