#pragma once

#include <string>

#include "platform/Bytes.h"

// The certificate a request signs with: its key identifier text, the CKA_ID bytes exactly as the
// token holds them (the key is searched with them when the text finds none) and the certificate
// as Base64 DER (embedded in the signature and used to check it).
struct ChosenCertificate {
    std::string KeyID;
    Bytes ckaId;
    std::string CertB64;
};
