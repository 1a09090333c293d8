/*
 * Blanks a message header field by field, so whatever it does not name survives.
 */
#include "base/strutil.h"
#include "net/header.h"

namespace qrn {

void resetQRNHeader(QRNHeader *hdr) {
    hdr->sequence = 0;
    hdr->reserved8 = 0;
    hdr->reserved16 = 0;
    hdr->length = 0;
    hdr->flags = 0;
    hdr->version = QRN_XDR_VERSION;
}

}  // namespace qrn
