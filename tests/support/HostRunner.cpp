/*
 * Runs requests through the real host without a browser: the input becomes a temporary file,
 * ServeRaw builds a new host over it, and a memory stream collects the output that Serve splits
 * into frames. The hosts share ui, relay, tokens and selection, so state kept there lasts from one
 * run to the next.
 */
#include "support/HostRunner.h"

#include <gtest/gtest.h>

#include "support/FrameIo.h"

HostRunner::HostRunner() = default;

HostRunner::~HostRunner() {
    // The host goes first, as it was given null_in_.
    host_.reset();
    if (null_in_) std::fclose(null_in_);
}

std::vector<std::string> HostRunner::Serve(const std::string& input) {
    return FrameIo::Frames(ServeRaw(input));
}

std::string HostRunner::ServeRaw(const std::string& input) {
    std::FILE* in = FrameIo::InputOf(input);
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    PVNativeMessagingHost host(ui, relay, tokens, selection, in, out);
    host.WaitForToken(tokenWait);
    host.CheckForInwordMsgFromBrowser();
    // Only closing (or flushing) the stream makes buffer and size valid, so this comes before the
    // copy.
    std::fclose(out);
    std::fclose(in);
    std::string output(buffer, size);
    free(buffer);
    return output;
}

std::string HostRunner::Request(const std::string& json) {
    std::vector<std::string> frames = Serve(FrameIo::Frame(json));
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? "" : frames.front();
}

std::vector<HostRunner::Answer> HostRunner::Answers(const std::vector<std::string>& requests) {
    std::string input;
    for (const std::string& request : requests) input += FrameIo::Frame(request);
    std::vector<Answer> answers;
    for (const std::string& frame : Serve(input)) {
        Json response = Json::parse(frame);
        answers.push_back({response.value("status_cd", -1), response.value("result", "")});
    }
    EXPECT_EQ(answers.size(), requests.size()) << "every request gets exactly one answer";
    return answers;
}

PVNativeMessagingHost& HostRunner::Host() {
    // Made on the first call and then kept, so a later change of tokenWait does not reach it.
    if (!host_) {
        null_in_ = FrameIo::InputOf("");
        host_ =
            std::make_unique<PVNativeMessagingHost>(ui, relay, tokens, selection, null_in_, stdout);
        host_->WaitForToken(tokenWait);
    }
    return *host_;
}
