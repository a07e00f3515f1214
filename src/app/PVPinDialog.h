#pragma once

#include <wx/dialog.h>

#include <string>

#include "platform/SecretText.h"
#include "token/PinPrompt.h"

class wxIcon;
class wxSizer;
class wxTextCtrl;

// The PIN dialog: who asks, which token and certificate, how the PIN counter stands, and
// either the PIN field (OK and Cancel; only Cancel for a locked PIN) or, for a reader with its
// own keypad, the request to type the PIN there (no buttons: the reader ends the wait).
class PVPinDialog : public wxDialog {
  public:
    enum class Mode { Entry, Keypad };

    static constexpr const char* kTitle = "Penvault";
    static constexpr const char* kKeypadTitle = "Penvault - PIN on the Reader";

    PVPinDialog(wxWindow* parent, const PinPrompt& prompt, const std::string& requester, Mode mode,
                const wxIcon& icon);

    // The typed PIN in the user's character encoding; empty for a locked PIN.
    SecretText Pin() const;

  private:
    enum class Emphasis { Plain, Strong, Heading, Warning };

    void AddText(wxSizer* column, const std::string& text, Emphasis emphasis);
    void AddPinField(wxSizer* column);
    void OnClose(wxCloseEvent& e);

    Mode mode_;
    wxTextCtrl* pin_ = nullptr;
};
