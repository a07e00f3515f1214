#pragma once

#include <wx/frame.h>
#include <wx/timer.h>

class wxButton;
class wxSimpleHtmlListBox;
class PVNativeMessagingHost;
class SelectionState;
class TokenManager;

// The certificate selection window. It is hidden for most of the process's life; its first
// idle event loads the token driver and runs the browser's message loop.
class MyFrame : public wxFrame {
  public:
    MyFrame(const wxString& title, SelectionState& selection, TokenManager& tokens,
            PVNativeMessagingHost& host);

    wxSimpleHtmlListBox* CertificateList() const { return htmlLstCert; }

  private:
    void OnOk(wxCommandEvent& e);
    void OnCancel(wxCommandEvent& e);
    void OnTimer(wxTimerEvent& e);
    void OnIdle(wxIdleEvent& e);
    void OnClose(wxCloseEvent& e);
    void OnCharHook(wxKeyEvent& e);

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
    wxSimpleHtmlListBox* htmlLstCert = nullptr;
    wxButton* StdDialogButtonSizerOK = nullptr;
    wxButton* StdDialogButtonSizerCancel = nullptr;

    wxDECLARE_EVENT_TABLE();
};
