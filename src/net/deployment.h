// Deployment settings of the network side: addresses of the kiosk's internal network
// that differ from one installation to the next. Internal to the library.
#ifndef VELTO_SRC_NET_DEPLOYMENT_H
#define VELTO_SRC_NET_DEPLOYMENT_H

namespace velto {

// Environment variables naming the deployment's addresses.
constexpr const char kApmHostEnv[] = "VELTO_APM_HOST";
constexpr const char kChangeInfoHostEnv[] = "VELTO_CHANGEINFO_HOST";

// Both roles run on one board unless the deployment says otherwise (the ports differ),
// and loopback is the only default that can never send kiosk traffic to a stranger.
constexpr const char kDefaultPeerHost[] = "127.0.0.1";

// The address a deployment set in the environment variable env_name, or fallback when
// it is unset or empty (fallback may be null for a setting without a default).
const char *deployment_address(const char *env_name, const char *fallback);

}  // namespace velto

#endif
