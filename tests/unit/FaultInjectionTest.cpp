#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "cert/PVX509Decoder.h"
#include "platform/Codec.h"
#include "support/FrameIo.h"
#include "support/TestCerts.h"
#include "support/TokenFixture.h"

namespace {

struct Code {
    CK_RV rv;
    const char* name;
};

const char* const kCalls[] = {
    "C_Initialize",  "C_GetSlotList",      "C_OpenSession",       "C_Login",    "C_FindObjectsInit",
    "C_FindObjects", "C_FindObjectsFinal", "C_GetAttributeValue", "C_SignInit", "C_Sign"};

const Code kCodes[] = {{CKR_GENERAL_ERROR, "GeneralError"},
                       {CKR_DEVICE_REMOVED, "DeviceRemoved"},
                       {CKR_TOKEN_NOT_PRESENT, "TokenNotPresent"},
                       {CKR_SESSION_HANDLE_INVALID, "SessionHandleInvalid"},
                       {CKR_SESSION_CLOSED, "SessionClosed"},
                       {CKR_PIN_LOCKED, "PinLocked"},
                       {CKR_BUFFER_TOO_SMALL, "BufferTooSmall"}};

// The codes after which the token or its session cannot be used any more.
bool MeansTokenGone(CK_RV rv) {
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT ||
           rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED;
}

// The calls TokenOpenSession makes; every other call runs on an open session.
bool OpensTheSession(const std::string& fn) {
    return fn == "C_Initialize" || fn == "C_GetSlotList" || fn == "C_OpenSession";
}

// The token state the host is in when it makes its first call of fn while serving a request:
// opening the session records the plugged token before C_OpenSession, the list is read on the
// open session, the login first searches the session once to see that the token still answers,
// and the key lookup and the signing run after the login.
TokenStates StateAtCall(const std::string& fn, bool loadsTheList, bool logsIn, TokenStates before) {
    if (fn == "C_OpenSession") return TOKEN_PLUGGED;
    if (OpensTheSession(fn)) return before;
    if (fn == "C_Login" || loadsTheList) return TOKEN_SESSION_OPEN;
    if (logsIn && fn.rfind("C_FindObjects", 0) == 0) return TOKEN_SESSION_OPEN;
    return TOKEN_LOGEDIN;
}

// Whether text holds "[CKR_ERROR in <label>] ErrCode = 0x<code>." with fn one of the label's
// words: the label may name the operation before it ("GetTokenPvtKey - C_FindObjects") or the
// step after it ("C_GetAttributeValue for Sizing").
bool NamesCallAndCode(const std::string& text, const std::string& fn, CK_RV rv) {
    static const std::string kOpen = "[CKR_ERROR in ";
    char code[32];
    std::snprintf(code, sizeof code, "] ErrCode = 0x%08lX.", rv);
    for (size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at + 1)) {
        const size_t label = at + kOpen.size();
        const size_t end = text.find(']', label);
        if (end == std::string::npos) return false;
        if (text.compare(end, std::strlen(code), code) != 0) continue;
        std::istringstream words(text.substr(label, end - label));
        for (std::string word; words >> word;)
            if (word == fn) return true;
    }
    return false;
}

struct Answer {
    int status = -1;
    std::string result;
    std::string nonce;
};

Answer Parse(const std::string& frame) {
    Json response = Json::parse(frame, nullptr, false);
    Answer answer;
    if (!response.is_object()) {
        ADD_FAILURE() << "not a response object: " << frame;
        return answer;
    }
    answer.status = response.value("status_cd", -1);
    answer.result = response.value("result", "");
    answer.nonce = response.value("nonce", "");
    return answer;
}

// One injected failure: each call the host makes, failing with each code, on each request of a
// session that reaches the call.
class FaultInjectionTest : public TokenFixture,
                           public ::testing::WithParamInterface<std::tuple<const char*, Code>> {
  protected:
    void SetUp() override {
        TokenFixture::SetUp();
        const std::string digest =
            Codec::Base64Encode(TestCerts::Digest(BytesOf("return"), "SHA256"));
        const std::string thumbprint = PVX509Decoder().GetX509CertDetails(
            signer.der.data(), signer.der.size())["CertThumbPrint"];
        requests = {
            {{"action", "GetSelCertFromToken"}, {"nonce", "select"}},
            {{"action", "GSTReturnSign"},
             {"hash", "GSTR-1 27AAAAA0000A1Z5 032024"},
             {"hashAlgorithm", "SHA-256"},
             {"nonce", "gst"}},
            {{"action", "ITReturnSign"},
             {"hash", digest},
             {"PAN", "ABCDE1234F"},
             {"hashAlgorithm", "SHA256"},
             {"nonce", "it"}},
            {{"action", "PdfSignFromToken"},
             {"hash", digest},
             {"certThumbPrint", thumbprint},
             {"hashAlgorithm", "SHA256"},
             {"nonce", "pdf"}},
            {{"action", "SignAuthToken"}, {"authToken", "auth-7f3a"}, {"nonce", "auth"}},
        };
    }

    // A fresh host process on the test module as configured now. The user picks the signer
    // whenever the window asks and types the PIN whenever it is asked for.
    std::unique_ptr<HostRunner> StartHost() {
        auto host = std::make_unique<HostRunner>();
        EXPECT_TRUE(host->LoadModule(MockModule::Path()).success);
        for (int i = 0; i < 4; ++i) host->ui.QueuePin(kPin);
        return host;
    }

    // Serves requests [from, to) of `all` in one run of the message loop; the answers in order.
    std::vector<Answer> Serve(HostRunner& host, const std::vector<Json>& all, size_t from,
                              size_t to) {
        std::string input;
        for (size_t i = from; i < to; ++i) {
            if (all[i]["action"] != "PdfSignFromToken") host.ui.QueueChoose("signer");
            input += FrameIo::Frame(all[i].dump());
        }
        std::vector<Answer> answers;
        for (const std::string& frame : host.Serve(input)) answers.push_back(Parse(frame));
        EXPECT_EQ(answers.size(), to - from) << "every request gets exactly one answer";
        for (size_t i = 0; i < answers.size() && from + i < to; ++i)
            EXPECT_EQ(answers[i].nonce, all[from + i]["nonce"]);
        return answers;
    }

    void ExpectAllSucceed(const std::vector<Answer>& answers) {
        for (const Answer& answer : answers) {
            EXPECT_EQ(answer.status, 1) << answer.nonce << ": " << answer.result;
            EXPECT_FALSE(answer.result.empty()) << answer.nonce;
        }
    }

    size_t Successes(const std::string& fn) {
        size_t count = 0;
        for (const Json& call : CallsOf(fn)) count += call["rv"] == CKR_OK;
        return count;
    }

    std::vector<Json> requests;
};

