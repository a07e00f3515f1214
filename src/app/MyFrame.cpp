#include "app/MyFrame.h"

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/stopwatch.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "app/CertificateListBox.h"
#include "app/HostText.h"
#include "app/PVAccessible.h"
#include "app/PVDrawWatch.h"
#include "app/PVHostSettings.h"
#include "app/PVLog.h"
#include "app/WrappedLabel.h"
#include "host/HostUi.h"
#include "host/PVNativeMessagingHost.h"
#include "host/SelectionState.h"

namespace {

// The event table at the end of this file reads these ids during static initialisation, so
// they are defined ahead of it.
const int timerid = wxNewId();
const int htmlListBoxId = wxNewId();
const int timerInterval = 2000;
const wxString frameName = "PVSelCertificate";

// Idle events keep coming while the message loop runs inside the first one (message boxes,
// the selection flow's yields); only the first may start the loop.
bool readStdinLoopStarted = false;

const wxSize kLogoSize(32, 32);
// How long the first idle waits for the window manager to take the window in, and later to let
// it go; it is usually a matter of milliseconds.
const int kSettleLimitMs = 2000;
const int kClockMs = 1000;
// The window's width inside its borders and the column's margins: the lines above and below
// the list wrap at it.
const int kLineWidth = 580;
const wxColour kNoticeColour(0xB0, 0x00, 0x00);

wxBitmap LoadHeaderLogo() {
    wxImage logo("PVLogo.png", wxBITMAP_TYPE_PNG);
    if (!logo.IsOk()) return wxNullBitmap;
    if (logo.GetSize() != kLogoSize)
        logo.Rescale(kLogoSize.GetWidth(), kLogoSize.GetHeight(), wxIMAGE_QUALITY_HIGH);
    return wxBitmap(logo);
}

}  // namespace

MyFrame::MyFrame(const wxString& title, SelectionState& selection, PVNativeMessagingHost& host,
                 HostUi& ui)
    : wxFrame(nullptr, wxID_ANY, title, wxDefaultPosition, wxSize(600, 500),
              wxCAPTION | wxSYSTEM_MENU | wxCLIP_CHILDREN | wxSTAY_ON_TOP, frameName),
      selection_(selection),
      host_(host),
      ui_(ui),
      native_messaging_timer(this, timerid) {
    LogTextToFile("Entered MyFrame::MyFrame", DEBUG);

    wxBoxSizer* header = new wxBoxSizer(wxHORIZONTAL);
    wxStaticBitmap* logo =
        new wxStaticBitmap(this, wxID_ANY, wxNullBitmap, wxPoint(160, 0), kLogoSize, 0);
    logo->SetBitmap(LoadHeaderLogo());
    header->Add(logo, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    wxStaticText* caption =
        new wxStaticText(this, wxID_ANY, "Select Certificate", wxPoint(200, 0), wxDefaultSize, 0);
    caption->SetFont(wxFont(20, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD, false,
                            wxEmptyString, wxFONTENCODING_DEFAULT));
    header->Add(caption, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);

    wxBoxSizer* column = new wxBoxSizer(wxVERTICAL);
    column->Add(header, 1, wxALIGN_CENTER_HORIZONTAL, 5);

    // Who asked for the certificate; shown only for a request that says.
    requester_ = new WrappedLabel(this, kLineWidth);
    column->Add(requester_, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_HORIZONTAL, 5);
    requester_->Hide();

    htmlLstCert = new CertificateListBox(this, htmlListBoxId, wxPoint(200, 100), wxSize(600, 300));
    column->Add(htmlLstCert, 0, wxALL, 5);
    PVDrawWatch::Watch(htmlLstCert, [this] { listDrawn_ = true; });

    // Why the selected certificate cannot sign now. Its line is kept when there is nothing to
    // say, so that the buttons stay where they are as the selection moves.
    notice_ = new WrappedLabel(this, kLineWidth);
    notice_->SetForegroundColour(kNoticeColour);
    notice_->SetMinSize(wxSize(kLineWidth, 2 * notice_->GetCharHeight()));
    column->Add(notice_, 0, wxLEFT | wxRIGHT, 5);

    wxStdDialogButtonSizer* buttons = new wxStdDialogButtonSizer();
    const wxFont buttonFont(12, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD);
    StdDialogButtonSizerOK = new wxButton(this, wxID_OK, "", wxDefaultPosition, wxDefaultSize, 0);
    StdDialogButtonSizerOK->SetFont(buttonFont);
    buttons->AddButton(StdDialogButtonSizerOK);
    StdDialogButtonSizerCancel =
        new wxButton(this, wxID_CANCEL, "", wxDefaultPosition, wxDefaultSize, 0);
    StdDialogButtonSizerCancel->SetFont(buttonFont);
    buttons->AddButton(StdDialogButtonSizerCancel);
    StdDialogButtonSizerOK->SetDefault();
    buttons->Realize();
    buttons->SetMinSize(80, 30);
    column->Add(buttons, 1, wxALIGN_CENTER_HORIZONTAL, 5);

    SetSizer(column);

    LogTextToFile("Trying to Create Status Bar", DEBUG);
    CreateStatusBar(2, wxSTB_DEFAULT_STYLE, 0);
    ShowTime();
    clock_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { ShowTime(); });
    Bind(wxEVT_SHOW, &MyFrame::OnShow, this);
    LogTextToFile("Done MyFrame::MyFrame", DEBUG);
}

