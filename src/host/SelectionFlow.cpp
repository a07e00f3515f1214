#include "host/SelectionFlow.h"

#include <stdexcept>

#include "app/PVLog.h"

namespace {

// Enter signs with the selected row: an expired certificate listed first must not be it.
int FirstValidRow(const std::vector<CertCard>& cards) {
    for (size_t row = 0; row < cards.size(); ++row)
        if (cards[row].valid) return static_cast<int>(row);
    return 0;
}

}  // namespace

OpResult SelectionFlow::ShowSelectCertDialog() {
    selection_.bSelCertUIOpen = true;
    selection_.selRow = -1;
    // Rows left from an earlier request are the token's certificates, ready to be chosen.
    const bool listed = ui_.ListRowCount() != 0;
    selection_.bChoiceOffered = listed;
    LogTextToFile("Opening Select Certificate Dialog", INFO);
    ui_.ShowSelectionWindow();
    YieldPauseYield();
    if (!listed) {
        OpResult loaded = LoadList();
        if (!loaded.success) return loaded;
    }
    selection_.bChoiceOffered = true;
    LogTextToFile("Waiting for Certificate Selection", DEBUG);
    WaitForChoice();
    selection_.bChoiceOffered = false;
    LogTextToFile("Select Certificate Dialog Closed", INFO);
    if (selection_.selCKA_ID == "CANCEL" && selection_.selRow < 0)
        return {false, "User Canceled without Selecting Certificate."};
    // A binary key identifier may read as an empty text: only a missing row is no choice.
    if (selection_.selRow < 0) return {false, "Select Certificate Response Empty."};
    return {true, selection_.selCKA_ID};
}

void SelectionFlow::YieldPauseYield() {
    ui_.Yield();
    ui_.Pause(kPauseMs);
    ui_.Yield();
}

OpResult SelectionFlow::LoadList() {
    ui_.SetBusy(true);
    LogTextToFile("0 Items in Certificate List. Loading List...", DEBUG);
    ui_.AppendListRows({CertCard::FromHtml("<h1 style='text-align:center;'>Loading...</h1>")});
    YieldPauseYield();
    std::vector<CertCard> cards;
    try {
        OpResult read = slots_.Enabled ? slots_.BuildAllSlotsCertList(
                                             cards, selection_.SelectCertDisplayListCKA_ID)
                                       : ReadFirstSlot(cards);
        if (!read.success) {
            UndoLoad();
            return read;
        }
    } catch (const std::runtime_error&) {
        UndoLoad();
        throw;
    }
    ui_.ClearList();
    ui_.AppendListRows(cards);
    LogTextToFile(std::to_string(cards.size()) + " items Loaded in Certificate List.", DEBUG);
    if (!cards.empty()) ui_.SelectListRow(FirstValidRow(cards));
    ui_.SetBusy(false);
    // Draws the cards; a click or key made while the token was read, when only the
    // placeholder was to be seen, arrives now and is still refused.
    ui_.Yield();
    return {true, ""};
}

OpResult SelectionFlow::ReadFirstSlot(std::vector<CertCard>& cards) {
    if (tokens_.TokenState < TOKEN_SESSION_OPEN) {
        OpResult session = tokens_.TokenOpenSession();
        if (!session.success) return session;
    }
    cards = tokens_.BuildTokenCertList(selection_.SelectCertDisplayListCKA_ID);
    return {true, ""};
}

void SelectionFlow::UndoLoad() {
    ui_.ClearList();
    selection_.bSelCertUIOpen = false;
    ui_.SetBusy(false);
    ui_.HideSelectionWindow();
    ui_.Yield();
}

void SelectionFlow::WaitForChoice() {
    do {
        ui_.Yield();
        ui_.Pause(kPauseMs);
        if (selection_.bSelCertUIOpen && browserGone_()) {
            // Nobody is left to choose or to read the choice: decline as Cancel would.
            LogTextToFile("Browser Closed the Connection, Closing Select Certificate Dialog", INFO);
            selection_.OnCancel();
            ui_.HideSelectionWindow();
        }
    } while (selection_.bSelCertUIOpen);
}
