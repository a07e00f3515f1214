/*
 * Plays the user for a host flow under test: tests queue moves as closures, and the flow's own
 * waits run them. WaitUntil and Yield both go through Act, which first serves an action set for a
 * notice, then makes at most one queued move while the open window offers the choice. Moves answer
 * through the SelectionState callbacks, and window calls are recorded in events so that a test can
 * check their order. Only the wake counter is guarded by a mutex, so Wake may come from another
 * thread while the rest belongs to the waiting one.
 */
#include "support/ScriptedUi.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>

namespace {
// A wait's turn ends when it is woken, or after this at the latest.
constexpr std::chrono::milliseconds kTurn(2);
}  // namespace

void ScriptedUi::QueueChoose(std::string ckaId) {
    moves_.push_back([this, ckaId] {
        const auto& ids = selection_.SelectCertDisplayListCKA_ID;
        auto it = std::find(ids.begin(), ids.end(), ckaId);
        // A missing row fails the test but the move goes on: OK is pressed with -1, so the flow
        // still gets an answer.
        if (it == ids.end()) ADD_FAILURE() << "no row for " << ckaId;
        selected = it == ids.end() ? -1 : static_cast<int>(it - ids.begin());
        Ok();
    });
}

void ScriptedUi::QueueChoose(std::string ckaId, std::string cardText) {
    moves_.push_back([this, ckaId, cardText] {
        const auto& ids = selection_.SelectCertDisplayListCKA_ID;
        selected = -1;
        // The first row that matches both wins. With ids {"signer", "signer"} and cards naming
        // "Card A" and "Card B", the text "Card B" selects row 1.
        for (size_t row = 0; row < ids.size() && row < rows.size(); ++row)
            if (ids[row] == ckaId && rows[row].find(cardText) != std::string::npos) {
                selected = static_cast<int>(row);
                break;
            }
        if (selected < 0) ADD_FAILURE() << "no row for " << ckaId << " on " << cardText;
        Ok();
    });
}

void ScriptedUi::QueueIdleUntil(std::function<bool()> ready) {
    // Idling is itself a queued move: it takes one turn to set the condition, which Act asks from
    // the next turn on.
    moves_.push_back([this, ready = std::move(ready)] { idleUntil_ = ready; });
}

void ScriptedUi::QueueIdleUntilNotice() {
    // The count is taken when queued, not when the move runs, so a notice shown in between already
    // ends the idling.
    QueueIdleUntil([this, seen = notices.size()] { return notices.size() > seen; });
}

void ScriptedUi::AtNotice(std::chrono::milliseconds after, std::function<void()> action) {
    // ShowListNotice restarts noticeSince_, so a newer notice starts the delay again.
    AtNotice([this, after] { return std::chrono::steady_clock::now() - noticeSince_ >= after; },
             std::move(action));
}

void ScriptedUi::AtNotice(std::function<bool()> ready, std::function<void()> action) {
    noticeReady_ = std::move(ready);
    noticeAction_ = std::move(action);
}

void ScriptedUi::ShowListNotice(const std::string& heading, const std::string& detail) {
    // Must come before the flag is set, because ClearList resets noticeShown; the events read
    // "clear", then "notice".
    ClearList();
    notices.push_back(heading + " / " + detail);
    noticeShown = true;
    noticeSince_ = std::chrono::steady_clock::now();
    events.push_back("notice");
}

void ScriptedUi::ActAtNotice() {
    if (!noticeShown || !noticeAction_ || !noticeReady_()) return;
    // Taken out before it runs, so it runs once and may itself set the next AtNotice action.
    auto action = std::move(noticeAction_);
    noticeAction_ = nullptr;
    action();
}

void ScriptedUi::ShowSelectionWindow() {
    shown = true;
    events.push_back("show");
}

void ScriptedUi::HideSelectionWindow() {
    shown = false;
    events.push_back("hide");
}

void ScriptedUi::CloseSelectionWindow() {
    shown = false;
    closed = true;
    events.push_back("close");
}

void ScriptedUi::ShowPinPadNotice(const PinPrompt& prompt) {
    if (pinPadShown) ADD_FAILURE() << "a second keypad window while one is up";
    pinPadShown = true;
    if (browserLeavesAtKeypad) browserGone = true;
    prompts.push_back(prompt);
    promptRequesters.push_back(requester);
    events.push_back("pinpad:show");
}

void ScriptedUi::HidePinPadNotice() {
    if (!pinPadShown) ADD_FAILURE() << "the keypad window hidden while none is up";
    pinPadShown = false;
    events.push_back("pinpad:hide");
}

