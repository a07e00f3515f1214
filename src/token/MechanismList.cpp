/*
 * Answers from a list cached for one slot. Offers reads it when the slot differs from the
 * remembered one, and a failed read is remembered too, until Forget is called or another slot is
 * asked about.
 */
#include "token/MechanismList.h"

#include <algorithm>

#include "app/PVLog.h"

bool MechanismList::Offers(const Pkcs11Module& module, CK_SLOT_ID slot, CK_MECHANISM_TYPE type) {
    if (slot_ != slot) {
        types_ = Read(module, slot);
        slot_ = slot;
    }
    return !types_ || std::find(types_->begin(), types_->end(), type) != types_->end();
}

void MechanismList::Forget() {
    slot_.reset();
    types_.reset();
}

std::optional<std::vector<CK_MECHANISM_TYPE>> MechanismList::Read(const Pkcs11Module& module,
                                                                  CK_SLOT_ID slot) {
    if (module.F_GetMechanismList == nullptr) return std::nullopt;
    CK_ULONG count = 0;
    CK_RV rv = module.F_GetMechanismList(slot, nullptr, &count);
    std::vector<CK_MECHANISM_TYPE> types(count);
    // A count of 0 skips this call and yields an empty list, which offers nothing, unlike nullopt,
    // which offers everything.
    if (rv == CKR_OK && count != 0) rv = module.F_GetMechanismList(slot, types.data(), &count);
    if (rv != CKR_OK) {
        LogTextToFile("C_GetMechanismList failed (" + std::to_string(rv) +
                          "); the token is left to refuse what it cannot do",
                      DEBUG);
        return std::nullopt;
    }
    // The second call may report fewer entries than the first.
    types.resize(count);
    return types;
}
