#pragma once

#include <wx/string.h>

#include <string>

#include "host/HostUi.h"

class MyFrame;
class PVPinDialog;
class wxSimpleHtmlListBox;

// Texts from the token, the settings and the browser are UTF-8 as a rule; a text that is not
// (a Latin-1 certificate name, a path in a legacy encoding) is shown byte for byte rather than
// as nothing.
wxString FromHostText(const std::string& text);

// The core's view of the desktop, on the selection window and its certificate list.
class WxHostUi : public HostUi {
  public:
    // The window is created after the core objects that hold this interface.
    void Attach(MyFrame* frame, wxSimpleHtmlListBox* list);

    void ShowSelectionWindow() override;
    void HideSelectionWindow() override;
    void CloseSelectionWindow() override;

    void Yield() override;
    void BeforeFirstWait() override;
    void Pause(int milliseconds) override;
    void SetBusy(bool busy) override;

    int ListRowCount() override;
    void ClearList() override;
    void AppendListRow(const std::string& html) override;
    void SelectListRow(int row) override;

    void SetRequester(const std::string& line) override;
    SecretText PromptPin(const PinPrompt& prompt) override;
    void ShowPinPadNotice(const PinPrompt& prompt) override;
    void HidePinPadNotice() override;
    void ShowError(const std::string& message, const std::string& caption) override;

  private:
    MyFrame* frame_ = nullptr;
    wxSimpleHtmlListBox* list_ = nullptr;
    bool busy_ = false;
    std::string requester_;
    PVPinDialog* pinPad_ = nullptr;
};
