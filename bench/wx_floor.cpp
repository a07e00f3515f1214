// The least a wx host with the selection window can do, in two ways. It reads no settings,
// writes no log and sets no window icon.
//
//   pvbench_wx_floor               start-up: build a frame with the same widgets as the host's
//                                  window, show it, hide it in its first idle event, answer one
//                                  native-messaging frame as the host answers an unknown action,
//                                  and end; no token driver
//   pvbench_wx_floor --list MODULE the certificate list: start as the host does (the module
//                                  loaded, the window shown frozen and hidden in step with the
//                                  window manager); then for each GetSelCertFromToken read the
//                                  token with the host's PKCS#11 calls on this one thread, make
//                                  the same cards, append them in one go, select the first and
//                                  show the window; answer any other request as an unknown
//                                  action; end at the end of input
#include <wx/app.h>
#include <wx/button.h>
#include <wx/evtloop.h>
#include <wx/evtloopsrc.h>
#include <wx/frame.h>
#include <wx/htmllbox.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/stopwatch.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "FloorToken.h"
#include "cert/PVX509Decoder.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kTitle = "Penvault - Select Certificate";
// How long the start-up waits for the window manager to take the window in, and to let it go.
constexpr long kSettleLimitMs = 2000;

std::optional<Json> ReadFrame() {
    unsigned char header[4];
    if (std::fread(header, 1, 4, stdin) != 4) return std::nullopt;
    const std::uint32_t length =
        header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    std::string body(length, '\0');
    if (std::fread(body.data(), 1, length, stdin) != length) return std::nullopt;
    return Json::parse(body, nullptr, false);
}

std::string Member(const Json& request, const char* name) {
    if (!request.is_object()) return "";
    auto member = request.find(name);
    return member != request.end() && member->is_string() ? member->get<std::string>() : "";
}

