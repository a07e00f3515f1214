// Arbitrary DER through everything that reads a certificate from the token: the details
// record, the display card and the signer identity of the signature builders.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/PVLog.h"
#include "cert/PVX509Decoder.h"
#include "platform/Bytes.h"
#include "platform/Json.h"
#include "platform/SignerIdentity.h"

namespace {

bool Contains(const Bytes& whole, const Bytes& part) {
    return std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The decoder logs every rejection; the log writer is not under test.
    AppLogLevel = EXCEPTION + 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVX509Decoder decoder;
    Json record = decoder.GetX509CertDetails(data, size);
    std::string card = decoder.GetX509CertHTML(data, size);
    // The record goes to the browser as JSON, whatever bytes the certificate's texts hold.
    record.dump(-1, ' ', false, Json::error_handler_t::replace);
    // A certificate the details accept without complaint has a card, and the other way round.
    const bool decoded = !record.contains("ErrMsg");
    const bool carded = card.rfind("PVHostError: ", 0) != 0;
    if (decoded && (!carded || !record.contains("Cert"))) std::abort();

    Bytes der(data, data + size);
    std::string error;
    std::optional<SignerIdentity> signer = SignerIdentity::FromDer(der, error);
    if (signer) {
        if (signer->certificate != der || signer->issuer.empty() || signer->serialNumber.empty())
            std::abort();
        if (signer->issuer.front() != 0x30 || signer->serialNumber.front() != 0x02) std::abort();
        if (!Contains(der, signer->issuer) || !Contains(der, signer->serialNumber)) std::abort();
    } else if (error.empty()) {
        std::abort();
    }
    return 0;
}
