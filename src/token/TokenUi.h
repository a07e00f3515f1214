#pragma once

#include "platform/SecretText.h"

// What the token needs from the desktop: the PIN when a login has none, and word that the
// certificates shown from the token are gone with it.
class TokenUi {
  public:
    virtual ~TokenUi() = default;

    virtual void ClearList() = 0;
    // Asks for the token PIN in a modal dialog; empty when the user typed nothing or cancelled.
    virtual SecretText PromptPin() = 0;
};
