#pragma once

#include "platform/SecretText.h"
#include "token/PinPrompt.h"

// What the token needs from the desktop: the PIN when a login has none (in a dialog, or on the
// reader's own keypad while the desktop keeps drawing), and word that the certificates shown
// from the token are gone with it.
class TokenUi {
  public:
    virtual ~TokenUi() = default;

    virtual void ClearList() = 0;
    // Asks for the token PIN in a modal dialog that says what `prompt` holds; empty when the
    // user typed nothing or cancelled. For a locked PIN the dialog offers only Cancel.
    virtual SecretText PromptPin(const PinPrompt& prompt) = 0;
    // A reader with its own keypad: a window, not modal, asks for the PIN there while the token
    // waits for it; the caller keeps yielding so that the desktop goes on drawing.
    virtual void ShowPinPadNotice(const PinPrompt& prompt) = 0;
    virtual void HidePinPadNotice() = 0;
    // Whether the browser has closed its end of the channel: nobody is left to read an answer.
    virtual bool BrowserGone() = 0;
    // Lets the GUI handle pending events; the window's handlers run from here.
    virtual void Yield() = 0;
};
