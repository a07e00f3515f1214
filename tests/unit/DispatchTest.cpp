/*
 * Feeds JSON requests straight to the host's ProcessInMessage and checks the result, the window
 * events and the log, with no token module loaded by the tests. Since no token can answer, each
 * action is told apart by how far it gets: echoed, refused for its input, stopped at the
 * certificate lookup, or stopped after the window was shown. A separate parameterised test covers
 * the normalising of hash names, which needs no host object.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "support/HostRunner.h"
#include "support/TempWorkDir.h"

namespace {

class DispatchTest : public ::testing::Test {
  protected:
    OpResult Dispatch(const std::string& json) {
        return runner.Host().ProcessInMessage(Json::parse(json));
    }
    // Members are built in this order and destroyed in reverse, so the directory exists before the
    // runner is constructed and outlives it.
    TempWorkDir dir;
    HostRunner runner;
};

struct EchoCase {
    const char* request;
    const char* text;
};

// DispatchTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class DispatchEchoTest : public DispatchTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(DispatchEchoTest, UnknownActionsEchoTheText) {
    OpResult result = Dispatch(GetParam().request);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.text, GetParam().text);
    EXPECT_FALSE(runner.ui.shown);
    EXPECT_TRUE(runner.ui.events.empty());
}

// Action names must match exactly: another case or a trailing space is enough to fall through to
// the echo. A missing text echoes as empty, and the number 42 is turned into its characters.
INSTANTIATE_TEST_SUITE_P(
    Actions, DispatchEchoTest,
    ::testing::Values(EchoCase{"{}", "echo: "},
                      EchoCase{R"({"action":"Ping","text":"hello"})", "echo: hello"},
                      EchoCase{R"({"action":"gstreturnsign","text":"t"})", "echo: t"},
                      EchoCase{R"({"action":"GSTReturnSign ","text":"t"})", "echo: t"},
                      EchoCase{R"({"action":"","text":"empty"})", "echo: empty"},
                      EchoCase{R"({"text":42})", "echo: 42"}));

TEST_F(DispatchTest, SignXmlIsNotProvided) {
    OpResult result = Dispatch(R"({"action":"SignXML","xmlDoc":"<a/>","xmlSignParms":"p"})");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.text, "Not Implimented.");
    EXPECT_TRUE(runner.ui.events.empty());
}

struct AlgorithmCase {
    const char* given;
    const char* normalised;
};

class HashNameTest : public ::testing::TestWithParam<AlgorithmCase> {};

TEST_P(HashNameTest, Normalises) {
    EXPECT_EQ(PVNativeMessagingHost::NormaliseHashAlgorithm(GetParam().given),
              GetParam().normalised);
}

// Hyphens are removed and nothing else changes, so case and spaces stay. The SHA256 default
// applies to an empty input, not to an empty outcome: "--" gives "".
INSTANTIATE_TEST_SUITE_P(
    Names, HashNameTest,
    ::testing::Values(AlgorithmCase{"", "SHA256"}, AlgorithmCase{"SHA-256", "SHA256"},
                      AlgorithmCase{"SHA-1", "SHA1"}, AlgorithmCase{"SHA-512", "SHA512"},
                      AlgorithmCase{"sha-256", "sha256"}, AlgorithmCase{"--", ""},
                      AlgorithmCase{"S-H-A-384", "SHA384"}, AlgorithmCase{" SHA256", " SHA256"}));

TEST_F(DispatchTest, WindowActionsRunTheSelectionFlow) {
    // The hash for ITReturnSign has to be well-formed Base64, or the request would be refused
    // before the window appears.
    for (
        const char* request :
        {R"({"action":"GetSelCertFromToken","hash":"ignored"})",
         R"({"action":"GSTReturnSign","hash":"text"})",
         R"({"action":"SignAuthToken","authToken":"abc"})",
         R"({"action":"ITReturnSign","hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","PAN":"P"})"}) {
        // The runner is shared by all the requests, so a "show" left from the previous one would
        // satisfy the check below.
        runner.ui.events.clear();
        OpResult result = Dispatch(request);
        EXPECT_FALSE(result.success) << request;
        EXPECT_EQ(result.text, "No Token driver loaded.") << request;
        ASSERT_FALSE(runner.ui.events.empty()) << request;
        EXPECT_NE(std::find(runner.ui.events.begin(), runner.ui.events.end(), "show"),
                  runner.ui.events.end())
            << request;
        // The event proves that the window was opened; this proves that it was not left open after
        // the failure.
        EXPECT_FALSE(runner.ui.shown) << request;
    }
}

// The request names its certificate by thumbprint, so the user has nothing to choose.
TEST_F(DispatchTest, PdfSigningNeedsNoWindow) {
    OpResult result = Dispatch(
        R"({"action":"PdfSignFromToken","hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","certThumbPrint":"AB12"})");
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.text,
              "GetPdfSignature - Certificate Thumbprint Not Found in Certificates List: AB12");
    EXPECT_TRUE(runner.ui.events.empty());
}

TEST_F(DispatchTest, DigestThatIsNotBase64IsRefusedBeforeAnythingIsShown) {
    for (const char* request :
         {R"({"action":"ITReturnSign","hash":"not base64!"})", R"({"action":"ITReturnSign"})",
          R"({"action":"PdfSignFromToken","hash":"@@@@","certThumbPrint":"AB"})",
          R"({"action":"PdfSignFromToken","hash":"","certThumbPrint":"AB"})"}) {
        OpResult result = Dispatch(request);
        EXPECT_FALSE(result.success) << request;
        EXPECT_NE(result.text.find("The hash is empty or not valid Base64; nothing was signed."),
                  std::string::npos)
            << request;
        // The events are not cleared between requests, so one recorded by an earlier request would
        // fail here too.
        EXPECT_TRUE(runner.ui.events.empty()) << request;
    }
    // Both actions answer with the same sentence; the function name in the log shows which of them
    // refused.
    EXPECT_NE(dir.Log().find("Error  in GetITReturnSignature(): The hash is empty"),
              std::string::npos);
    EXPECT_NE(dir.Log().find("Error  in GetPDFSignature(): The hash is empty"), std::string::npos);
}

}  // namespace
