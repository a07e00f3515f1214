#include <sys/prctl.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/log.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "app/MyFrame.h"
#include "app/PVHostSettings.h"
#include "app/PVLog.h"
#include "app/WxHostUi.h"
#include "host/PVNativeMessagingHost.h"
#include "host/SelectionState.h"
#include "token/TokenManager.h"
#include "token/TokenUiRelay.h"

namespace {

// The PIN passes through this process's memory: no core file and no debugger of the same user
// may read it. First of all, before anything has been read.
const bool nonDumpable = prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;

// Standard output carries the browser's frames and nothing else, yet GTK, the toolkit and a
// token maker's module may all print to it. The frames get a private copy of the descriptor,
// and descriptor 1 is turned into standard error for everybody else.
std::FILE* TakeBrowserOutput() {
    const int fd = dup(STDOUT_FILENO);
    if (fd < 0) return stdout;
    std::FILE* out = fdopen(fd, "wb");
    if (out == nullptr) {
        close(fd);
        return stdout;
    }
    dup2(STDERR_FILENO, STDOUT_FILENO);
    return out;
}

std::FILE* const browserOutput = TakeBrowserOutput();
SelectionState selection;
WxHostUi ui;
// The token worker asks its questions (the PIN) through the relay, which has the desktop's
// thread answer them.
TokenUiRelay relay(ui, [] { ui.Wake(); });
TokenManager tokenManager(relay);
PVNativeMessagingHost msgHost(ui, relay, tokenManager, selection, stdin, browserOutput);
wxIcon frameIcon;

}  // namespace

class MyApp : public wxApp {
  public:
    bool Initialize(int& argc, wxChar** argv) override;
    bool OnInit() override;
};

wxIMPLEMENT_APP(MyApp);

// Without a display the toolkit gives up before OnInit; the browser sees only an exit, so the
// log must say why.
bool MyApp::Initialize(int& argc, wxChar** argv) {
    // Browsers start their hosts with NO_AT_BRIDGE=1, which would hide the windows from screen
    // readers; GTK reads it as it starts, here.
    unsetenv("NO_AT_BRIDGE");
    if (wxApp::Initialize(argc, argv)) return true;
    LoadPVHostSettings();
    const char* display = std::getenv("DISPLAY");
    LogTextToFile(std::string("Could not open the display ") +
                      (display && *display ? display : "(DISPLAY is not set)") +
                      ", exiting Penvault Extension Host...",
                  EXCEPTION);
    return false;
}

bool MyApp::OnInit() {
    // The toolkit's own diagnostics (a missing logo, say) must not pop up dialogs of their own
    // while the browser waits for an answer.
    // The PIN reaches the token in the user's character encoding, as the token maker's own
    // tools send it; only the character type is taken from the environment, so that numbers
    // keep being written the same way everywhere.
    std::setlocale(LC_CTYPE, "");
    // A browser that has gone away must show as a failed write, which ends the host after
    // logging it, not as a signal that ends it without a word.
    std::signal(SIGPIPE, SIG_IGN);
    ui.WatchBrowser([] { return msgHost.InputHungUp(); });
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxImage::AddHandler(new wxPNGHandler);

    LoadPVHostSettings();
    LogTextToFile("Host Application Started", INFO);
    if (!nonDumpable) LogTextToFile("Could not make the process non-dumpable", EXCEPTION);
    MyFrame* frame = new MyFrame("Penvault - Select Certificate", selection, msgHost, ui);
    ui.Attach(frame, frame->CertificateList());
    try {
        LogTextToFile("Trying to Show Window", DEBUG);
        // Shown only for the window manager to take it in before the first idle hides it:
        // drawing it would cost the start-up time for a picture nobody sees.
        frame->Freeze();
        frame->Show(true);
        frame->Centre(wxBOTH);
        LogTextToFile("Done Centering Window", DEBUG);
        LogTextToFile("Trying to Set Window Icon", DEBUG);
        wxBitmap logo("PVLogo.png", wxBITMAP_TYPE_PNG);
        if (logo.IsOk()) {
            frameIcon.CopyFromBitmap(logo);
            frame->SetIcon(frameIcon);
        }
        LogTextToFile("Done Setting Window Icon", DEBUG);
    } catch (const std::exception& e) {
        LogTextToFile(e.what(), EXCEPTION);
    }
    return true;
}
