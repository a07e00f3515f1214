#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "host/HostUi.h"
#include "host/SelectionState.h"

// A user scripted by the test: the window's list and events are recorded, and the queued
// moves (OK, Cancel, double-click) are made one per yield once the list has loaded.
class ScriptedUi : public HostUi {
  public:
    explicit ScriptedUi(SelectionState& selection) : selection_(selection) {}

    void QueueOk() {
        moves_.push_back([this] { Ok(); });
    }
    void QueueCancel() {
        moves_.push_back([this] { Cancel(); });
    }
    void QueueDoubleClick(int row) {
        moves_.push_back([this, row] {
            selected = row;
            Ok();
        });
    }
    // Double-clicks the row whose key identifier is `ckaId`, wherever the token listed it.
    void QueueChoose(std::string ckaId);
    // Double-clicks the row of key identifier `ckaId` whose card holds `cardText` (a token's
    // name, say), for tokens that repeat each other's identifiers.
    void QueueChoose(std::string ckaId, std::string cardText);
    // Clicks the loading placeholder and presses OK, at each of the next `times` yields that
    // come before the list shows the certificates.
    void PressOkWhileLoading(int times) { hastyMoves_ = times; }
    void QueuePin(std::string pin) { pins_.push_back(std::move(pin)); }

    void ShowSelectionWindow() override;
    void HideSelectionWindow() override;
    void CloseSelectionWindow() override;
    void Yield() override;
    void Pause(int milliseconds) override { pausedMs += milliseconds; }
    void SetBusy(bool on) override;
    int ListRowCount() override { return static_cast<int>(rows.size()); }
    void ClearList() override;
    void AppendListRows(const std::vector<CertCard>& cards) override;
    void SelectListRow(int row) override;
    void SetRequester(const std::string& line) override { requester = line; }
    SecretText PromptPin(const PinPrompt& prompt) override;
    void ShowPinPadNotice(const PinPrompt& prompt) override;
    void HidePinPadNotice() override;
    bool BrowserGone() override { return browserGone; }
    void ShowError(const std::string& message, const std::string& caption) override;

    // The rows' HTML cards, and the rows as they were given.
    std::vector<std::string> rows;
    std::vector<CertCard> cards;
    int selected = -1;
    bool shown = false;
    bool busy = false;
    bool closed = false;
    int pinPrompts = 0;
    std::string requester;
    // What each PIN dialog and keypad window was given, and the requester line it showed.
    std::vector<PinPrompt> prompts;
    std::vector<std::string> promptRequesters;
    bool pinPadShown = false;
    // Yields while the keypad window was up: the desktop kept drawing.
    int pinPadYields = 0;
    // What BrowserGone answers: the browser has closed its end of the channel.
    bool browserGone = false;
    int pausedMs = 0;
    // "show", "hide", "close", "clear", "append", "select:N", "busy:1", "busy:0", "pin",
    // "pinpad:show", "pinpad:hide".
    std::vector<std::string> events;
    std::vector<std::string> errors;

  private:
    void Ok();
    void Cancel();

    SelectionState& selection_;
    std::deque<std::function<void()>> moves_;
    std::deque<std::string> pins_;
    int idleYields_ = 0;
    int hastyMoves_ = 0;
};