TEST_P(FaultInjectionTest, FailingRequestAnswersClearlyAndTheHostServesOn) {
    const std::string fn = std::get<0>(GetParam());
    const CK_RV rv = std::get<1>(GetParam()).rv;

    // A clean run first: how many successful calls of fn come before each request, and which
    // requests make one.
    std::vector<size_t> before;
    std::vector<bool> reaches;
    {
        Configure(Json::array({StandardSlot()}));
        std::unique_ptr<HostRunner> host = StartHost();
        for (size_t i = 0; i < requests.size(); ++i) {
            before.push_back(Successes(fn));
            ExpectAllSucceed(Serve(*host, requests, i, i + 1));
            reaches.push_back(Successes(fn) > before.back());
        }
    }
    ASSERT_FALSE(HasFailure()) << "the session must succeed without a fault";

    // After the failing request: the rest of the session, then every request once more.
    std::vector<Json> later = requests;
    later.insert(later.end(), requests.begin(), requests.end());
    for (size_t i = requests.size(); i < later.size(); ++i)
        later[i]["nonce"] = "again-" + later[i]["nonce"].get<std::string>();

    bool injected = false;
    for (size_t i = 0; i < requests.size(); ++i) {
        if (!reaches[i]) continue;
        injected = true;
        SCOPED_TRACE("failing " + fn + " in " + requests[i]["action"].get<std::string>());
        Configure(Json::array({StandardSlot()}),
                  Json::array({{{"fn", fn}, {"rv", rv}, {"after", before[i]}, {"times", 1}}}));
        std::unique_ptr<HostRunner> host = StartHost();
        ExpectAllSucceed(Serve(*host, requests, 0, i));

        const TokenStates found = StateAtCall(fn, i == 0, i == 1, host->tokens.State());
        const size_t finalised = CallsOf("C_Finalize").size();
        const size_t logged = dir.Log().size();
        std::vector<Answer> failed = Serve(*host, requests, i, i + 1);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].status, 0);
        // A token that does not sign the income-tax hash is answered with a fixed text; the
        // call and its code are in the log, as for every failure. The signature's calls: the
        // look at whether the key wants the PIN for it, C_SignInit and C_Sign.
        if (requests[i]["action"] == "ITReturnSign" &&
            (fn == "C_GetAttributeValue" || fn == "C_SignInit" || fn == "C_Sign"))
            EXPECT_EQ(failed[0].result, "PVHost Error: Empty Response form method TokenSignHash()");
        else
            EXPECT_TRUE(NamesCallAndCode(failed[0].result, fn, rv)) << failed[0].result;
        EXPECT_EQ(failed[0].result.rfind("PVHost Error: ", 0), 0u) << failed[0].result;
        EXPECT_TRUE(NamesCallAndCode(dir.Log().substr(logged), fn, rv)) << dir.Log().substr(logged);

        const bool gone = MeansTokenGone(rv) && !OpensTheSession(fn);
        EXPECT_EQ(host->tokens.State(), gone ? TOKEN_NOT_FOUND : found);
        // A failed open ends the module's initialisation; so does a token that is gone.
        const bool finalises = gone || (OpensTheSession(fn) && fn != "C_Initialize");
        EXPECT_EQ(CallsOf("C_Finalize").size(), finalised + (finalises ? 1 : 0));
        // A failure while the list loads leaves it empty, so the next request loads it again.
        EXPECT_EQ(host->ui.rows.empty(), gone || i == 0);

        // A token found gone takes the certificate list with it: a PDF request, which shows no
        // window, finds its thumbprint again only after a request has listed the token anew.
        std::vector<Answer> rest = Serve(*host, later, i + 1, later.size());
        bool listed = !gone;
        for (size_t k = 0; k < rest.size(); ++k) {
            const bool pdf = later[i + 1 + k]["action"] == "PdfSignFromToken";
            if (pdf && !listed)
                EXPECT_EQ(
                    rest[k].result.rfind(
                        "PVHost Error: GetPdfSignature - Certificate Thumbprint Not Found", 0),
                    0u)
                    << rest[k].result;
            else
                ExpectAllSucceed({rest[k]});
            listed = listed || !pdf;
        }
    }
    EXPECT_TRUE(injected) << "no request of the session calls " << fn;
}

INSTANTIATE_TEST_SUITE_P(EveryCallEveryCode, FaultInjectionTest,
                         ::testing::Combine(::testing::ValuesIn(kCalls),
                                            ::testing::ValuesIn(kCodes)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)).substr(2) + "_" +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
