#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "host/PVNativeMessagingHost.h"
#include "host/SelectionState.h"
#include "support/ScriptedUi.h"
#include "token/TokenManager.h"
#include "token/TokenUiRelay.h"

// The host's process-wide objects, wired to a scripted user, for tests that run requests
// through the real message loop or call the actions directly.
class HostRunner {
  public:
    HostRunner();
    ~HostRunner();

    // Loads a PKCS#11 module, as the first idle event does.
    OpResult LoadModule(const std::string& path) { return tokens.LoadTokenDrivers(path); }
    // Feeds `input` to the message loop until it ends and returns the response frames.
    std::vector<std::string> Serve(const std::string& input);
    // The same, as the raw bytes written to standard output.
    std::string ServeRaw(const std::string& input);
    // One request through the loop; its one response.
    std::string Request(const std::string& json);
    struct Answer {
        int status = -1;
        std::string result;
    };
    // The requests through the loop; the status and result of each answer, one per request.
    std::vector<Answer> Answers(const std::vector<std::string>& requests);

    SelectionState selection;
    ScriptedUi ui{selection};
    // The token's questions reach the scripted user on the test's thread, as they reach the
    // desktop's.
    TokenUiRelay relay{ui, [this] { ui.Wake(); }};
    TokenManager tokens{relay};
    // The host of the last Serve, or one without input for calling actions directly.
    PVNativeMessagingHost& Host();

    // "WaitForTokenSeconds" of the hosts made from now on.
    std::chrono::seconds tokenWait{0};

  private:
    std::unique_ptr<PVNativeMessagingHost> host_;
    std::FILE* null_in_ = nullptr;
};
