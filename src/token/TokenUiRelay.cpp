/*
 * Carries the worker's questions to the desktop's thread: Ask queues one under the mutex and
 * blocks on its future until AnswerWaiting has run it there.
 */
#include "token/TokenUiRelay.h"

TokenUiRelay::TokenUiRelay(TokenUi& desktop, std::function<void()> wake)
    : desktop_(desktop), wake_(std::move(wake)), desktopThread_(std::this_thread::get_id()) {}

SecretText TokenUiRelay::PromptPin(const PinPrompt& prompt) {
    // Capturing by reference is sound because Ask returns only once the question has run.
    return Ask<SecretText>([&] { return desktop_.PromptPin(prompt); });
}

void TokenUiRelay::ShowPinPadNotice(const PinPrompt& prompt) {
    Ask<void>([&] { desktop_.ShowPinPadNotice(prompt); });
}

void TokenUiRelay::HidePinPadNotice() {
    Ask<void>([&] { desktop_.HidePinPadNotice(); });
}

bool TokenUiRelay::Waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !questions_.empty();
}

void TokenUiRelay::AnswerWaiting() {
    for (;;) {
        std::function<void()> question;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (questions_.empty()) return;
            question = std::move(questions_.front());
            questions_.pop_front();
        }
        // Run with the mutex released, so that Waiting and Enqueue-like pushes from Ask are not
        // blocked while a dialog is open.
        question();
    }
}
