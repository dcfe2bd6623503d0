/* Symbol visibility for the keyport library. The library is built with
 * -fvisibility=hidden; only declarations marked KEYPORT_API are exported. */
#ifndef KEYPORT_EXPORT_H
#define KEYPORT_EXPORT_H

#if defined(__GNUC__)
#define KEYPORT_API __attribute__((visibility("default")))
#else
#define KEYPORT_API
#endif

#endif
