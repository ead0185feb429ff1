#ifndef VELTO_NET_H
#define VELTO_NET_H

#include "export.h"
#include "base.h"

#endif
