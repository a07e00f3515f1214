#pragma once

#include <wx/frame.h>
#include <wx/timer.h>

#include <string>
#include <vector>

#include "cert/CertCard.h"

class wxButton;
class wxSimpleHtmlListBox;
class wxStaticText;
class HostUi;
class PVNativeMessagingHost;
class SelectionState;

// The certificate selection window. It is hidden for most of the process's life; its first
// idle event loads the token driver and runs the browser's message loop.
class MyFrame : public wxFrame {
  public:
    MyFrame(const wxString& title, SelectionState& selection, PVNativeMessagingHost& host,
            HostUi& ui);

    wxSimpleHtmlListBox* CertificateList() const { return htmlLstCert; }

    // The "Requested by ..." line under the header; an empty text hides it.
    void SetRequester(const wxString& line);
    // The line as the window shows it; empty while it is hidden.
    wxString RequesterShown() const;
    // Gives the list the name a screen reader reads: the selected row's text and place.
    void DescribeSelection();
    // What a screen reader says of the rows appended to the list, in their order.
    void AppendRowTexts(const std::vector<CertCard>& rows);
    void ClearRowTexts();
    // Whether the list has been drawn on the screen since its rows last changed.
    bool ListDrawn() const { return listDrawn_; }

  private:
    void OnOk(wxCommandEvent& e);
    void OnCancel(wxCommandEvent& e);
    void OnTimer(wxTimerEvent& e);
    void OnIdle(wxIdleEvent& e);
    void OnClose(wxCloseEvent& e);
    void OnCharHook(wxKeyEvent& e);
    void OnSelect(wxCommandEvent& e);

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
    wxSimpleHtmlListBox* htmlLstCert = nullptr;
    wxStaticText* requester_ = nullptr;
    wxButton* StdDialogButtonSizerOK = nullptr;
    wxButton* StdDialogButtonSizerCancel = nullptr;
    std::vector<std::string> rowTexts_;
    bool listDrawn_ = false;

    wxDECLARE_EVENT_TABLE();
};
