#include "host/SelectionFlow.h"

#include <stdexcept>
#include <utility>

#include "app/PVLog.h"

namespace {
constexpr const char* kPlaceholder = "<h1 style='text-align:center;'>Loading...</h1>";
constexpr const char* kCancelled = "User Canceled without Selecting Certificate.";
constexpr const char* kInsertToken = "Insert your token or smart card";
constexpr const char* kNoTokenIn = "No token or smart card is in the reader.";
constexpr const char* kTokenTakenOut = "The token was taken out.";
constexpr const char* kBrowserClosed =
    "Browser Closed the Connection, Closing Select Certificate Dialog";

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
    // Rows left from an earlier request are the token's certificates, ready to be chosen, as
    // long as the token has not been read again or forgotten since.
    access_.Listing();
    bool listed = ui_.ListRowCount() != 0;
    selection_.bChoiceOffered = listed;
    LogTextToFile("Opening Select Certificate Dialog", INFO);
    // In the list before the window shows, so that its first drawing already says so.
    if (!listed) ShowLoading();
    ui_.ShowSelectionWindow();
    bool removed = false;
    for (;;) {
        if (!listed) {
            OpResult loaded = LoadList(removed);
            if (!loaded.success) return loaded;
        }
        selection_.bChoiceOffered = true;
        LogTextToFile("Waiting for Certificate Selection", DEBUG);
        if (!WaitForChoice()) break;
        // The cards of a token that is gone must not be chosen: the token is read again.
        listed = false;
        removed = true;
        selection_.bChoiceOffered = false;
        ui_.ClearList();
        ShowLoading();
    }
    selection_.bChoiceOffered = false;
    LogTextToFile("Select Certificate Dialog Closed", INFO);
    if (selection_.selCKA_ID == "CANCEL" && selection_.selRow < 0) return {false, kCancelled};
    // A binary key identifier may read as an empty text: only a missing row is no choice.
    if (selection_.selRow < 0) return {false, "Select Certificate Response Empty."};
    return {true, selection_.selCKA_ID};
}

void SelectionFlow::ShowLoading() {
    ui_.SetBusy(true);
    LogTextToFile("0 Items in Certificate List. Loading List...", DEBUG);
    ui_.AppendListRows({CertCard::FromHtml(kPlaceholder)});
}

void SelectionFlow::WaitUntilDrawn() {
    const auto limit = std::chrono::steady_clock::now() + kDrawLimit;
    ui_.WaitUntil([&] {
        return ui_.ListDrawn() || !selection_.bSelCertUIOpen || browserGone_() ||
               std::chrono::steady_clock::now() >= limit;
    });
}

OpResult SelectionFlow::LoadList(bool removed) {
    // The token is read on the worker while the desktop draws the window and its placeholder:
    // the module never holds up the drawing, and waiting for the drawing first would only add
    // its time to the request's. Cancel answers at once, whatever the module is doing.
    TokenSlots& slots = slots_;
    auto read = [&slots](TokenManager&) {
        TokenListing listing;
        OpResult result = slots.ReadListing(listing);
        return std::make_pair(std::move(result), std::move(listing));
    };
    for (;;) {
        std::optional<std::pair<OpResult, TokenListing>> done;
        try {
            done = access_.CallUnless(
                read, [this] { return !selection_.bSelCertUIOpen || browserGone_(); });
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
                LogTextToFile(kBrowserClosed, INFO);
                selection_.OnCancel();
            } else {
                LogTextToFile("Certificate List Loading Cancelled", DEBUG);
            }
            UndoLoad();
            return {false, kCancelled};
        }
        if (done->first.success) {
            ShowCards(std::move(done->second));
            return {true, ""};
        }
        // Cancel and the end of the wait answer as a missing token did without the wait.
        if (done->first.text != TokenManager::kNoToken || !WaitForToken(removed)) {
            UndoLoad();
            return done->first;
        }
        removed = false;
    }
}

bool SelectionFlow::WaitForToken(bool removed) {
    if (tokenWait_.count() <= 0) return false;
    ui_.SetBusy(false);
    ui_.ShowListNotice(kInsertToken, removed ? kTokenTakenOut : kNoTokenIn);
    WaitUntilDrawn();
    LogTextToFile("No Token in the Reader, Waiting " + std::to_string(tokenWait_.count()) +
                      " Seconds for one",
                  INFO);
    const auto limit = std::chrono::steady_clock::now() + tokenWait_;
    SlotWatch& watch = watch_;
    std::optional<bool> came = access_.CallStoppable(
        [&watch](TokenManager& tokens, StopSignal& stop) {
            return watch.WaitForToken(tokens.Module(), stop);
        },
        [&] {
            return !selection_.bSelCertUIOpen || browserGone_() ||
                   std::chrono::steady_clock::now() >= limit;
        });
    if (came && *came) {
        ui_.ClearList();
        ShowLoading();
        return true;
    }
    if (!selection_.bSelCertUIOpen) {
        LogTextToFile("Waiting for the Token Cancelled", DEBUG);
    } else if (browserGone_()) {
        LogTextToFile(kBrowserClosed, INFO);
        selection_.OnCancel();
    } else {
        LogTextToFile("No Token Inserted within " + std::to_string(tokenWait_.count()) + " Seconds",
                      INFO);
    }
    return false;
}

void SelectionFlow::ShowCards(TokenListing listing) {
    const size_t count = listing.cards.size();
    const int first = FirstValidRow(listing.cards);
    ui_.ClearList();
    ui_.AppendListRows(listing.cards);
    selection_.SelectCertDisplayListCKA_ID = listing.rowIds;
    access_.KeepListing(std::move(listing));
    if (count != 0) ui_.SelectListRow(first);
    ui_.SetBusy(false);
    // A click or key made while the token was read, when only the placeholder was to be seen,
    // arrives now and is still refused.
    ui_.Yield();
    // Logged once the window takes a choice, which is what a reader of the log waits for.
    LogTextToFile(std::to_string(count) + " items Loaded in Certificate List.", DEBUG);
}

void SelectionFlow::UndoLoad() {
    ui_.ClearList();
    selection_.bSelCertUIOpen = false;
    ui_.SetBusy(false);
    ui_.HideSelectionWindow();
    ui_.Yield();
}

bool SelectionFlow::WaitForChoice() {
    // The slots are looked at on the worker, without holding up the desktop or the choice.
    TokenSlots& slots = slots_;
    SlotWatch& watch = watch_;
    std::optional<bool> gone = access_.CallStoppable(
        [&slots, &watch](TokenManager& tokens, StopSignal& stop) {
            if (!watch.WaitForRemoval(tokens.Module(), slots.ListedSlots(), stop)) return false;
            tokens.CloseSession();
            tokens.ForgetCertificateList();
            return true;
        },
        [this] { return !selection_.bSelCertUIOpen || browserGone_(); });
    // A choice made as the token went is the user's: its signing then meets the token gone.
    if (!selection_.bSelCertUIOpen) return false;
    if (gone && *gone) return true;
    // Nobody is left to choose or to read the choice: decline as Cancel would.
    LogTextToFile(kBrowserClosed, INFO);
    selection_.OnCancel();
    ui_.HideSelectionWindow();
    return false;
}
