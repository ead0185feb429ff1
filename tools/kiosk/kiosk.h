// The simulated kiosk: what its processes share.
#ifndef VELTO_KIOSK_KIOSK_H
#define VELTO_KIOSK_KIOSK_H

namespace kiosk {

// Set by the simulator in the environment of its role processes.
constexpr char kRoleEnv[] = "VELTO_KIOSK_ROLE";          // "host" or "soak-host"
constexpr char kAccountFdEnv[] = "VELTO_KIOSK_ACCOUNT";  // descriptor of the account
constexpr char kReadyFdEnv[] = "VELTO_KIOSK_READY";      // written once the role is up
constexpr char kT0Env[] = "VELTO_KIOSK_T0";              // start of the run, ms
constexpr char kTicketEnv[] = "VELTO_KIOSK_TICKET";      // the QR code the customer shows

// The scripted customer: a parking fee paid in cash (a NT$100 note and NT$50 and NT$10
// coins, so that NT$25 of change comes from the NT$10 and NT$5 hoppers), then a second
// car's fee paid by card.
constexpr int kCashFee = 135;
constexpr int kNote = 100;
constexpr int kCoins[] = {10, 50};
constexpr long kParkedSeconds = 2 * 3600 + 15 * 60;  // the first car's stay
constexpr int kCardFee = 80;
constexpr char kCardName[] = "KIOSKDEMO";

// The kiosk application's host program running the scripted customer (returns its exit
// status). The cash machine is the velto-cash-machine program.
int run_demo_host();

}  // namespace kiosk

#endif