void MyFrame::OnShow(wxShowEvent& e) {
    // The window is hidden for most of the process's life: the clock runs only while it shows.
    if (e.IsShown()) {
        ShowTime();
        clock_.Start(kClockMs);
    } else {
        clock_.Stop();
    }
    e.Skip();
}

void MyFrame::ShowTime() {
    std::time_t now = std::time(nullptr);
    const wxString time = wxString::Format("System Time: %s", std::ctime(&now));
    SetStatusText(time, 0);
    // The toolkit draws the status bar itself, and a screen reader would find nothing in it.
    PVAccessible::SetName(GetStatusBar(), time.Strip());
}

void MyFrame::OnOk(wxCommandEvent&) { ChooseSelected(); }

void MyFrame::OnSelect(wxCommandEvent& e) {
    DescribeSelection();
    e.Skip();
}

void MyFrame::SetRequester(const wxString& line) {
    if (requester_->Text() == line && requester_->IsShown() == !line.empty()) return;
    requester_->SetText(line);
    requester_->Show(!line.empty());
    Layout();
}

wxString MyFrame::RequesterShown() const {
    return requester_->IsShown() ? requester_->Text() : wxString();
}

void MyFrame::DescribeSelection() {
    htmlLstCert->SelectionChanged();
    const wxString notice = FromHostText(htmlLstCert->SelectedNotice());
    if (notice == notice_->Text()) return;
    notice_->SetText(notice);
    // A notice may take a second line.
    Layout();
}

void MyFrame::OnCancel(wxCommandEvent&) { Decline(); }

// The one-shot timer only wakes the event loop once after start-up; it carries no work.
void MyFrame::OnTimer(wxTimerEvent&) {}

void MyFrame::OnIdle(wxIdleEvent&) {
    if (readStdinLoopStarted) return;
    LogTextToFile("In OnIdle() : Hiding Dialog and Starting CheckForInwordMsgFromBrowser()", DEBUG);
    native_messaging_timer.StartOnce(timerInterval);
    readStdinLoopStarted = true;
    // Hidden before the module loads: a slow module, or a first request that is slow to
    // arrive, must not leave an empty window on the screen that does not answer.
    HideStartupWindow();
    // Frozen while it was shown at start-up, so that no time went into drawing it for nobody.
    if (IsFrozen()) Thaw();
    host_.UseAllSlots(AllSlots);
    host_.WaitForToken(std::chrono::seconds(WaitForTokenSeconds));
    OpResult loaded = host_.LoadTokenDrivers(TokenDriverFullPath);
    if (!loaded.success) {
        // The box closes by itself when the browser goes away: nobody is left to dismiss it.
        ui_.ShowError(loaded.text, "Exiting Penvault - Error Loading Token Driver");
        wxTheApp->Yield(true);
        std::exit(1);
    }
    host_.CheckForInwordMsgFromBrowser();
}

