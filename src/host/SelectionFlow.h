#pragma once

#include <functional>

#include "host/HostUi.h"
#include "host/SelectionState.h"
#include "platform/OpResult.h"
#include "token/TokenManager.h"
#include "token/TokenSlots.h"

// Shows the selection window, fills it from the token when it is empty, and waits for the
// user's choice while keeping the GUI alive.
class SelectionFlow {
  public:
    static constexpr int kPauseMs = 250;

    // `browserGone` tells, at each turn of the wait, whether the browser has gone away.
    SelectionFlow(HostUi& ui, TokenManager& tokens, TokenSlots& slots, SelectionState& selection,
                  std::function<bool()> browserGone)
        : ui_(ui),
          tokens_(tokens),
          slots_(slots),
          selection_(selection),
          browserGone_(std::move(browserGone)) {}

    // (true, the chosen key identifier) or (false, why not). A token error while the list is
    // built is thrown on as std::runtime_error after the window has been put back.
    OpResult ShowSelectCertDialog();

  private:
    void YieldPauseYield();
    // Loads the list; a failure leaves the window hidden and the list empty.
    OpResult LoadList();
    // The certificates of the first slot that holds a token.
    OpResult ReadFirstSlot(std::vector<CertCard>& cards);
    void UndoLoad();
    void WaitForChoice();

    HostUi& ui_;
    TokenManager& tokens_;
    TokenSlots& slots_;
    SelectionState& selection_;
    std::function<bool()> browserGone_;
};
