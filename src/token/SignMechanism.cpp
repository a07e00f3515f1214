/*
 * Maps a key type and hash name to a PKCS#11 mechanism, and a mechanism to a printable name for
 * messages. Both are plain lookups without state.
 */
#include "token/SignMechanism.h"

#include <cstdio>

CK_MECHANISM_TYPE SignMechanism::ForData(KeyDescription::Type key, const std::string& hashAlgo,
                                         bool& known) {
    known = true;
    // The hash name plays no part for EC.
    if (key == KeyDescription::Type::Ec) return CKM_ECDSA;
    if (key == KeyDescription::Type::Rsa) {
        if (hashAlgo == "SHA1") return CKM_SHA1_RSA_PKCS;
        if (hashAlgo == "SHA384") return CKM_SHA384_RSA_PKCS;
        if (hashAlgo == "SHA512") return CKM_SHA512_RSA_PKCS;
        return CKM_SHA256_RSA_PKCS;
    }
    // The caller has to read known, since 0 is itself a valid PKCS#11 mechanism number (RSA key
    // pair generation).
    known = false;
    return 0;
}

std::string SignMechanism::Name(CK_MECHANISM_TYPE type) {
    switch (type) {
        case CKM_RSA_PKCS:
            return "CKM_RSA_PKCS";
        case CKM_SHA1_RSA_PKCS:
            return "CKM_SHA1_RSA_PKCS";
        case CKM_SHA256_RSA_PKCS:
            return "CKM_SHA256_RSA_PKCS";
        case CKM_SHA384_RSA_PKCS:
            return "CKM_SHA384_RSA_PKCS";
        case CKM_SHA512_RSA_PKCS:
            return "CKM_SHA512_RSA_PKCS";
        case CKM_ECDSA:
            return "CKM_ECDSA";
        default:
            break;
    }
    // Twelve characters of text, at most 16 hexadecimal digits and the terminator fit in 32.
    char text[32];
    std::snprintf(text, sizeof text, "mechanism 0x%lX", static_cast<unsigned long>(type));
    return text;
}
