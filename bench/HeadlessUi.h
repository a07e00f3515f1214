/*
 * Implements HostUi with no desktop, so that host code runs through its window and PIN steps
 * unattended. WaitUntil does the work: it answers an offered certificate list through the shared
 * SelectionState, and otherwise sleeps until Wake or a short timeout. The list exists just as a
 * row count, and the drawing calls do nothing.
 */
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "host/HostUi.h"
#include "host/SelectionState.h"

// Nobody at the desktop: the window is never drawn, the row of key identifier `wanted` (else the
// first) is taken as soon as the list offers it, and the PIN is typed at once.
class HeadlessUi : public HostUi {
  public:
    // The selection is not owned and must outlive this object; with null, WaitUntil picks nothing
    // and just waits for its condition.
    explicit HeadlessUi(std::string pin, SelectionState* selection = nullptr,
                        std::string wanted = "")
        : pin_(std::move(pin)), selection_(selection), wanted_(std::move(wanted)) {}

    void ShowSelectionWindow() override {}
    void HideSelectionWindow() override {}
    void CloseSelectionWindow() override {}
    void WaitUntil(const std::function<bool()>& ready) override {
        while (!ready()) {
            if (selection_ && selection_->bSelCertUIOpen && selection_->bChoiceOffered) {
                const auto& ids = selection_->SelectCertDisplayListCKA_ID;
                const auto row = std::find(ids.begin(), ids.end(), wanted_);
                // With identifiers "a" and "b", a wanted "b" gives row 1, while an unlisted "c"
                // falls back to row 0.
                selection_->OnOk(row == ids.end() ? 0 : static_cast<int>(row - ids.begin()));
                continue;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            const unsigned long seen = wakes_;
            // A Wake between the ready() test and the lock is already counted in `seen` and would
            // be missed; the 2 ms limit bounds that delay and also catches changes made without a
            // Wake.
            woken_.wait_for(lock, std::chrono::milliseconds(2), [&] { return wakes_ != seen; });
        }
    }
    void Wake() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++wakes_;
        }
        // Notified after the lock is released, so the woken thread need not wait for the mutex.
        woken_.notify_all();
    }
    void WaitForInput(int) override {}
    void Yield() override {}
    void Settle() override {}
    bool BrowserGone() override { return false; }
    // _Exit runs no static destructors or atexit handlers.
    void EndProcess() override { std::_Exit(1); }
    void SetBusy(bool) override {}
    void ShowProgress(const std::string&) override {}
    void HideProgress() override {}
    int ListRowCount() override { return rows_; }
    void ClearList() override { rows_ = 0; }
    void AppendListRows(const std::vector<CertCard>& rows) override {
        rows_ += static_cast<int>(rows.size());
    }
    void SelectListRow(int) override {}
    bool ListDrawn() override { return true; }
    void ShowListNotice(const std::string&, const std::string&) override { rows_ = 0; }
    void SetRequester(const std::string&) override {}
    void ShowPinPadNotice(const PinPrompt&) override {}
    void HidePinPadNotice() override {}
    SecretText PromptPin(const PinPrompt&) override {
        ++prompts;
        return SecretText(pin_);
    }
    void ShowError(const std::string&, const std::string&) override {}

    int prompts = 0;

  private:
    std::string pin_;
    SelectionState* selection_;
    std::string wanted_;
    int rows_ = 0;
    std::mutex mutex_;
    std::condition_variable woken_;
    // Guarded by mutex_. Counting wakes, where a flag would need resetting, lets each waiter
    // compare with the value it saw.
    unsigned long wakes_ = 0;
};
