// The e-invoice message file's writer with its outcome, for the entries that report it to
// the host. Internal to the library.
#ifndef VELTO_SRC_PRINT_XML_H
#define VELTO_SRC_PRINT_XML_H

namespace velto {

// Writes the invoice's XML message exactly as generate_xml does. True when the whole file
// was written and closed; false when it was refused (no or empty invoice number, one with
// a '/', a path too long, invalid deployment settings), could not be created, or could not be
// written whole (it is then removed).
bool write_invoice_xml(const char *invoice_number, const char *random_code, const char *buyer_id,
                       int total);

}  // namespace velto

#endif
