// The cash channel's keys, kept apart from every other setting: in one page of their own
// that is excluded from core dumps and, where the system allows, locked out of swap, so
// that a crash report or a swapped-out page never carries them. Internal to the library.
#ifndef VELTO_SRC_BASE_SECRET_H
#define VELTO_SRC_BASE_SECRET_H

#include <cstddef>

namespace velto {

// A 256-bit key of the cash channel.
constexpr std::size_t kChannelKeyBytes = 32;

struct ChannelKeys {
    unsigned char current[kChannelKeyBytes];   // VELTO_APM_KEY: tags are made with it
    unsigned char rollover[kChannelKeyBytes];  // VELTO_APM_KEY_ROLLOVER: also accepted
};

// The keys' page, zeroed on first use. Never null (falls back to static storage, still
// zeroed, if the page cannot be mapped).
ChannelKeys &channel_keys();

// Zeroes n bytes in a way the compiler may not drop (for buffers that held a key).
void wipe(void *p, std::size_t n);

}  // namespace velto

#endif