void AnswerAsUnknown(const Json& request) {
    Json response = Json::object();
    response["status_cd"] = 0;
    response["result"] = "PVHost Error: echo: " + Member(request, "text");
    response["nonce"] = "";
    const std::string out = response.dump(-1, ' ', false, Json::error_handler_t::replace);
    const auto size = static_cast<std::uint32_t>(out.size());
    const unsigned char sizeBytes[4] = {
        static_cast<unsigned char>(size), static_cast<unsigned char>(size >> 8),
        static_cast<unsigned char>(size >> 16), static_cast<unsigned char>(size >> 24)};
    std::fwrite(sizeBytes, 1, 4, stdout);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

// The host's cards: its markup around each, and a selected card keeping its own colours.
class CardList : public wxSimpleHtmlListBox {
  public:
    using wxSimpleHtmlListBox::wxSimpleHtmlListBox;

  protected:
    wxString OnGetItemMarkup(size_t n) const override {
        return "<table width='100%' cellspacing='0' cellpadding='6'><tr><td>" + OnGetItem(n) +
               "</td></tr></table>";
    }
    wxColour GetSelectedTextColour(const wxColour& colFg) const override { return colFg; }
};

class FloorFrame : public wxFrame, public wxEventLoopSourceHandler {
  public:
    // The host's selection window as its constructor builds it: the same widgets with the same
    // positions, sizes, styles, fonts and colours, so that the floor pays for the same layout
    // and font loading. `token` is the list floor's; none for the start-up floor.
    explicit FloorFrame(std::unique_ptr<FloorToken> token)
        : wxFrame(nullptr, wxID_ANY, kTitle, wxDefaultPosition, wxSize(600, 500),
                  wxCAPTION | wxSYSTEM_MENU | wxCLIP_CHILDREN | wxSTAY_ON_TOP),
          token_(std::move(token)) {
        auto* header = new wxBoxSizer(wxHORIZONTAL);
        wxImage logo("PVLogo.png", wxBITMAP_TYPE_PNG);
        if (logo.IsOk()) logo.Rescale(32, 32, wxIMAGE_QUALITY_HIGH);
        header->Add(new wxStaticBitmap(this, wxID_ANY, logo.IsOk() ? wxBitmap(logo) : wxNullBitmap,
                                       wxPoint(160, 0), wxSize(32, 32), 0),
                    0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
        auto* caption = new wxStaticText(this, wxID_ANY, "Select Certificate", wxPoint(200, 0),
                                         wxDefaultSize, 0);
        caption->SetFont(wxFont(20, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD));
        header->Add(caption, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);

        auto* column = new wxBoxSizer(wxVERTICAL);
        column->Add(header, 1, wxALIGN_CENTER_HORIZONTAL, 5);
        requester_ = new wxStaticText(this, wxID_ANY, wxEmptyString);
        column->Add(requester_, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_HORIZONTAL, 5);
        requester_->Hide();
        list_ = new CardList(this, wxID_ANY, wxPoint(200, 100), wxSize(600, 300), 0, nullptr,
                             wxBORDER_SUNKEN);
        list_->SetBackgroundColour(*wxWHITE);
        list_->SetSelectionBackground(wxColour(0xD2, 0xE4, 0xFA));
        column->Add(list_, 0, wxALL, 5);

        auto* buttons = new wxStdDialogButtonSizer();
        const wxFont buttonFont(12, wxFONTFAMILY_DEFAULT, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_BOLD);
        auto* ok = new wxButton(this, wxID_OK);
        ok->SetFont(buttonFont);
        buttons->AddButton(ok);
        auto* cancel = new wxButton(this, wxID_CANCEL);
        cancel->SetFont(buttonFont);
        buttons->AddButton(cancel);
        ok->SetDefault();
        buttons->Realize();
        buttons->SetMinSize(80, 30);
        column->Add(buttons, 1, wxALIGN_CENTER_HORIZONTAL, 5);
        SetSizer(column);

        CreateStatusBar(2, wxSTB_DEFAULT_STYLE, 0);
        const std::time_t now = std::time(nullptr);
        SetStatusText(wxString::Format("System Time: %s", std::ctime(&now)), 0);
        Bind(wxEVT_IDLE, &FloorFrame::OnIdle, this);
    }

    ~FloorFrame() override { delete input_; }

    void OnReadWaiting() override {
        std::optional<Json> request = ReadFrame();
        if (!request) {
            delete input_;
            input_ = nullptr;
            Close(true);
            // The window is deleted, and the application ended, at the next idle pass, which
            // the end of input alone does not bring.
            wxWakeUpIdle();
            return;
        }
        if (Member(*request, "action") == "GetSelCertFromToken")
            ShowList(Member(*request, "origin"));
        else
            AnswerAsUnknown(*request);
    }
    void OnWriteWaiting() override {}
    void OnExceptionWaiting() override { OnReadWaiting(); }

  private:
    void OnIdle(wxIdleEvent&) {
        if (started_) return;
        started_ = true;
        if (!token_) {
            Hide();
            if (std::optional<Json> request = ReadFrame()) AnswerAsUnknown(*request);
            Close(true);
            return;
        }
        SettleWithWindowManager(true);
        Hide();
        SettleWithWindowManager(false);
        if (IsFrozen()) Thaw();
        input_ = wxEventLoopBase::AddSourceForFD(0, this,
                                                 wxEVENT_SOURCE_INPUT | wxEVENT_SOURCE_EXCEPTION);
    }

    void SettleWithWindowManager(bool active) {
        wxEventLoopBase* loop = wxEventLoopBase::GetActive();
        wxStopWatch clock;
        while (loop && IsActive() != active && clock.Time() < kSettleLimitMs)
            loop->DispatchTimeout(static_cast<unsigned long>(kSettleLimitMs - clock.Time()));
        wxTheApp->Yield(true);
    }

    void ShowList(const std::string& origin) {
        token_->OpenSession();
        wxArrayString cards;
        PVX509Decoder decoder;
        for (const FloorToken::Bytes& der : token_->ReadCertificates()) {
            const std::string card = decoder.GetX509CertHTML(der.data(), der.size());
            if (card != "ChainCert") cards.Add(wxString::FromUTF8(card));
        }
        // The requester's line is laid out while the list is empty, as the host does: laid out
        // with the cards in it, the window would measure every card once more.
        requester_->SetLabelText("Requested by " + wxString::FromUTF8(origin));
        requester_->Show(!origin.empty());
        Layout();
        list_->Append(cards);
        list_->SetSelection(0);
        Show(true);
        Centre(wxBOTH);
    }

    std::unique_ptr<FloorToken> token_;
    wxSimpleHtmlListBox* list_ = nullptr;
    wxStaticText* requester_ = nullptr;
    wxEventLoopSource* input_ = nullptr;
    bool started_ = false;
};

class FloorApp : public wxApp {
  public:
    bool OnInit() override {
        // As in the host: the toolkit's diagnostics go to standard error, not to dialogs.
        delete wxLog::SetActiveTarget(new wxLogStderr);
        wxImage::AddHandler(new wxPNGHandler);
        const bool list = argc == 3 && wxString(argv[1]) == "--list";
        std::unique_ptr<FloorToken> token;
        if (list) token = std::make_unique<FloorToken>(wxString(argv[2]).utf8_string().c_str());
        auto* frame = new FloorFrame(std::move(token));
        // The list floor starts as the host does: the window shown only for the window manager
        // to take it in, not drawn.
        if (list) frame->Freeze();
        frame->Show(true);
        frame->Centre(wxBOTH);
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP(FloorApp);
