#pragma once

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "token/TokenUi.h"

// The token's questions to the desktop (the PIN, the keypad window), asked on the token worker
// and answered on the desktop's own thread, the only one that may touch its windows. The worker
// waits for each answer; the desktop answers while it waits for the worker. Asked on the
// desktop's thread, a question is answered at once.
class TokenUiRelay : public TokenUi {
  public:
    // Made on the desktop's thread. `wake`, called from the worker, makes the desktop look for
    // questions.
    TokenUiRelay(TokenUi& desktop, std::function<void()> wake);

    SecretText PromptPin(const PinPrompt& prompt) override;
    void ShowPinPadNotice(const PinPrompt& prompt) override;
    void HidePinPadNotice() override;

    // Desktop thread: whether a question waits for its answer, and answering every one.
    bool Waiting() const;
    void AnswerWaiting();

  private:
    template <class R>
    R Ask(std::function<R()> question) {
        if (std::this_thread::get_id() == desktopThread_) return question();
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(question));
        std::future<R> answer = task->get_future();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            questions_.push_back([task] { (*task)(); });
        }
        wake_();
        return answer.get();
    }

    TokenUi& desktop_;
    std::function<void()> wake_;
    const std::thread::id desktopThread_;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> questions_;
};