void MyFrame::HideStartupWindow() {
    if (!IsShown()) return;
    // Hiding a window that the window manager has not taken in yet leaves it on the screen
    // with some window managers; once hidden, GTK must hear the window manager let it go, or
    // the window comes up again in the wrong place or below the browser at the next request.
    SettleWithWindowManager(true);
    Hide();
    SettleWithWindowManager(false);
}

void MyFrame::OnClose(wxCloseEvent& e) {
    // Only the end of input forces the close; the window destroys itself then.
    if (!e.CanVeto()) {
        e.Skip();
        return;
    }
    // The window manager asks: the window must live on for the next request, and a flow that
    // waits for an answer must get one.
    e.Veto();
    if (IsShown()) Decline();
}

void MyFrame::OnCharHook(wxKeyEvent& e) {
    if (wxGetTopLevelParent(static_cast<wxWindow*>(e.GetEventObject())) != this ||
        e.HasAnyModifiers()) {
        e.Skip();
        return;
    }
    switch (e.GetKeyCode()) {
        case WXK_RETURN:
        case WXK_NUMPAD_ENTER:
            // A button that has the focus answers Enter itself, as everywhere on the desktop;
            // elsewhere (the list swallows Enter) Enter means the default button, OK.
            if (dynamic_cast<wxButton*>(FindFocus())) break;
            ChooseSelected();
            return;
        case WXK_ESCAPE:
            Decline();
            return;
        case WXK_UP:
        case WXK_DOWN:
        case WXK_HOME:
        case WXK_END:
        case WXK_NUMPAD_UP:
        case WXK_NUMPAD_DOWN:
        case WXK_NUMPAD_HOME:
        case WXK_NUMPAD_END:
            MoveSelection(e.GetKeyCode());
            return;
    }
    e.Skip();
}

// Each turn sleeps in the event loop until the next event, so the wait ends the moment the
// window manager's answer arrives, and at the limit should it never come.
void MyFrame::SettleWithWindowManager(bool active) {
    wxEventLoopBase* loop = wxEventLoopBase::GetActive();
    wxStopWatch clock;
    while (loop && IsActive() != active && clock.Time() < kSettleLimitMs)
        loop->DispatchTimeout(static_cast<unsigned long>(kSettleLimitMs - clock.Time()));
    wxTheApp->Yield(true);
}

void MyFrame::ChooseSelected() {
    if (selection_.OnOk(htmlLstCert->GetSelection())) Hide();
}

void MyFrame::Decline() {
    selection_.OnCancel();
    Hide();
}

void MyFrame::MoveSelection(int key) {
    const int count = static_cast<int>(htmlLstCert->GetCount());
    if (count == 0) return;
    const int current = htmlLstCert->GetSelection();
    int row = 0;
    switch (key) {
        case WXK_UP:
        case WXK_NUMPAD_UP:
            row = current == wxNOT_FOUND ? 0 : std::max(current - 1, 0);
            break;
        case WXK_DOWN:
        case WXK_NUMPAD_DOWN:
            row = current == wxNOT_FOUND ? 0 : std::min(current + 1, count - 1);
            break;
        case WXK_END:
        case WXK_NUMPAD_END:
            row = count - 1;
            break;
    }
    htmlLstCert->SetSelection(row);
    DescribeSelection();
}

// clang-format off
wxBEGIN_EVENT_TABLE(MyFrame, wxFrame)
    EVT_BUTTON(wxID_OK, MyFrame::OnOk)
    EVT_LISTBOX_DCLICK(htmlListBoxId, MyFrame::OnOk)
    EVT_LISTBOX(htmlListBoxId, MyFrame::OnSelect)
    EVT_BUTTON(wxID_CANCEL, MyFrame::OnCancel)
    EVT_TIMER(timerid, MyFrame::OnTimer)
    EVT_IDLE(MyFrame::OnIdle)
    EVT_CLOSE(MyFrame::OnClose)
    EVT_CHAR_HOOK(MyFrame::OnCharHook)
wxEND_EVENT_TABLE()
