#pragma once

#include <functional>
#include <string>

#include "host/HostUi.h"

class MyFrame;
class PVPinDialog;
class CertificateListBox;
class wxDialog;

// The core's view of the desktop, on the selection window and its certificate list.
class WxHostUi : public HostUi {
  public:
    // The window is created after the core objects that hold this interface.
    void Attach(MyFrame* frame, CertificateListBox* list);
    // Tells whether the browser has gone away; the PIN dialog and the error box ask in their
    // turns and close.
    void WatchBrowser(std::function<bool()> gone) { browserGone_ = std::move(gone); }

    void ShowSelectionWindow() override;
    void HideSelectionWindow() override;
    void CloseSelectionWindow() override;

    void WaitUntil(const std::function<bool()>& ready) override;
    void Wake() override;
    void WaitForInput(int fd) override;
    void Yield() override;
    void Settle() override;
    bool BrowserGone() override { return browserGone_ && browserGone_(); }
    void EndProcess() override;

    void SetBusy(bool busy) override;
    void ShowProgress(const std::string& text) override;
    void HideProgress() override;

    int ListRowCount() override;
    void ClearList() override;
    void AppendListRows(const std::vector<CertCard>& rows) override;
    void SelectListRow(int row) override;
    bool ListDrawn() override;
    void ShowListNotice(const std::string& heading, const std::string& detail) override;

    void SetRequester(const std::string& line) override;
    SecretText PromptPin(const PinPrompt& prompt) override;
    void ShowPinPadNotice(const PinPrompt& prompt) override;
    void HidePinPadNotice() override;
    void ShowError(const std::string& message, const std::string& caption) override;

  private:
    // A window of the host's own that is not modal goes at once: off the screen now, deleted
    // by the next pass of the event loop.
    void Dismiss(wxDialog*& window);
    int ShowModalWhileBrowserStays(wxDialog& dialog, const char* closing);

    MyFrame* frame_ = nullptr;
    CertificateListBox* list_ = nullptr;
    bool busy_ = false;
    // A window was shown, hidden or made since the desktop last settled.
    bool moved_ = false;
    std::function<bool()> browserGone_;
    std::string requester_;
    PVPinDialog* pinPad_ = nullptr;
    wxDialog* progress_ = nullptr;
};
