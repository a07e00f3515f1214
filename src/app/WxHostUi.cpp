#include "app/WxHostUi.h"

#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <cstdlib>
#include <memory>

#include "app/CertificateListBox.h"
#include "app/HostText.h"
#include "app/MyFrame.h"
#include "app/PVLog.h"
#include "app/PVPinDialog.h"
#include "cert/CertCards.h"

namespace {
// How often a modal dialog looks whether the browser has gone, and the longest turn of a wait.
constexpr int kBrowserWatchMs = 100;
}  // namespace

void WxHostUi::Attach(MyFrame* frame, CertificateListBox* list) {
    frame_ = frame;
    list_ = list;
}

void WxHostUi::ShowSelectionWindow() {
    moved_ = true;
    // The requester line is laid out only now, and only when it changed: every request sets it,
    // and laying out the hidden window's cards for each would cost every request its time.
    frame_->SetRequester(FromHostText(requester_));
    frame_->Show(true);
    frame_->Centre(wxBOTH);
    // Who asked, as the window shows it: a request without an origin logs nothing new.
    const wxString requester = frame_->RequesterShown();
    if (!requester.empty()) LogTextToFile(requester.utf8_string(), DEBUG);
}

void WxHostUi::HideSelectionWindow() {
    moved_ = true;
    frame_->Hide();
}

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

// Each turn sleeps in the event loop until an event comes (the worker's wake among them), so
// the wait neither spins nor stops the window from drawing and answering.
void WxHostUi::WaitUntil(const std::function<bool()>& ready) {
    while (!ready()) {
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        if (loop == nullptr) {
            wxMilliSleep(kBrowserWatchMs);
            continue;
        }
        loop->DispatchTimeout(kBrowserWatchMs);
    }
}

void WxHostUi::Wake() { wxWakeUpIdle(); }

namespace {

// Notes that the descriptor it watches has something to read, or has hung up.
class InputReady : public wxEventLoopSourceHandler {
  public:
    void OnReadWaiting() override { ready = true; }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override { ready = true; }
    bool ready = false;
};

}  // namespace

// The watch lasts one wait: left in place, a request that arrives while the window waits for a
// choice would wake the event loop again and again until it is read.
void WxHostUi::WaitForInput(int fd) {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    if (loop == nullptr) return;
    InputReady input;
    std::unique_ptr<wxEventLoopSource> watch(
        loop->AddSourceForFD(fd, &input, wxEVENT_SOURCE_INPUT | wxEVENT_SOURCE_EXCEPTION));
    // Without a watch the read that follows blocks, as it always did.
    if (!watch) return;
    while (!input.ready) loop->Dispatch();
}

void WxHostUi::Yield() {
    // A closed window is deleted at the next idle processing, and the caller still runs inside
    // that window's idle handler: yielding now would delete the window under its feet. With
    // the window gone there is nothing left to draw or answer anyway.
    if (frame_ == nullptr) return;
    wxTheApp->Yield(true);
}

void WxHostUi::Settle() {
    if (!moved_) return;
    moved_ = false;
    Yield();
}

void WxHostUi::EndProcess() { std::_Exit(0); }

void WxHostUi::SetBusy(bool busy) {
    // The toolkit counts nested busy calls; an unmatched end would leave the count wrong.
    if (busy == busy_) return;
    busy_ = busy;
    if (busy)
        wxBeginBusyCursor();
    else
        wxEndBusyCursor();
}

void WxHostUi::ShowProgress(const std::string& text) {
    moved_ = true;
    wxDialog* old = progress_;
    Dismiss(old);
    PinPrompt prompt;
    progress_ = new PVPinDialog(frame_, prompt, requester_, PVPinDialog::Mode::Progress,
                                frame_->GetIcon(), text);
    progress_->Show();
    progress_->Raise();
}

void WxHostUi::HideProgress() { Dismiss(progress_); }

void WxHostUi::Dismiss(wxDialog*& window) {
    if (window == nullptr) return;
    moved_ = true;
    window->Hide();
    window->Destroy();
    window = nullptr;
}

int WxHostUi::ListRowCount() { return static_cast<int>(list_->GetCount()); }

void WxHostUi::ClearList() {
    if (list_ == nullptr) return;
    list_->ClearCards();
    frame_->ListChanged();
    frame_->DescribeSelection();
}

void WxHostUi::AppendListRows(const std::vector<CertCard>& rows) {
    list_->AppendCards(rows);
    frame_->ListChanged();
}

void WxHostUi::SelectListRow(int row) {
    list_->SetSelection(row);
    frame_->DescribeSelection();
}

bool WxHostUi::ListDrawn() { return frame_ && frame_->ListDrawn(); }

// A row of its own, as the loading placeholder is: the list's place keeps its size and frame.
void WxHostUi::ShowListNotice(const std::string& heading, const std::string& detail) {
    ClearList();
    AppendListRows(
        {CertCard::FromHtml("<center><br><font size='+2'><b>" + CertCards::Escaped(heading) +
                            "</b></font><br><br>" + CertCards::Escaped(detail) + "</center>")});
}

void WxHostUi::SetRequester(const std::string& line) { requester_ = line; }

SecretText WxHostUi::PromptPin(const PinPrompt& prompt) {
    moved_ = true;
    PVPinDialog dialog(frame_, prompt, requester_, PVPinDialog::Mode::Entry, frame_->GetIcon());
    const int answer =
        ShowModalWhileBrowserStays(dialog, "Browser Closed the Connection, Closing PIN Dialog");
    if (answer != wxID_OK) return SecretText();
    return dialog.Pin();
}

void WxHostUi::ShowPinPadNotice(const PinPrompt& prompt) {
    moved_ = true;
    HidePinPadNotice();
    pinPad_ =
        new PVPinDialog(frame_, prompt, requester_, PVPinDialog::Mode::Keypad, frame_->GetIcon());
    pinPad_->Show();
    pinPad_->Raise();
}

void WxHostUi::HidePinPadNotice() {
    wxDialog* window = pinPad_;
    pinPad_ = nullptr;
    Dismiss(window);
}

void WxHostUi::ShowError(const std::string& message, const std::string& caption) {
    // The toolkit's own message dialog of GTK cannot be closed from here; the generic one can,
    // which the end of input needs: the box must not keep the host alive for nobody.
    wxGenericMessageDialog box(frame_, FromHostText(message), FromHostText(caption),
                               wxOK | wxICON_ERROR);
    box.SetWindowStyleFlag(box.GetWindowStyleFlag() | wxSTAY_ON_TOP);
    ShowModalWhileBrowserStays(box, "Browser Closed the Connection, Closing the Error Box");
}

// The browser may go away while a dialog waits for a person; nobody would read the answer, so
// the dialog closes as Cancel would, with `closing` in the log.
int WxHostUi::ShowModalWhileBrowserStays(wxDialog& dialog, const char* closing) {
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (!BrowserGone()) return;
        LogTextToFile(closing, INFO);
        dialog.EndModal(wxID_CANCEL);
    });
    watch.Start(kBrowserWatchMs);
    const int answer = dialog.ShowModal();
    watch.Stop();
    return answer;
}
