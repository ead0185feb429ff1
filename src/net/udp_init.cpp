// The UDP set-up of the two roles: the kiosk application's side (main role) on port 2001
// with the cash machine as its peer, and the cash machine (APM role) on port 3001.
#include <cstring>

#include "base/log_internal.h"
#include "base/settings_check.h"
#include "net/apm_client.h"
#include "net/endpoint.h"
#include "velto/net.h"

namespace {

constexpr unsigned int kMainRolePort = 2001;  // the kiosk application's side
constexpr unsigned int kApmRolePort = 3001;   // the cash machine's side
constexpr unsigned int kPmsPortMain = 3001;   // the PMS as the main role reaches it
constexpr unsigned int kPmsPortApm = 4001;    // the PMS as the APM role reaches it

}  // namespace

int init_udp() {
    // The cash machine's address (VELTO_APM_HOST); the set-up fails with invalid settings.
    if (!velto::settings_sound("init_udp")) return 0;
    if (velto::open_role_endpoint(kMainRolePort, kPmsPortMain) != 1) return 0;
    char apm_host[velto::kAddressText];
    std::memcpy(apm_host, velto::settings().apm_host, sizeof apm_host);
    if (udp_client_init(apm_host, kApmRolePort, &send_to_apm) != 1) return 0;
    velto::write_logf("APM_UDP: Ok\n");
    velto::want_cash_peer();
    (void)velto::connect_cash_peer();
    velto::set_udp_ready();
    // Money a previous kiosk process read but never handed to its host.
    velto::kept_money_restore();
    return 1;
}

int init_udp_apm() {
    if (velto::open_role_endpoint(kApmRolePort, kPmsPortApm) != 1) return 0;
    velto::set_udp_ready();
    return 1;
}
