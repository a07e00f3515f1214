/*
 * Keeps the desktop's event loop turning while a job runs on the token worker, and ends the wait
 * on a result, a cancellation or the browser's departure. After the wait, the listing's generation
 * is compared with the token manager's, so that rows from an older reading are dropped before the
 * caller goes on.
 */
#include "host/TokenAccess.h"

#include <optional>

#include "app/PVLog.h"

TokenAccess::TokenAccess(HostUi& ui, TokenUiRelay& relay, TokenManager& tokens,
                         SelectionState& selection, std::function<bool()> browserGone)
    : ui_(ui),
      relay_(relay),
      tokens_(tokens),
      selection_(selection),
      browserGone_(std::move(browserGone)),
      worker_([&ui] { ui.Wake(); }) {}

bool TokenAccess::Await(const std::function<bool()>& ready, const std::function<bool()>& cancelled,
                        const char* progress) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point since = Clock::now();
    std::optional<Clock::time_point> goneSince;
    bool shown = false;
    auto progressDue = [&] { return progress && !shown && Clock::now() - since >= kProgressDelay; };
    // The browser gone, a job that cannot be given up gets a moment to end; then the host ends.
    auto gaveUpOnJob = [&] { return goneSince && Clock::now() - *goneSince >= kStopLimit; };
    bool done = false;
    for (;;) {
        ui_.WaitUntil([&] {
            return ready() || relay_.Waiting() || (cancelled && cancelled()) ||
                   (!cancelled && !goneSince && browserGone_()) || gaveUpOnJob() || progressDue();
        });
        // A question from the job goes first, since the job may be held up until it is answered.
        if (relay_.Waiting()) {
            relay_.AnswerWaiting();
            // The time the user took to answer is not the token's.
            since = Clock::now();
            continue;
        }
        // A finished job wins over a cancellation that arrives in the same pass.
        if (ready()) {
            done = true;
            break;
        }
        if (cancelled && cancelled()) break;
        if (gaveUpOnJob()) EndWithBrowser();
        // Setting goneSince also turns this condition off in the wait, which would otherwise
        // return at once on each pass. The job has 1000 ms from here.
        if (!cancelled && !goneSince && browserGone_()) goneSince = Clock::now();
        if (progressDue()) {
            ui_.SetBusy(true);
            ui_.ShowProgress(progress);
            shown = true;
        }
    }
    if (shown) {
        ui_.HideProgress();
        ui_.SetBusy(false);
    }
    return done;
}

void TokenAccess::EndWithBrowser() {
    LogTextToFile(
        "Browser Closed the Connection while the Token was Busy, Exiting Penvault Extension Host.",
        INFO);
    ui_.EndProcess();
}

void TokenAccess::AfterCall() {
    TokenListing& listing = selection_.listing;
    if (listing.generation == tokens_.ListGeneration()) return;
    const bool listed = !listing.records.empty();
    listing = TokenListing();
    // A second call after the same change finds no records and leaves the window's list alone.
    if (listed) ui_.ClearList();
}

const TokenListing& TokenAccess::Listing() {
    if (selection_.listing.generation != tokens_.ListGeneration())
        selection_.listing = TokenListing();
    return selection_.listing;
}
