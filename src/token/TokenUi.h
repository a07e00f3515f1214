#pragma once

#include "platform/SecretText.h"
#include "token/PinPrompt.h"

// What the token needs from the desktop: the PIN when a login has none, in a dialog, or a window
// that asks for it on the reader's own keypad while the token waits for it.
class TokenUi {
  public:
    virtual ~TokenUi() = default;

    // Asks for the token PIN in a modal dialog that says what `prompt` holds; empty when the
    // user typed nothing or cancelled. For a locked PIN the dialog offers only Cancel.
    virtual SecretText PromptPin(const PinPrompt& prompt) = 0;
    // A reader with its own keypad: a window, not modal, asks for the PIN there while the token
    // waits for it.
    virtual void ShowPinPadNotice(const PinPrompt& prompt) = 0;
    virtual void HidePinPadNotice() = 0;
};
