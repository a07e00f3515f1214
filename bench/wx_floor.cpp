// The least a wx host with the selection window can do before its first answer: build a frame
// with the same widgets as the host's window, show it, hide it in its first idle event, answer
// one native-messaging frame as the host answers an unknown action, and end. It reads no
// settings, writes no log, loads no token driver and sets no window icon.
#include <wx/app.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/htmllbox.h>
#include <wx/image.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>

namespace {

using Json = nlohmann::ordered_json;

void AnswerOneFrame() {
    unsigned char header[4];
    if (std::fread(header, 1, 4, stdin) != 4) return;
    const std::uint32_t length =
        header[0] | header[1] << 8 | header[2] << 16 | static_cast<std::uint32_t>(header[3]) << 24;
    std::string body(length, '\0');
    if (std::fread(body.data(), 1, length, stdin) != length) return;
    const Json request = Json::parse(body, nullptr, false);
    std::string text;
    if (request.is_object()) {
        auto member = request.find("text");
        if (member != request.end() && member->is_string()) text = member->get<std::string>();
    }
    Json response = Json::object();
    response["status_cd"] = 0;
    response["result"] = "PVHost Error: echo: " + text;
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

class FloorFrame : public wxFrame {
  public:
    // The host's selection window as its constructor builds it: the same widgets with the same
    // positions, sizes, styles, fonts and colours, so that the floor pays for the same layout
    // and font loading before its first idle event.
    FloorFrame()
        : wxFrame(nullptr, wxID_ANY, "Bench Floor", wxDefaultPosition, wxSize(600, 500),
                  wxCAPTION | wxSYSTEM_MENU | wxCLIP_CHILDREN | wxSTAY_ON_TOP) {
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
        auto* list = new wxSimpleHtmlListBox(this, wxID_ANY, wxPoint(200, 100), wxSize(600, 300), 0,
                                             nullptr, wxBORDER_SUNKEN);
        list->SetBackgroundColour(*wxWHITE);
        list->SetSelectionBackground(wxColour(0xD2, 0xE4, 0xFA));
        column->Add(list, 0, wxALL, 5);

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

  private:
    void OnIdle(wxIdleEvent&) {
        if (answered_) return;
        answered_ = true;
        Hide();
        AnswerOneFrame();
        Close(true);
    }

    bool answered_ = false;
};

class FloorApp : public wxApp {
  public:
    bool OnInit() override {
        wxImage::AddHandler(new wxPNGHandler);
        auto* frame = new FloorFrame();
        frame->Show(true);
        frame->Centre(wxBOTH);
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP(FloorApp);
