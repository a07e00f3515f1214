#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/HostUi.h"
#include "host/SelectionState.h"

// A user scripted by the test: the window's list and events are recorded, and the queued
// moves (OK, Cancel, double-click) are made one per turn of a wait once the list has loaded.
class ScriptedUi : public HostUi {
  public:
    // The exit status of a process that EndProcess ends, which no test ends with otherwise.
    static constexpr int kEndedStatus = 86;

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
    // A move of the test's own (the token taken out, say), made while the window offers the
    // list; the window stays open.
    void QueueAction(std::function<void()> action) { moves_.push_back(std::move(action)); }
    // The user does nothing more until ready() (asked in the turns the window offers the list).
    void QueueIdleUntil(std::function<bool()> ready);
    // The same, until the window has shown a notice more than it has so far.
    void QueueIdleUntilNotice();
    // Runs `action` once in a turn of a wait, when a notice has been up for `after`: a token put
    // in, Cancel pressed.
    void AtNotice(std::chrono::milliseconds after, std::function<void()> action);
    // The same, in the first turn with a notice up in which ready() is true.
    void AtNotice(std::function<bool()> ready, std::function<void()> action);
    // Presses Cancel once a notice is up.
    void CancelAtNotice() {
        AtNotice(std::chrono::milliseconds(0), [this] { Cancel(); });
    }

    void ShowSelectionWindow() override;
    void HideSelectionWindow() override;
    void CloseSelectionWindow() override;
    void WaitUntil(const std::function<bool()>& ready) override;
    void Wake() override;
    // The scripted desktop has nothing to draw meanwhile: it waits for the descriptor.
    void WaitForInput(int fd) override;
    void Yield() override;
    void Settle() override { ++settles; }
    bool BrowserGone() override { return browserGone; }
    void EndProcess() override;
    void SetBusy(bool on) override;
    void ShowProgress(const std::string& text) override;
    void HideProgress() override;
    int ListRowCount() override { return static_cast<int>(rows.size()); }
    void ClearList() override;
    void AppendListRows(const std::vector<CertCard>& cards) override;
    void SelectListRow(int row) override;
    // A shown window is drawn at once, or once `drawnWhen` says so when it is set ("drawn" in
    // the events the first time).
    bool ListDrawn() override;
    void ShowListNotice(const std::string& heading, const std::string& detail) override;
    void SetRequester(const std::string& line) override { requester = line; }
    SecretText PromptPin(const PinPrompt& prompt) override;
    void ShowPinPadNotice(const PinPrompt& prompt) override;
    void HidePinPadNotice() override;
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
    // Turns of a wait while the keypad window was up: the desktop kept drawing.
    int pinPadYields = 0;
    // What the progress windows said.
    std::vector<std::string> progress;
    // Each notice shown in the list's place, as "heading / detail"; whether one is up now.
    std::vector<std::string> notices;
    bool noticeShown = false;
    std::function<bool()> drawnWhen;
    // What BrowserGone answers: the browser has closed its end of the channel.
    bool browserGone = false;
    // The browser goes away as soon as the keypad window shows.
    bool browserLeavesAtKeypad = false;
    // Turns of the waits; times the desktop settled before a request was read.
    int waitTurns = 0;
    int settles = 0;
    // "show", "hide", "close", "clear", "append", "select:N", "busy:1", "busy:0", "pin",
    // "pinpad:show", "pinpad:hide", "progress:show", "progress:hide", "notice".
    std::vector<std::string> events;
    std::vector<std::string> errors;

  private:
    // One turn of the user: a move when the window waits for one.
    void Act();
    void ActAtNotice();
    void Ok();
    void Cancel();

    std::mutex wakeMutex_;
    std::condition_variable woken_;
    std::uint64_t wakes_ = 0;

    SelectionState& selection_;
    std::deque<std::function<void()>> moves_;
    std::deque<std::string> pins_;
    int hastyMoves_ = 0;
    // Until true, the user makes no move.
    std::function<bool()> idleUntil_;
    std::function<bool()> noticeReady_;
    std::function<void()> noticeAction_;
    std::chrono::steady_clock::time_point noticeSince_;
};
