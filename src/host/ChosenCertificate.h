#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "platform/Bytes.h"

// The certificate a request signs with: its key identifier text, the CKA_ID bytes exactly as the
// token holds them (the key is searched with them when the text finds none), the certificate as
// Base64 DER (embedded in the signature and used to check it), the slot of its token, and the
// intermediate CA certificates on the token between it and its root, its issuer first (embedded
// after it, so that a verifier who holds only the root can validate the signature).
struct ChosenCertificate {
    std::string KeyID;
    Bytes ckaId;
    std::string CertB64;
    CK_SLOT_ID slot = 0;
    std::vector<Bytes> chain;
};
