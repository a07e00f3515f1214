#pragma once

#include <wx/frame.h>
#include <wx/timer.h>

class wxButton;
class CertificateListBox;
class WrappedLabel;
class PVNativeMessagingHost;
class SelectionState;
class TokenManager;

// The certificate selection window. It is hidden for most of the process's life; its first
// idle event loads the token driver and runs the browser's message loop.
class MyFrame : public wxFrame {
  public:
    MyFrame(const wxString& title, SelectionState& selection, TokenManager& tokens,
            PVNativeMessagingHost& host);

    CertificateListBox* CertificateList() const { return htmlLstCert; }

    // The "Requested by ..." line under the header; an empty text hides it.
    void SetRequester(const wxString& line);
    // The line as the window shows it; empty while it is hidden.
    wxString RequesterShown() const;
    // Tells a screen reader of the selected row, and says its notice under the list.
    void DescribeSelection();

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
    TokenManager& tokens_;
    PVNativeMessagingHost& host_;

    wxTimer native_messaging_timer;
    // Keeps the status bar's time current while the window is shown.
    wxTimer clock_;
    CertificateListBox* htmlLstCert = nullptr;
    WrappedLabel* requester_ = nullptr;
    WrappedLabel* notice_ = nullptr;
    wxButton* StdDialogButtonSizerOK = nullptr;
    wxButton* StdDialogButtonSizerCancel = nullptr;

    wxDECLARE_EVENT_TABLE();
};
