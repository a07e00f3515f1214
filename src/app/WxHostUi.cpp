#include "app/WxHostUi.h"

#include <openssl/crypto.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/htmllbox.h>
#include <wx/msgdlg.h>
#include <wx/textdlg.h>
#include <wx/utils.h>

#include "app/HostText.h"
#include "app/MyFrame.h"

void WxHostUi::Attach(MyFrame* frame, wxSimpleHtmlListBox* list) {
    frame_ = frame;
    list_ = list;
}

void WxHostUi::ShowSelectionWindow() {
    frame_->KeepStartupShow();
    frame_->Show(true);
    frame_->Centre(wxBOTH);
}

void WxHostUi::HideSelectionWindow() {
    frame_->CompleteStartupHide();
    frame_->Hide();
}

void WxHostUi::CloseSelectionWindow() {
    frame_->Close(true);
    frame_ = nullptr;
    list_ = nullptr;
}

void WxHostUi::Yield() {
    // A closed window is deleted at the next idle processing, and the caller still runs inside
    // that window's idle handler: yielding now would delete the window under its feet. With
    // the window gone there is nothing left to draw or answer anyway.
    if (frame_ == nullptr) return;
    wxTheApp->Yield(true);
}

void WxHostUi::BeforeFirstWait() {
    if (frame_) frame_->CompleteStartupHide();
}

void WxHostUi::Pause(int milliseconds) { wxMilliSleep(milliseconds); }

void WxHostUi::SetBusy(bool busy) {
    // The toolkit counts nested busy calls; an unmatched end would leave the count wrong.
    if (busy == busy_) return;
    busy_ = busy;
    if (busy)
        wxBeginBusyCursor();
    else
        wxEndBusyCursor();
}

int WxHostUi::ListRowCount() { return static_cast<int>(list_->GetCount()); }

void WxHostUi::ClearList() { list_->Clear(); }

void WxHostUi::AppendListRow(const std::string& html) { list_->Append(FromHostText(html)); }

void WxHostUi::SelectListRow(int row) { list_->SetSelection(row); }

SecretText WxHostUi::PromptPin() {
    // The dialog must not come up beside a start-up window that is still on the screen.
    frame_->CompleteStartupHide();
    wxTextEntryDialog dialog(frame_, "Please Enter Token PIN", "Penvault", "",
                             wxOK | wxCANCEL | wxTE_PASSWORD | wxSTAY_ON_TOP);
    // The whole bundle: GetIcon() asks for the system's icon size, which a single logo of another
    // size does not have, and so gave the dialog no icon at all.
    dialog.SetIcons(frame_->GetIcons());
    // The dialog keeps only the text control's bits of its style; it must still come up over
    // the browser, whose page asked for the signature.
    dialog.SetWindowStyleFlag(dialog.GetWindowStyleFlag() | wxSTAY_ON_TOP);
    dialog.ShowModal();
    wxCharBuffer pin = dialog.GetValue().mb_str(wxConvLibc);
    SecretText secret(std::string(pin.data(), pin.length()));
    OPENSSL_cleanse(pin.data(), pin.length());
    return secret;
}

void WxHostUi::ShowError(const std::string& message, const std::string& caption) {
    if (frame_) frame_->CompleteStartupHide();
    wxMessageBox(FromHostText(message), FromHostText(caption), wxOK | wxICON_ERROR | wxSTAY_ON_TOP,
                 frame_);
}
