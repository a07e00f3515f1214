#include "host/SelectionFlow.h"

#include <stdexcept>
#include <utility>

#include "app/PVLog.h"

namespace {
constexpr const char* kPlaceholder = "<h1 style='text-align:center;'>Loading...</h1>";
constexpr const char* kCancelled = "User Canceled without Selecting Certificate.";
}  // namespace

OpResult SelectionFlow::ShowSelectCertDialog() {
    selection_.bSelCertUIOpen = true;
    selection_.selRow = -1;
    // Rows left from an earlier request are the token's certificates, ready to be chosen, as
    // long as the token has not been read again or forgotten since.
    access_.Listing();
    const bool listed = ui_.ListRowCount() != 0;
    selection_.bChoiceOffered = listed;
    LogTextToFile("Opening Select Certificate Dialog", INFO);
    if (!listed) {
        ui_.SetBusy(true);
        LogTextToFile("0 Items in Certificate List. Loading List...", DEBUG);
        // In the list before the window shows, so that its first drawing already says so.
        ui_.AppendListRows({CertCard::FromHtml(kPlaceholder)});
    }
    ui_.ShowSelectionWindow();
    if (!listed) {
        OpResult loaded = LoadList();
        if (!loaded.success) return loaded;
    }
    selection_.bChoiceOffered = true;
    LogTextToFile("Waiting for Certificate Selection", DEBUG);
    WaitForChoice();
    selection_.bChoiceOffered = false;
    LogTextToFile("Select Certificate Dialog Closed", INFO);
    if (selection_.selCKA_ID == "CANCEL" && selection_.selRow < 0) return {false, kCancelled};
    // A binary key identifier may read as an empty text: only a missing row is no choice.
    if (selection_.selRow < 0) return {false, "Select Certificate Response Empty."};
    return {true, selection_.selCKA_ID};
}

void SelectionFlow::WaitUntilDrawn() {
    const auto limit = std::chrono::steady_clock::now() + kDrawLimit;
    ui_.WaitUntil([&] {
        return ui_.ListDrawn() || !selection_.bSelCertUIOpen || browserGone_() ||
               std::chrono::steady_clock::now() >= limit;
    });
}

OpResult SelectionFlow::LoadList() {
    // The token is read on the worker while the desktop draws the window and its placeholder:
    // the module never holds up the drawing, and waiting for the drawing first would only add
    // its time to the request's. Cancel answers at once, whatever the module is doing.
    TokenSlots& slots = slots_;
    auto read = [&slots](TokenManager&) {
        TokenListing listing;
        OpResult result = slots.ReadListing(listing);
        return std::make_pair(std::move(result), std::move(listing));
    };
    std::optional<std::pair<OpResult, TokenListing>> done;
    try {
        done = access_.CallUnless(read,
                                  [this] { return !selection_.bSelCertUIOpen || browserGone_(); });
    } catch (const std::runtime_error&) {
        UndoLoad();
        throw;
    }
    if (done && done->first.success) {
        // The cards replace the placeholder only once it has been on the screen.
        WaitUntilDrawn();
        if (!selection_.bSelCertUIOpen || browserGone_()) done.reset();
    }
    if (!done) {
        if (selection_.bSelCertUIOpen) {
            LogTextToFile("Browser Closed the Connection, Closing Select Certificate Dialog", INFO);
            selection_.OnCancel();
        } else {
            LogTextToFile("Certificate List Loading Cancelled", DEBUG);
        }
        UndoLoad();
        return {false, kCancelled};
    }
    if (!done->first.success) {
        UndoLoad();
        return done->first;
    }
    ShowCards(std::move(done->second));
    return {true, ""};
}

void SelectionFlow::ShowCards(TokenListing listing) {
    const size_t count = listing.cards.size();
    ui_.ClearList();
    ui_.AppendListRows(listing.cards);
    selection_.SelectCertDisplayListCKA_ID = listing.rowIds;
    access_.KeepListing(std::move(listing));
    LogTextToFile(std::to_string(count) + " items Loaded in Certificate List.", DEBUG);
    if (count != 0) ui_.SelectListRow(0);
    ui_.SetBusy(false);
    // A click or key made while the token was read, when only the placeholder was to be seen,
    // arrives now and is still refused.
    ui_.Yield();
}

void SelectionFlow::UndoLoad() {
    ui_.ClearList();
    selection_.bSelCertUIOpen = false;
    ui_.SetBusy(false);
    ui_.HideSelectionWindow();
    ui_.Yield();
}

void SelectionFlow::WaitForChoice() {
    ui_.WaitUntil([this] { return !selection_.bSelCertUIOpen || browserGone_(); });
    if (!selection_.bSelCertUIOpen) return;
    // Nobody is left to choose or to read the choice: decline as Cancel would.
    LogTextToFile("Browser Closed the Connection, Closing Select Certificate Dialog", INFO);
    selection_.OnCancel();
    ui_.HideSelectionWindow();
}
