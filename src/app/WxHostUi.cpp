#include "app/WxHostUi.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/htmllbox.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "app/HostText.h"
#include "app/MyFrame.h"
#include "app/PVLog.h"
#include "app/PVPinDialog.h"

void WxHostUi::Attach(MyFrame* frame, wxSimpleHtmlListBox* list) {
    frame_ = frame;
    list_ = list;
}

void WxHostUi::ShowSelectionWindow() {
    frame_->KeepStartupShow();
    frame_->Show(true);
    frame_->Centre(wxBOTH);
    // Who asked, as the window shows it: a request without an origin logs nothing new.
    const wxString requester = frame_->RequesterShown();
    if (!requester.empty()) LogTextToFile(requester.utf8_string(), DEBUG);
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

void WxHostUi::SelectListRow(int row) {
    list_->SetSelection(row);
    frame_->DescribeSelection();
}

void WxHostUi::SetRequester(const std::string& line) {
    requester_ = line;
    if (frame_) frame_->SetRequester(FromHostText(line));
}

SecretText WxHostUi::PromptPin(const PinPrompt& prompt) {
    // The dialog must not come up beside a start-up window that is still on the screen.
    frame_->CompleteStartupHide();
    PVPinDialog dialog(frame_, prompt, requester_, PVPinDialog::Mode::Entry, frame_->GetIcon());
    if (dialog.ShowModal() != wxID_OK) return SecretText();
    return dialog.Pin();
}

void WxHostUi::ShowPinPadNotice(const PinPrompt& prompt) {
    frame_->CompleteStartupHide();
    HidePinPadNotice();
    pinPad_ =
        new PVPinDialog(frame_, prompt, requester_, PVPinDialog::Mode::Keypad, frame_->GetIcon());
    pinPad_->Show();
    pinPad_->Raise();
}

void WxHostUi::HidePinPadNotice() {
    if (pinPad_ == nullptr) return;
    // A top-level window is deleted at idle time, and the message loop runs inside an idle
    // handler: the window goes off the screen now, and the yield deletes it, so that it can
    // neither stay up nor keep the application alive after the browser has gone.
    pinPad_->Hide();
    pinPad_->Destroy();
    pinPad_ = nullptr;
    Yield();
}

void WxHostUi::ShowError(const std::string& message, const std::string& caption) {
    if (frame_) frame_->CompleteStartupHide();
    wxMessageBox(FromHostText(message), FromHostText(caption), wxOK | wxICON_ERROR | wxSTAY_ON_TOP,
                 frame_);
}
