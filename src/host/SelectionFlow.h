#pragma once

#include <chrono>
#include <functional>

#include "host/HostUi.h"
#include "host/SelectionState.h"
#include "host/TokenAccess.h"
#include "platform/OpResult.h"
#include "token/SlotWatch.h"
#include "token/TokenSlots.h"

// Shows the selection window, fills it from the token when it is empty, and waits for the
// user's choice in the desktop's event loop. With no token in the reader, the window asks for
// one and waits for it, as long as the host is told to; a token taken out while the window waits
// for the choice is asked for again.
class SelectionFlow {
  public:
    // The longest the flow waits for the window to be drawn before the cards replace its
    // placeholder; a desktop that never draws it must not keep the request waiting for ever.
    static constexpr std::chrono::milliseconds kDrawLimit{1000};

    // `browserGone` tells, while the flow waits, whether the browser has gone away. `watch` is
    // used on the token worker only.
    SelectionFlow(HostUi& ui, TokenAccess& access, TokenSlots& slots, SlotWatch& watch,
                  SelectionState& selection, std::function<bool()> browserGone)
        : ui_(ui),
          access_(access),
          slots_(slots),
          watch_(watch),
          selection_(selection),
          browserGone_(std::move(browserGone)) {}

    // (true, the chosen key identifier) or (false, why not). A token error while the list is
    // built is thrown on as std::runtime_error after the window has been put back.
    OpResult ShowSelectCertDialog();
    // How long the window waits for a token when no slot holds one; 0, as until told, answers
    // at once that there is none.
    void SetTokenWait(std::chrono::seconds limit) { tokenWait_ = limit; }

  private:
    // The loading placeholder in the list, with the busy cursor.
    void ShowLoading();
    // Loads the list, waiting for a token when none is in (`removed`: one was taken out); a
    // failure leaves the window hidden and the list empty.
    OpResult LoadList(bool removed);
    // Waits until the window, with what its list shows, is on the screen.
    void WaitUntilDrawn();
    // The window asks for a token and waits until one is in (true), or until Cancel, the end of
    // the wait or the browser's going away (false).
    bool WaitForToken(bool removed);
    void ShowCards(TokenListing listing);
    void UndoLoad();
    // True when the listed token was taken out before the choice; its listing is forgotten.
    bool WaitForChoice();

    HostUi& ui_;
    TokenAccess& access_;
    TokenSlots& slots_;
    SlotWatch& watch_;
    SelectionState& selection_;
    std::function<bool()> browserGone_;
    std::chrono::seconds tokenWait_{0};
};
