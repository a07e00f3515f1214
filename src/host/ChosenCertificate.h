#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

#include "platform/Bytes.h"

// The certificate a request signs with: its key identifier text, the CKA_ID bytes exactly as the
// token holds them (the key is searched with them when the text finds none) and the certificate
// as Base64 DER (embedded in the signature and used to check it), and the slot of its token.
struct ChosenCertificate {
    std::string KeyID;
    Bytes ckaId;
    std::string CertB64;
    CK_SLOT_ID slot = 0;
};
