/*
 * Asks the module for a slot's token record and copies it out, with its fixed-width texts cut down
 * to plain strings.
 */
#include "token/TokenInfo.h"

#include <cstring>

namespace {

// Token texts are fixed-size fields padded with blanks; some modules pad with zero bytes.
std::string FieldText(const unsigned char* field, std::size_t size) {
    // A full field has no terminating zero, so the length is bounded by the field's size.
    std::string text(reinterpret_cast<const char*>(field),
                     strnlen(reinterpret_cast<const char*>(field), size));
    const std::size_t end = text.find_last_not_of(' ');
    // Only trailing blanks go: "My Token  " gives "My Token", and a field of blanks alone gives an
    // empty text.
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

}  // namespace

std::optional<TokenInfo> TokenInfo::Read(const Pkcs11Module& module, CK_SLOT_ID slot) {
    if (module.F_GetTokenInfo == nullptr) return std::nullopt;
    CK_TOKEN_INFO info;
    std::memset(&info, 0, sizeof info);
    if (module.F_GetTokenInfo(slot, &info) != CKR_OK) return std::nullopt;
    TokenInfo result;
    result.label = FieldText(info.label, sizeof info.label);
    result.serial = FieldText(info.serialNumber, sizeof info.serialNumber);
    result.flags = info.flags;
    result.minPinLen = info.ulMinPinLen;
    result.maxPinLen = info.ulMaxPinLen;
    return result;
}
