#pragma once

#include <wx/dialog.h>

#include <string>

#include "platform/SecretText.h"
#include "token/PinPrompt.h"

class wxIcon;
class wxSizer;
class wxTextCtrl;

// The PIN dialog: who asks, which token and certificate, what was wrong with the PIN typed
// before, how the PIN counter stands, and either the PIN field (OK and Cancel; only Cancel for a
// locked PIN) or, for a reader with its own keypad, the request to type the PIN there (no
// buttons: the reader ends the wait). The same window without buttons says what the token is
// busy with (Progress).
class PVPinDialog : public wxDialog {
  public:
    enum class Mode { Entry, Keypad, Progress };

    static constexpr const char* kTitle = "Penvault";
    static constexpr const char* kKeypadTitle = "Penvault - PIN on the Reader";
    static constexpr const char* kProgressTitle = "Penvault - Signing";

    // `busy` is what Progress says.
    PVPinDialog(wxWindow* parent, const PinPrompt& prompt, const std::string& requester, Mode mode,
                const wxIcon& icon, const std::string& busy = "");

    // The typed PIN in the user's character encoding; empty for a locked PIN.
    SecretText Pin() const;

  private:
    enum class Emphasis { Plain, Strong, Heading, Warning };

    void AddText(wxSizer* column, const std::string& text, Emphasis emphasis);
    // `retry`: what went wrong with the PIN typed before, if anything.
    void AddPinField(wxSizer* column, const std::string& retry);
    void OnClose(wxCloseEvent& e);

    Mode mode_;
    wxTextCtrl* pin_ = nullptr;
};
