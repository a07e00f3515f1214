#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cert/CertCard.h"
#include "platform/Bytes.h"
#include "platform/Json.h"

// One reading of the token's certificates, as the desktop keeps it while the token worker goes
// on: every record, which of them are offered as rows, and where each one lives.
struct TokenListing {
    // The certificate records (chain certificates included), in the token's order.
    Json records = Json::array();
    // The CKA_ID bytes of each record, and the slot of the token that holds it.
    std::vector<Bytes> ids;
    std::vector<CK_SLOT_ID> slots;
    // The rows offered: the records that are not chain certificates, in the same order, and the
    // key identifier of each.
    std::vector<CertCard> cards;
    std::vector<std::string> rowIds;
    // The token layer's count of listings at the time of this one: once it has moved on, the
    // token has been read again or forgotten, and this listing no longer says what it holds.
    std::uint64_t generation = 0;
};
