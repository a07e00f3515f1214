#pragma once

#include <functional>
#include <string>

#include "host/HostUi.h"

class MyFrame;
class PVPinDialog;
class CertificateListBox;

// The core's view of the desktop, on the selection window and its certificate list.
class WxHostUi : public HostUi {
  public:
    // The window is created after the core objects that hold this interface.
    void Attach(MyFrame* frame, CertificateListBox* list);
    // Tells whether the browser has gone away; the PIN dialog asks in its turns and closes, and
    // a wait for the reader's keypad ends the host.
    void WatchBrowser(std::function<bool()> gone) { browserGone_ = std::move(gone); }

    void ShowSelectionWindow() override;
    void HideSelectionWindow() override;
    void CloseSelectionWindow() override;

    void Yield() override;
    void Pause(int milliseconds) override;
    void SetBusy(bool busy) override;

    int ListRowCount() override;
    void ClearList() override;
    void AppendListRows(const std::vector<CertCard>& rows) override;
    void SelectListRow(int row) override;

    void SetRequester(const std::string& line) override;
    SecretText PromptPin(const PinPrompt& prompt) override;
    void ShowPinPadNotice(const PinPrompt& prompt) override;
    void HidePinPadNotice() override;
    bool BrowserGone() override { return browserGone_ && browserGone_(); }
    void ShowError(const std::string& message, const std::string& caption) override;

  private:
    MyFrame* frame_ = nullptr;
    CertificateListBox* list_ = nullptr;
    bool busy_ = false;
    std::function<bool()> browserGone_;
    std::string requester_;
    PVPinDialog* pinPad_ = nullptr;
};
