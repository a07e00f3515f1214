#pragma once

#include <wx/frame.h>
#include <wx/timer.h>

class wxButton;
class CertificateListBox;
class HostUi;
class WrappedLabel;
class PVNativeMessagingHost;
class SelectionState;

// The certificate selection window. It is hidden for most of the process's life; its first
// idle event loads the token driver and runs the browser's message loop.
class MyFrame : public wxFrame {
  public:
    MyFrame(const wxString& title, SelectionState& selection, PVNativeMessagingHost& host,
            HostUi& ui);

    CertificateListBox* CertificateList() const { return htmlLstCert; }

    // The "Requested by ..." line under the header; an empty text hides it.
    void SetRequester(const wxString& line);
    // The line as the window shows it; empty while it is hidden.
    wxString RequesterShown() const;
    // Tells a screen reader of the selected row, and says its notice under the list.
    void DescribeSelection();
    // Whether the list has been drawn on the screen since its rows last changed.
    bool ListDrawn() const { return listDrawn_; }
    void ListChanged() { listDrawn_ = false; }

  private:
    void OnOk(wxCommandEvent& e);
    void OnCancel(wxCommandEvent& e);
    void OnTimer(wxTimerEvent& e);
    void OnIdle(wxIdleEvent& e);
    void OnClose(wxCloseEvent& e);
    void OnCharHook(wxKeyEvent& e);
    void OnSelect(wxCommandEvent& e);
    void OnShow(wxShowEvent& e);
    void ShowTime();

    // Hides the window shown at start-up, in step with the window manager.
    void HideStartupWindow();
    // Lets events in until the window manager has made the window active, or inactive.
    void SettleWithWindowManager(bool active);
    void ChooseSelected();
    void Decline();
    void MoveSelection(int key);

    SelectionState& selection_;
    PVNativeMessagingHost& host_;
    HostUi& ui_;

    wxTimer native_messaging_timer;
    // Keeps the status bar's time current while the window is shown.
    wxTimer clock_;
    CertificateListBox* htmlLstCert = nullptr;
    WrappedLabel* requester_ = nullptr;
    WrappedLabel* notice_ = nullptr;
    wxButton* StdDialogButtonSizerOK = nullptr;
    wxButton* StdDialogButtonSizerCancel = nullptr;
    bool listDrawn_ = false;

    wxDECLARE_EVENT_TABLE();
};
