#pragma once

#include <functional>
#include <string>
#include <vector>

#include "cert/CertCard.h"
#include "token/TokenUi.h"

// Everything the core needs from the desktop: what the token needs (the PIN prompt), the
// selection window and its list, the event loop, the busy cursor and message boxes. The
// application implements it with the GUI toolkit; tests implement it with a scripted user.
// Everything here is called on the desktop's own thread, but for Wake.
class HostUi : public TokenUi {
  public:
    virtual void ShowSelectionWindow() = 0;
    virtual void HideSelectionWindow() = 0;
    // End of input: closes the window for good, which ends the application.
    virtual void CloseSelectionWindow() = 0;

    // Runs the desktop's events, drawing and answering the window manager, until ready() is
    // true. ready() is asked after each event and at least ten times a second.
    virtual void WaitUntil(const std::function<bool()>& ready) = 0;
    // From any thread: makes WaitUntil ask ready() at once.
    virtual void Wake() = 0;
    // Runs the desktop's events until the descriptor has something to read (or has hung up):
    // while the host waits for the browser's next request, screen readers and the window
    // manager are still answered.
    virtual void WaitForInput(int fd) = 0;
    // Lets the desktop handle the events that are pending, once.
    virtual void Yield() = 0;
    // After a request, before its answer goes out and the host waits for the next one with the
    // desktop standing still: what the windows did (a window hidden, a dialog gone) reaches
    // the screen. Costs nothing after a request that showed nothing.
    virtual void Settle() = 0;
    // Whether the browser has closed its end of the channel: nobody is left to read an answer.
    virtual bool BrowserGone() = 0;
    // Ends the process at once, without waiting for anything: the browser has gone while the
    // token's module is still busy, and nothing can make a module give up its call.
    virtual void EndProcess() = 0;

    virtual void SetBusy(bool busy) = 0;
    // A window that says what the token is doing (a signature on a slow card), until
    // HideProgress.
    virtual void ShowProgress(const std::string& text) = 0;
    virtual void HideProgress() = 0;

    virtual int ListRowCount() = 0;
    virtual void ClearList() = 0;
    // Puts the rows in, in one go, after those already listed.
    virtual void AppendListRows(const std::vector<CertCard>& rows) = 0;
    virtual void SelectListRow(int row) = 0;
    // Whether the list has been drawn on the screen since its rows last changed.
    virtual bool ListDrawn() = 0;
    // Says, in the list's place and instead of its rows, why the window waits and what to do:
    // `heading` in large letters, `detail` under it. The next ClearList ends it.
    virtual void ShowListNotice(const std::string& heading, const std::string& detail) = 0;

    // The line that names the site the current request comes from ("Requested by ..."), shown
    // under the selection window's header and in the PIN dialogs; empty shows nothing.
    virtual void SetRequester(const std::string& line) = 0;

    // A modal error box; returns when the user has dismissed it, or the browser has gone.
    virtual void ShowError(const std::string& message, const std::string& caption) = 0;
};
