#include "app/WxHostUi.h"

#include <wx/app.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include "app/CertificateListBox.h"
#include "app/HostText.h"
#include "app/MyFrame.h"
#include "app/PVLog.h"
#include "app/PVPinDialog.h"
#include "host/SelectionFlow.h"

namespace {
const int kBrowserWatchMs = SelectionFlow::kPauseMs;
}

void WxHostUi::Attach(MyFrame* frame, CertificateListBox* list) {
    frame_ = frame;
    list_ = list;
}

void WxHostUi::ShowSelectionWindow() {
    frame_->Show(true);
    frame_->Centre(wxBOTH);
    // Who asked, as the window shows it: a request without an origin logs nothing new.
    const wxString requester = frame_->RequesterShown();
    if (!requester.empty()) LogTextToFile(requester.utf8_string(), DEBUG);
}

void WxHostUi::HideSelectionWindow() { frame_->Hide(); }

void WxHostUi::CloseSelectionWindow() {
    frame_->Close(true);
    // The close only queues the window for deletion, and the queue is emptied at the start of
    // an idle pass; the pass that runs this handler is past that point, and GTK starts another
    // only when some event arrives. After a double-click, say, none may ever come, and the
    // process would wait for ever with its window queued. The deletion of the last window
    // ends the main loop, so the next pass is asked for here.
    wxWakeUpIdle();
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

void WxHostUi::ClearList() {
    if (list_ == nullptr) return;
    list_->ClearCards();
    frame_->DescribeSelection();
}

void WxHostUi::AppendListRows(const std::vector<CertCard>& rows) { list_->AppendCards(rows); }

void WxHostUi::SelectListRow(int row) {
    list_->SetSelection(row);
    frame_->DescribeSelection();
}

void WxHostUi::SetRequester(const std::string& line) {
    requester_ = line;
    if (frame_) frame_->SetRequester(FromHostText(line));
}

SecretText WxHostUi::PromptPin(const PinPrompt& prompt) {
    PVPinDialog dialog(frame_, prompt, requester_, PVPinDialog::Mode::Entry, frame_->GetIcon());
    // The browser may go away while the dialog waits for a person; nobody would read the
    // answer, so the dialog closes as Cancel would, in the selection flow's turns.
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (!browserGone_ || !browserGone_()) return;
        LogTextToFile("Browser Closed the Connection, Closing PIN Dialog", INFO);
        dialog.EndModal(wxID_CANCEL);
    });
    watch.Start(kBrowserWatchMs);
    const int answer = dialog.ShowModal();
    watch.Stop();
    if (answer != wxID_OK) return SecretText();
    return dialog.Pin();
}

void WxHostUi::ShowPinPadNotice(const PinPrompt& prompt) {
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
    wxMessageBox(FromHostText(message), FromHostText(caption), wxOK | wxICON_ERROR | wxSTAY_ON_TOP,
                 frame_);
}
