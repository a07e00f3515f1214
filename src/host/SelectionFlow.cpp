#include "host/SelectionFlow.h"

#include <stdexcept>

#include "app/PVLog.h"

OpResult SelectionFlow::ShowSelectCertDialog() {
    selection_.bSelCertUIOpen = true;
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
    if (selection_.selCKA_ID == "CANCEL")
        return {false, "User Canceled without Selecting Certificate."};
    if (selection_.selCKA_ID.empty()) return {false, "Select Certificate Response Empty."};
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
    ui_.AppendListRow("<h1 style='text-align:center;'>Loading...</h1>");
    YieldPauseYield();
    if (tokens_.TokenState < TOKEN_SESSION_OPEN) {
        OpResult session = tokens_.TokenOpenSession();
        if (!session.success) {
            UndoLoad();
            return session;
        }
    }
    std::vector<std::string> cards;
    try {
        cards = tokens_.BuildTokenCertList(selection_.SelectCertDisplayListCKA_ID);
    } catch (const std::runtime_error&) {
        UndoLoad();
        throw;
    }
    ui_.ClearList();
    for (const std::string& card : cards) ui_.AppendListRow(card);
    LogTextToFile(std::to_string(cards.size()) + " items Loaded in Certificate List.", DEBUG);
    if (!cards.empty()) ui_.SelectListRow(0);
    ui_.SetBusy(false);
    // Draws the cards; a click or key made while the token was read, when only the
    // placeholder was to be seen, arrives now and is still refused.
    ui_.Yield();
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
