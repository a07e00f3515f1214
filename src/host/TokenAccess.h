#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "host/HostUi.h"
#include "host/SelectionState.h"
#include "token/StopSignal.h"
#include "token/TokenListing.h"
#include "token/TokenManager.h"
#include "token/TokenUiRelay.h"
#include "token/TokenWorker.h"

// The desktop's way to the token: every call runs on the token worker, while the desktop's event
// loop goes on drawing, answering the window manager and asking the user what the token wants
// to know. It also minds the desktop's copy of the last listing of the token's certificates,
// which the selection state keeps beside the rows it lists.
class TokenAccess {
  public:
    // How long a job runs before the desktop says that the token is at work.
    static constexpr std::chrono::milliseconds kProgressDelay{400};
    // How long a call's start waits for the job outside the event loop.
    // How long the end of input waits for a job that is still running.
    static constexpr std::chrono::milliseconds kStopLimit{1000};

    // `browserGone` tells whether the browser has closed its end of the channel.
    TokenAccess(HostUi& ui, TokenUiRelay& relay, TokenManager& tokens, SelectionState& selection,
                std::function<bool()> browserGone);

    // Runs job(tokens) on the worker and waits for it; what the job throws is thrown here. With
    // a `progress` text, a job that takes a while shows it. A job that is still running
    // kStopLimit after the browser went away ends the host: the module cannot be made to give
    // up, and nobody is left to read its answer.
    template <class F>
    auto Call(F&& job, const char* progress = nullptr) {
        using R = std::invoke_result_t<F&, TokenManager&>;
        TokenManager& tokens = tokens_;
        std::shared_future<R> result =
            worker_.Post<R>([&tokens, &job]() -> R { return job(tokens); });
        Await([&] { return Ready(result); }, nullptr, progress);
        AfterCall();
        return result.get();
    }

    // The same, but without a value as soon as cancelled() is true: the job then runs on to its
    // end and its result is dropped, so it must own everything it uses. cancelled() also says
    // whether the browser's going away gives up the wait.
    template <class F>
    auto CallUnless(F job, const std::function<bool()>& cancelled) {
        using R = std::invoke_result_t<F&, TokenManager&>;
        TokenManager& tokens = tokens_;
        std::shared_future<R> result =
            worker_.Post<R>([&tokens, job = std::move(job)]() mutable -> R { return job(tokens); });
        const bool done = Await([&] { return Ready(result); }, cancelled, nullptr);
        AfterCall();
        return done ? std::optional<R>(result.get()) : std::nullopt;
    }

    // CallUnless for a job that waits on the worker (for a token to come or go) until it is told
    // to stop: job(tokens, stop) is told as soon as the desktop gives up the wait, so that it
    // ends at once and the next job does not wait behind it.
    template <class F>
    auto CallStoppable(F job, const std::function<bool()>& cancelled) {
        auto stop = std::make_shared<StopSignal>();
        auto stoppable = [stop, job = std::move(job)](TokenManager& tokens) mutable {
            return job(tokens, *stop);
        };
        try {
            auto result = CallUnless(std::move(stoppable), cancelled);
            stop->Stop();
            return result;
        } catch (...) {
            stop->Stop();
            throw;
        }
    }

    // The last listing while it is current; an empty one once the token has been read again or
    // forgotten, when the window's rows are cleared as well.
    const TokenListing& Listing();
    void KeepListing(TokenListing listing) { selection_.listing = std::move(listing); }

    // End of input: lets the worker finish and ends it; false when a job is still running after
    // kStopLimit.
    bool Stop() { return worker_.Stop(kStopLimit); }

  private:
    template <class R>
    static bool Ready(const std::shared_future<R>& result) {
        return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    // Waits in the desktop's event loop until ready(); false when cancelled() came first.
    bool Await(const std::function<bool()>& ready, const std::function<bool()>& cancelled,
               const char* progress);
    void EndWithBrowser();
    // A job may have read the token again or forgotten it: the rows it showed are gone.
    void AfterCall();

    HostUi& ui_;
    TokenUiRelay& relay_;
    TokenManager& tokens_;
    SelectionState& selection_;
    std::function<bool()> browserGone_;
    // Last, so that it stops before anything its jobs may use goes.
    TokenWorker worker_;
};