void ScriptedUi::WaitUntil(const std::function<bool()>& ready) {
    while (!ready()) {
        ++waitTurns;
        if (pinPadShown) ++pinPadYields;
        // Read before Act and the second ready(), so that a Wake during either is not lost: if
        // seen is 4 and wakes_ becomes 5, the wait below returns at once.
        std::uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lock(wakeMutex_);
            seen = wakes_;
        }
        // Runs without wakeMutex_, since a move that calls Wake would otherwise lock it twice.
        Act();
        if (ready()) return;
        std::unique_lock<std::mutex> lock(wakeMutex_);
        woken_.wait_for(lock, kTurn, [&] { return wakes_ != seen; });
    }
}

void ScriptedUi::Wake() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        ++wakes_;
    }
    woken_.notify_all();
}

void ScriptedUi::WaitForInput(int fd) {
    pollfd input{fd, POLLIN, 0};
    poll(&input, 1, -1);
}

void ScriptedUi::Yield() { Act(); }

bool ScriptedUi::ListDrawn() {
    if (!shown) return false;
    if (!drawnWhen) return true;
    if (!drawnWhen()) return false;
    if (std::find(events.begin(), events.end(), "drawn") == events.end()) events.push_back("drawn");
    return true;
}

// Ends as the real host does; the log goes to standard error first, for a death test that runs
// in a folder of its own to read.
void ScriptedUi::EndProcess() {
    std::ifstream log("PVSignerExtHostLog.txt");
    std::cerr << log.rdbuf() << std::flush;
    // Runs no destructors or exit handlers, so the log has to be written out before this.
    std::_Exit(kEndedStatus);
}

void ScriptedUi::Act() {
    // Comes before the window checks, so it works with no list on offer; if the action cancels,
    // the window is hidden and the turn ends below.
    ActAtNotice();
    if (!shown || !selection_.bSelCertUIOpen) return;
    if (!selection_.bChoiceOffered) {
        // Early presses use up their own count and leave the queued moves for the loaded list.
        if (hastyMoves_ > 0) {
            --hastyMoves_;
            selected = 0;
            Ok();
        }
        return;
    }
    if (idleUntil_) {
        if (!idleUntil_()) return;
        idleUntil_ = nullptr;
    }
    // Like a person, act once the list shows the token's certificates (or plainly none).
    if (!moves_.empty()) {
        // Removed from the queue before it runs, so a move that leads to another turn cannot be
        // made twice.
        auto move = std::move(moves_.front());
        moves_.pop_front();
        move();
        return;
    }
    ADD_FAILURE() << "the flow waited for a user move that the test did not queue";
    Cancel();
}

void ScriptedUi::SetBusy(bool on) {
    busy = on;
    events.push_back(on ? "busy:1" : "busy:0");
}

void ScriptedUi::ShowProgress(const std::string& text) {
    progress.push_back(text);
    events.push_back("progress:show");
}

void ScriptedUi::HideProgress() { events.push_back("progress:hide"); }

void ScriptedUi::ClearList() {
    noticeShown = false;
    rows.clear();
    cards.clear();
    selected = -1;
    events.push_back("clear");
}

void ScriptedUi::AppendListRows(const std::vector<CertCard>& added) {
    for (const CertCard& card : added) {
        rows.push_back(card.html);
        cards.push_back(card);
    }
    events.push_back("append");
}

void ScriptedUi::SelectListRow(int row) {
    selected = row;
    events.push_back("select:" + std::to_string(row));
}

SecretText ScriptedUi::PromptPin(const PinPrompt& prompt) {
    ++pinPrompts;
    prompts.push_back(prompt);
    promptRequesters.push_back(requester);
    events.push_back("pin");
    // A locked PIN offers only Cancel.
    if (prompt.Locked()) return SecretText();
    // With no PIN queued the answer is empty, as for a locked PIN; a locked prompt leaves the
    // queued PINs for later ones.
    if (pins_.empty()) return SecretText();
    SecretText pin(pins_.front());
    pins_.pop_front();
    return pin;
}

void ScriptedUi::ShowError(const std::string& message, const std::string& caption) {
    errors.push_back(caption + ": " + message);
}

void ScriptedUi::Ok() {
    // When OnOk returns false the window stays up, and a later turn can make the next move.
    if (selection_.OnOk(selected)) HideSelectionWindow();
}

void ScriptedUi::Cancel() {
    selection_.OnCancel();
    HideSelectionWindow();
}
