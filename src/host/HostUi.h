#pragma once

#include <string>
#include <vector>

#include "cert/CertCard.h"
#include "token/TokenUi.h"

// Everything the core needs from the desktop: what the token needs (the PIN prompt), the
// selection window and its list, the event loop, the busy cursor and message boxes. The
// application implements it with the GUI toolkit; tests implement it with a scripted user.
class HostUi : public TokenUi {
  public:
    virtual void ShowSelectionWindow() = 0;
    virtual void HideSelectionWindow() = 0;
    // End of input: closes the window for good, which ends the application.
    virtual void CloseSelectionWindow() = 0;

    virtual void Pause(int milliseconds) = 0;
    virtual void SetBusy(bool busy) = 0;

    virtual int ListRowCount() = 0;
    // Puts the rows in, in one go, after those already listed.
    virtual void AppendListRows(const std::vector<CertCard>& rows) = 0;
    virtual void SelectListRow(int row) = 0;

    // The line that names the site the current request comes from ("Requested by ..."), shown
    // under the selection window's header and in the PIN dialogs; empty shows nothing.
    virtual void SetRequester(const std::string& line) = 0;

    // A modal error box; returns when the user has dismissed it.
    virtual void ShowError(const std::string& message, const std::string& caption) = 0;
};
