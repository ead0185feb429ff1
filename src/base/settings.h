// Deployment settings: the values that differ from one installation to the next (the
// cash machine's address, who may command it, the change peer, the change-info server,
// the console trace switch and the e-invoice identity of the site). They are read once
// per process from <data root>/config/velto.conf and then from the environment, which
// overrides the file; every setting is parsed and validated here, in one place.
// Internal to the library.
//
// The file holds "NAME=value" lines with the names of the environment variables; blank
// lines and lines starting with "#" are skipped and blanks around the name and the value
// are trimmed. A line that is not NAME=value, an unknown name, a name given twice or a
// value its setting does not take is an error naming the file, the line and the setting;
// a bad environment value is one naming "environment". An empty value (in the file or in
// the environment) leaves the setting unset. Without the file every setting keeps its
// default. VELTO_DATA_ROOT names where the file is and is taken from the environment only.
#ifndef VELTO_SRC_BASE_SETTINGS_H
#define VELTO_SRC_BASE_SETTINGS_H

#include <netinet/in.h>

#include <cstddef>

namespace velto {

// A cash machine is commanded by one or two boards of the kiosk.
constexpr std::size_t kMaxAllowedSenders = 16;

// Room of each text setting with its NUL.
constexpr std::size_t kAddressText = 16;             // a dotted quad
constexpr std::size_t kAllowText = 16 * 16;          // 16 dotted quads and their commas
constexpr std::size_t kSellerIdText = 8 + 1;         // the seller's tax number: 8 digits
constexpr std::size_t kSellerNameText = 60 * 4 + 1;  // 60 characters of UTF-8
constexpr std::size_t kItemText = 256 * 4 + 1;       // 256 characters of UTF-8
constexpr std::size_t kAesKeyText = 32 + 1;          // 32 hexadecimal digits
constexpr std::size_t kSiteText = 20 + 1;            // as printed, in Big5
constexpr std::size_t kMachineText = 12 + 1;         // as printed, in Big5
constexpr std::size_t kSettingsErrorText = 512;

struct Settings {
    // VELTO_APM_HOST: where the kiosk application's side sends its cash commands.
    char apm_host[kAddressText];
    // VELTO_APM_ALLOW: the senders the cash machine takes commands from. allow_text is
    // the value as it was given (empty when unset: this board only).
    in_addr_t allowed[kMaxAllowedSenders];
    std::size_t allowed_count;
    char allow_text[kAllowText];
    // VELTO_APM_CHANGE_HOST: the cash machine's change peer; change_host is empty when
    // unset (change requests are then refused).
    char change_host[kAddressText];
    unsigned change_port;
    // VELTO_CHANGEINFO_HOST: the change-info server.
    char changeinfo_host[kAddressText];
    // VELTO_APM_KEY and VELTO_APM_KEY_ROLLOVER: whether the cash channel's keys are set.
    // Their bytes are in channel_keys() (base/secret.h), never here.
    bool apm_key_set;
    bool apm_rollover_set;
    // VELTO_TRACE: the console trace ("on" or "off"); the log file is never affected.
    bool trace_on;
    // The e-invoice identity. seller_name and item are UTF-8 for the XML file; site and
    // machine are the Big5 bytes the proof copy prints.
    char seller_id[kSellerIdText];      // VELTO_INVOICE_SELLER_ID
    char seller_name[kSellerNameText];  // VELTO_INVOICE_SELLER_NAME
    char aes_key[kAesKeyText];          // VELTO_INVOICE_AES_KEY
    char site[kSiteText];               // VELTO_INVOICE_SITE
    char machine[kMachineText];         // VELTO_INVOICE_MACHINE
    char item[kItemText];               // VELTO_INVOICE_ITEM

    // Empty when every setting is sound. Otherwise the first error: error_where names
    // the file and line ("/lpr_data/config/velto.conf line 3") or "environment", and
    // error_what the setting and the fault ("VELTO_APM_HOST='10.0.0' is not an IPv4 host
    // address"); the AES key's value is never shown. The settings read before the error
    // keep their values, the others their defaults.
    char error_where[kSettingsErrorText];
    char error_what[kSettingsErrorText];
};

// The settings, read on the first call of any of these functions (from any thread) and
// never again. Logs nothing: the log's console echo asks trace_on, so reading the
// settings stays below the log. The modules that act on a setting take it through
// settings() and settings_sound() (base/settings_check.h), which log an error.
const Settings &read_settings();

// VELTO_TRACE: whether console trace lines are printed. Never logs, so the log writer
// may ask it; with invalid settings the console stays on, so that the error is seen.
bool trace_on();

}  // namespace velto

#endif
