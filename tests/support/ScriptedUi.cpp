#include "support/ScriptedUi.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {
// A flow that waits this long for a user who has nothing left to do would wait for ever.
constexpr int kMaxIdleYields = 200;
}  // namespace

void ScriptedUi::QueueChoose(std::string ckaId) {
    moves_.push_back([this, ckaId] {
        const auto& ids = selection_.SelectCertDisplayListCKA_ID;
        auto it = std::find(ids.begin(), ids.end(), ckaId);
        if (it == ids.end()) ADD_FAILURE() << "no row for " << ckaId;
        selected = it == ids.end() ? -1 : static_cast<int>(it - ids.begin());
        Ok();
    });
}

void ScriptedUi::QueueChoose(std::string ckaId, std::string cardText) {
    moves_.push_back([this, ckaId, cardText] {
        const auto& ids = selection_.SelectCertDisplayListCKA_ID;
        selected = -1;
        for (size_t row = 0; row < ids.size() && row < rows.size(); ++row)
            if (ids[row] == ckaId && rows[row].find(cardText) != std::string::npos) {
                selected = static_cast<int>(row);
                break;
            }
        if (selected < 0) ADD_FAILURE() << "no row for " << ckaId << " on " << cardText;
        Ok();
    });
}

void ScriptedUi::ShowSelectionWindow() {
    shown = true;
    idleYields_ = 0;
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
    prompts.push_back(prompt);
    promptRequesters.push_back(requester);
    events.push_back("pinpad:show");
}

void ScriptedUi::HidePinPadNotice() {
    if (!pinPadShown) ADD_FAILURE() << "the keypad window hidden while none is up";
    pinPadShown = false;
    events.push_back("pinpad:hide");
}

void ScriptedUi::Yield() {
    if (pinPadShown) ++pinPadYields;
    if (!shown || !selection_.bSelCertUIOpen) return;
    if (!selection_.bChoiceOffered) {
        if (hastyMoves_ > 0) {
            --hastyMoves_;
            selected = 0;
            Ok();
        }
        return;
    }
    // Like a person, act once the list shows the token's certificates (or plainly none).
    ++idleYields_;
    if (!moves_.empty()) {
        auto move = std::move(moves_.front());
        moves_.pop_front();
        move();
        return;
    }
    if (idleYields_ > kMaxIdleYields) {
        ADD_FAILURE() << "the flow waited for a user move that the test did not queue";
        Cancel();
    }
}

void ScriptedUi::SetBusy(bool on) {
    busy = on;
    events.push_back(on ? "busy:1" : "busy:0");
}

void ScriptedUi::ClearList() {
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
    if (pins_.empty()) return SecretText();
    SecretText pin(pins_.front());
    pins_.pop_front();
    return pin;
}

void ScriptedUi::ShowError(const std::string& message, const std::string& caption) {
    errors.push_back(caption + ": " + message);
}

void ScriptedUi::Ok() {
    idleYields_ = 0;
    if (selection_.OnOk(selected)) HideSelectionWindow();
}

void ScriptedUi::Cancel() {
    idleYields_ = 0;
    selection_.OnCancel();
    HideSelectionWindow();
}
