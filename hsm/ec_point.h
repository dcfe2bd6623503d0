// The DER OCTET STRING wrapper of CKA_EC_POINT values. Internal to keyport.
#ifndef KEYPORT_EC_POINT_H
#define KEYPORT_EC_POINT_H

#include <span>

#include "hsm/internal.h"

namespace keyport {

// The content of a DER OCTET STRING holding a public point; for an
// uncompressed EC point (`uncompressed`) without its leading 0x04. Returns
// nullptr and sets *content, or the text of what is wrong with the value.
// Never reads outside `der`.
const char *unwrap_point(std::span<const CK_BYTE> der, bool uncompressed,
                         std::span<const CK_BYTE> *content);

}  // namespace keyport

#endif
