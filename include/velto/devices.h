#ifndef VELTO_DEVICES_H
#define VELTO_DEVICES_H

#include "export.h"
#include "base.h"

#endif
#include "qrcode.h"
