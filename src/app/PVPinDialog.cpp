#include "app/PVPinDialog.h"

#include <openssl/crypto.h>
#include <wx/button.h>
#include <wx/icon.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/HostText.h"
#include "app/PVAccessible.h"
#include "app/WrappedLabel.h"

namespace {

constexpr int kTextWidth = 420;
constexpr int kBorder = 12;
const wxColour kWarningColour(0xB0, 0x00, 0x00);

}  // namespace

PVPinDialog::PVPinDialog(wxWindow* parent, const PinPrompt& prompt, const std::string& requester,
                         Mode mode, const wxIcon& icon, const std::string& busy)
    : wxDialog(parent, wxID_ANY,
               mode == Mode::Keypad     ? kKeypadTitle
               : mode == Mode::Progress ? kProgressTitle
                                        : kTitle,
               wxDefaultPosition, wxDefaultSize,
               (mode == Mode::Entry ? wxDEFAULT_DIALOG_STYLE : wxCAPTION) | wxSTAY_ON_TOP),
      mode_(mode) {
    PVAccessible::MarkAsDialog(this);
    if (icon.IsOk()) SetIcon(icon);
    wxBoxSizer* column = new wxBoxSizer(wxVERTICAL);
    AddText(column, requester, Emphasis::Plain);
    AddText(column, prompt.TokenLine(), Emphasis::Plain);
    AddText(column, prompt.CertificateLine(), Emphasis::Plain);
    if (prompt.thisSignatureOnly) AddText(column, PinPrompt::kThisSignatureText, Emphasis::Plain);
    AddText(column, prompt.RetryText(), Emphasis::Warning);
    const bool urgent = prompt.tries == PinPrompt::Tries::FinalTry || prompt.Locked();
    AddText(column, prompt.TriesText(), urgent ? Emphasis::Warning : Emphasis::Strong);
    if (mode == Mode::Progress) {
        AddText(column, busy, Emphasis::Heading);
        column->AddSpacer(kBorder);
        // As wide as the PIN dialog it follows, so that the two read as one conversation.
        column->SetMinSize(kTextWidth + 2 * kBorder, -1);
    } else if (prompt.Locked()) {
        column->Add(CreateStdDialogButtonSizer(wxCANCEL), 0, wxALL | wxALIGN_RIGHT, kBorder);
    } else if (mode == Mode::Keypad) {
        AddText(column, PinPrompt::kPinPadText, Emphasis::Heading);
        // No buttons below: the reader ends the wait.
        column->AddSpacer(kBorder);
    } else {
        AddPinField(column, prompt.RetryText());
        column->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxALL | wxALIGN_RIGHT, kBorder);
    }
    SetSizerAndFit(column);
    Bind(wxEVT_CLOSE_WINDOW, &PVPinDialog::OnClose, this);
    CentreOnScreen();
}

void PVPinDialog::AddText(wxSizer* column, const std::string& text, Emphasis emphasis) {
    if (text.empty()) return;
    WrappedLabel* label = new WrappedLabel(this, kTextWidth);
    // The font first: the text is wrapped, and its size measured, in the font it is shown in.
    wxFont font = label->GetFont();
    if (emphasis != Emphasis::Plain) font.MakeBold();
    if (emphasis == Emphasis::Heading || emphasis == Emphasis::Warning) font.MakeLarger();
    label->SetFont(font);
    if (emphasis == Emphasis::Warning) label->SetForegroundColour(kWarningColour);
    // Texts from the browser and the token are shown as they are.
    label->SetText(FromHostText(text));
    column->Add(label, 0, wxLEFT | wxRIGHT | wxTOP, kBorder);
}

void PVPinDialog::AddPinField(wxSizer* column, const std::string& retry) {
    wxStaticText* ask = new wxStaticText(this, wxID_ANY, PinPrompt::kAskText);
    column->Add(ask, 0, wxLEFT | wxRIGHT | wxTOP, kBorder);
    // Enter in the field presses the default button, OK.
    pin_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(kTextWidth, -1),
                          wxTE_PASSWORD);
    PVAccessible::SetName(pin_, "Token PIN");
    // The field takes the focus, and a screen reader reads its description with it: what went
    // wrong with the last PIN comes first.
    PVAccessible::SetDescription(
        pin_, retry.empty() ? PinPrompt::kAskText : retry + " " + PinPrompt::kAskText);
    column->Add(pin_, 0, wxLEFT | wxRIGHT | wxTOP | wxEXPAND, kBorder);
    // The toolkit gives the first focus to the default button; the PIN is what is typed first.
    Bind(wxEVT_SHOW, [this](wxShowEvent& e) {
        if (e.IsShown()) CallAfter([this] { pin_->SetFocus(); });
        e.Skip();
    });
}

SecretText PVPinDialog::Pin() const {
    if (pin_ == nullptr) return SecretText();
    wxCharBuffer pin = pin_->GetValue().mb_str(wxConvLibc);
    SecretText secret(std::string(pin.data(), pin.length()));
    OPENSSL_cleanse(pin.data(), pin.length());
    return secret;
}

void PVPinDialog::OnClose(wxCloseEvent& e) {
    // The reader ends the keypad wait, and the token its work; closing the window would stop
    // neither.
    if (mode_ != Mode::Entry && e.CanVeto()) {
        e.Veto();
        return;
    }
    e.Skip();
}
