#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "app/PVLog.h"
#include "host/TokenSigner.h"
#include "platform/Codec.h"
#include "platform/SecretText.h"
#include "support/FrameIo.h"
#include "support/TokenFixture.h"

namespace {

constexpr const char* kPin = "Pv#Pin-90817";
constexpr const char* kWrongPin = "Wrong-55023";

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The PIN as text and in every encoding the host writes anywhere.
std::vector<std::string> Forms(const std::string& pin) {
    const std::string hex = Codec::HexEncode(BytesOf(pin));
    return {pin, hex, Lower(hex), Codec::Base64Encode(BytesOf(pin))};
}

void ExpectAbsent(const std::string& where, const std::string& text, const std::string& pin) {
    for (const std::string& form : Forms(pin))
        EXPECT_EQ(text.find(form), std::string::npos)
            << "the PIN (as " << form << ") is in " << where;
}

// A whole session at log level DEBUG, where the host writes the most: one wrong PIN, then the
// right one typed again in place, and every signing action.
class PinSecrecyTest : public TokenFixture {
  protected:
    void SetUp() override {
        TokenFixture::SetUp();
        Json slot = StandardSlot();
        slot["pin"] = kPin;
        Configure(Json::array({slot}));
        AppLogLevel = DEBUG;
    }
    std::string Session() {
        const std::string digest = Codec::Base64Encode(TestCerts::Digest(BytesOf("doc"), "SHA256"));
        for (int i = 0; i < 5; ++i) runner.ui.QueueChoose("signer");
        runner.ui.QueuePin(kWrongPin);
        runner.ui.QueuePin(kPin);
        std::string input =
            FrameIo::Frame(R"({"action":"GetSelCertFromToken","nonce":"1"})") +
            FrameIo::Frame(R"({"action":"SignAuthToken","authToken":"t","nonce":"2"})") +
            FrameIo::Frame(R"({"action":"SignAuthToken","authToken":"t","nonce":"3"})");
        std::string output = runner.ServeRaw(input);
        std::string thumbprint;
        for (const Json& record : runner.tokens.CertList())
            if (record["CKA_ID"] == "signer") thumbprint = record["CertThumbPrint"];
        input = FrameIo::Frame(Json{{"action", "GSTReturnSign"}, {"hash", "GSTR-1"}}.dump()) +
                FrameIo::Frame(Json{{"action", "ITReturnSign"}, {"hash", digest}}.dump()) +
                FrameIo::Frame(Json{
                    {"action", "PdfSignFromToken"},
                    {"hash", digest},
                    {"certThumbPrint",
                     thumbprint}}.dump());
        return output + runner.ServeRaw(input);
    }
};

TEST_F(PinSecrecyTest, OnlyTheLoginCallSeesThePin) {
    const std::string output = Session();
    const std::vector<std::string> answers = FrameIo::Frames(output);
    ASSERT_EQ(answers.size(), 6u);
    for (size_t i : {1u, 2u, 3u, 4u, 5u})
        EXPECT_NE(answers[i].find("\"status_cd\":1"), std::string::npos) << answers[i];
    EXPECT_EQ(runner.ui.pinPrompts, 2);
    EXPECT_NE(dir.Log().find("[CKR_ERROR in C_Login] ErrCode = 0x000000A0."), std::string::npos);

    const Json logins = CallsOf("C_Login");
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[0]["pinHex"], Lower(Codec::HexEncode(BytesOf(kWrongPin))));
    EXPECT_EQ(logins[1]["pinHex"], Lower(Codec::HexEncode(BytesOf(kPin))));
    for (const Json& call : mock.Calls()) {
        if (call["fn"] == "C_Login") continue;
        ExpectAbsent("the call " + call.dump(), call.dump(), kPin);
    }

    // Every file the host wrote: the log, the PKCS#7 and CMS debug copies and anything else.
    ASSERT_TRUE(dir.Exists(kLogFileName));
    ASSERT_TRUE(dir.Exists(TokenSigner::kPkcs7DebugFile));
    ASSERT_TRUE(dir.Exists(TokenSigner::kCmsDebugFile));
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        const std::string name = entry.path().filename().string();
        for (const char* pin : {kPin, kWrongPin}) {
            ExpectAbsent(name, dir.Read(name), pin);
        }
    }
    for (const char* pin : {kPin, kWrongPin}) ExpectAbsent("standard output", output, pin);
    EXPECT_NE(dir.Log().find("PKCS11 Operation [OK] C_Login"), std::string::npos);
}

// The bytes a SecretText held are overwritten when it is cleared or given a new value, in the
// buffer it still owns: a shorter value may reuse the buffer of a longer one.
TEST(SecretTextTest, ClearAndReassignmentWipeTheOldBytes) {
    const std::string pin = "1234567890-abcdefghij";  // longer than the in-object buffer
    SecretText secret(pin);
    const char* buffer = secret.Value().data();
    secret = SecretText("42");
    ASSERT_EQ(secret.Value().data(), buffer) << "the buffer was replaced, not reused";
    EXPECT_EQ(secret.Value(), "42");
    EXPECT_EQ(std::string(buffer + 3, pin.size() - 3), std::string(pin.size() - 3, '\0'));

    secret.Clear();
    EXPECT_TRUE(secret.Empty());
    EXPECT_EQ(std::string(buffer, pin.size()), std::string(pin.size(), '\0'));
}

TEST(SecretTextTest, ShortValuesAreWipedInPlaceToo) {
    SecretText secret("4711");
    const char* buffer = secret.Value().data();
    secret.Clear();
    EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));
}

}  // namespace
