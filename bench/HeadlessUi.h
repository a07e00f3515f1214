#pragma once

#include <string>
#include <utility>

#include "host/HostUi.h"

// Nobody at the desktop: the window is never asked for, and the PIN is typed at once.
class HeadlessUi : public HostUi {
  public:
    explicit HeadlessUi(std::string pin) : pin_(std::move(pin)) {}

    void ShowSelectionWindow() override {}
    void HideSelectionWindow() override {}
    void CloseSelectionWindow() override {}
    void Yield() override {}
    void Pause(int) override {}
    void SetBusy(bool) override {}
    int ListRowCount() override { return 0; }
    void ClearList() override {}
    void AppendListRows(const std::vector<CertCard>&) override {}
    void SelectListRow(int) override {}
    void SetRequester(const std::string&) override {}
    void ShowPinPadNotice(const PinPrompt&) override {}
    void HidePinPadNotice() override {}
    bool BrowserGone() override { return false; }
    SecretText PromptPin(const PinPrompt&) override {
        ++prompts;
        return SecretText(pin_);
    }
    void ShowError(const std::string&, const std::string&) override {}

    int prompts = 0;

  private:
    std::string pin_;
};
