// Symbol visibility for libvelto_api.so. The library is built with hidden visibility;
// everything declared with VELTO_EXPORT is part of its ABI.
#ifndef VELTO_EXPORT_H
#define VELTO_EXPORT_H

#define VELTO_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define VELTO_EXTERN_C_BEGIN extern "C" {
#define VELTO_EXTERN_C_END }
#else
#define VELTO_EXTERN_C_BEGIN
#define VELTO_EXTERN_C_END
#endif

#endif
