#pragma once

#include <chrono>
#include <functional>

#include "host/HostUi.h"
#include "host/SelectionState.h"
#include "host/TokenAccess.h"
#include "platform/OpResult.h"
#include "token/TokenSlots.h"

// Shows the selection window, fills it from the token when it is empty, and waits for the
// user's choice in the desktop's event loop.
class SelectionFlow {
  public:
    // The longest the flow waits for the window to be drawn before the cards replace its
    // placeholder; a desktop that never draws it must not keep the request waiting for ever.
    static constexpr std::chrono::milliseconds kDrawLimit{1000};

    // `browserGone` tells, while the flow waits, whether the browser has gone away.
    SelectionFlow(HostUi& ui, TokenAccess& access, TokenSlots& slots, SelectionState& selection,
                  std::function<bool()> browserGone)
        : ui_(ui),
          access_(access),
          slots_(slots),
          selection_(selection),
          browserGone_(std::move(browserGone)) {}

    // (true, the chosen key identifier) or (false, why not). A token error while the list is
    // built is thrown on as std::runtime_error after the window has been put back.
    OpResult ShowSelectCertDialog();

  private:
    // Loads the list; a failure leaves the window hidden and the list empty.
    OpResult LoadList();
    // Waits until the window, with what its list shows, is on the screen.
    void WaitUntilDrawn();
    void ShowCards(TokenListing listing);
    void UndoLoad();
    void WaitForChoice();

    HostUi& ui_;
    TokenAccess& access_;
    TokenSlots& slots_;
    SelectionState& selection_;
    std::function<bool()> browserGone_;
};
