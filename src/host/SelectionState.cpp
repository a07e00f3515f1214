/*
 * Ends the wait for the user's choice: a choice or a cancel is recorded first, and then
 * bSelCertUIOpen falls.
 */
#include "host/SelectionState.h"

#include "app/PVLog.h"

bool SelectionState::OnOk(int index) {
    if (!bChoiceOffered) {
        LogTextToFile("Certificate List still Loading, Selection Ignored.", DEBUG);
        return false;
    }
    LogTextToFile("Selected Certificate Index: " + std::to_string(index), DEBUG);
    // The sign is tested before the cast, which would turn -1 into a huge size_t.
    bool valid = index >= 0 && static_cast<size_t>(index) < SelectCertDisplayListCKA_ID.size();
    selCKA_ID = valid ? SelectCertDisplayListCKA_ID[index] : std::string();
    selRow = valid ? index : -1;
    bSelCertUIOpen = false;
    return true;
}

void SelectionState::OnCancel() {
    LogTextToFile("CANCEL Clicked", DEBUG);
    selCKA_ID = "CANCEL";
    selRow = -1;
    bSelCertUIOpen = false;
}
