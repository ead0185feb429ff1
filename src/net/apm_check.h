// The technician's check of the cash channel, for ruva_check_apm_channel (velto/api_cash.h
// has what it does and returns). Internal to the library.
#ifndef VELTO_SRC_NET_APM_CHECK_H
#define VELTO_SRC_NET_APM_CHECK_H

namespace velto {

// One harmless status exchange with the cash machine on a socket of its own. One of the
// VELTO_CHANNEL_ results; detail (size bytes, may be null) gets the sentence saying why.
int apm_check_channel(char *detail, int size);

}  // namespace velto

#endif
