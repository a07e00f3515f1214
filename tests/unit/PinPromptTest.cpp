/*
 * Drives the PIN dialog and the login around it from a request to its answer: the line that names
 * who asked, the prompts a user sees, the PINs a mock token receives and the error text that comes
 * back. Most tests change a JSON slot, hand it to Configure, queue the user's choices and PINs on
 * the scripted desktop, then run a login or a whole request. Afterwards they compare two records,
 * the prompts kept by runner.ui and the calls kept by the mock. Answers have to be queued before
 * the call that uses them, and a PIN dialog that finds nothing queued counts as cancelled.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/PVLog.h"
#include "host/RequesterText.h"
#include "platform/Codec.h"
#include "platform/X509Certificate.h"
#include "support/FrameIo.h"
#include "support/TokenFixture.h"

using namespace std::string_literals;

namespace {

// ---- the "Requested by" line ----------------------------------------------------------------

struct RequesterCase {
    const char* name;
    std::string origin;
    // The whole line, prefix included. It is empty when nothing of the origin is left to show, so
    // no bare "Requested by" appears.
    std::string shown;
};

class RequesterTextTest : public ::testing::TestWithParam<RequesterCase> {};

TEST_P(RequesterTextTest, ShowsTheOriginAsPlainTextWithItsDomainInSight) {
    EXPECT_EQ(RequesterText::For(GetParam().origin), GetParam().shown);
}

// Builds the text piece by piece because the fill constructor of std::string repeats a single
// byte, while a character such as ü takes two in UTF-8. A count of zero gives an empty string.
std::string Repeated(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

// Three bytes in UTF-8 but one character, and the length limit below counts characters.
const std::string kEllipsis = "\xE2\x80\xA6";
// The scheme takes 8 characters and the letters 92, which makes exactly 100: the longest origin
// these cases expect to be shown whole.
const std::string kHundred = "https://" + std::string(92, 'a');
// A site's own domain at the end, after labels that make it look like another's.
const std::string kLookalike = "login.yourbank.example.secure-session-" + std::string(60, 'x') +
                               ".secure-session.bbbb.attacker.example";

// A long host is cut on the left and filled up to 100 characters, ellipsis included:
// LongLabelCutFromTheLeft gives 8 + 1 + 87 + 4, and CharactersNotBytes gives 8 + 1 + 79 + 12 with
// each ü counted once. In kLookalike the 75-character label does not fit, so it goes as a whole
// with everything before it, and the cut falls between labels. A path is dropped before any of the
// host is. NotAnOrigin has no usable scheme and is cut at the other end: its first 100 characters
// stay and the ellipsis comes on top.
INSTANTIATE_TEST_SUITE_P(
    Origins, RequesterTextTest,
    ::testing::Values(
        RequesterCase{"None", "", ""},
        RequesterCase{"Site", "https://portal.example.gov.in",
                      "Requested by https://portal.example.gov.in"},
        RequesterCase{"MarkupStaysText", "https://a.example/<b>&amp;",
                      "Requested by https://a.example/<b>&amp;"},
        RequesterCase{"ControlsLeftOut", "https://a.\nexample\t\x7F",
                      "Requested by https://a.example"},
        RequesterCase{"LineSeparatorLeftOut", "https://a.example\xE2\x80\xA8x",
                      "Requested by https://a.examplex"},
        RequesterCase{"DirectionMarksLeftOut", "https://\xE2\x80\xAEgro.elpmaxe",
                      "Requested by https://gro.elpmaxe"},
        RequesterCase{"NotUtf8Replaced", "https://\xFF.example",
                      "Requested by https://\xEF\xBF\xBD.example"},
        RequesterCase{"NonAsciiKept", "https://b\xC3\xBCrger.example",
                      "Requested by https://b\xC3\xBCrger.example"},
        RequesterCase{"OnlyControls", "\n\r", ""},
        RequesterCase{"HundredCharactersWhole", kHundred, "Requested by " + kHundred},
        RequesterCase{"LongHostKeepsItsDomain", "https://" + kLookalike,
                      "Requested by https://" + kEllipsis + "secure-session.bbbb.attacker.example"},
        RequesterCase{
            "PortKept", "https://" + kLookalike + ":8443",
            "Requested by https://" + kEllipsis + "secure-session.bbbb.attacker.example:8443"},
        RequesterCase{"NoScheme", kLookalike,
                      "Requested by " + kEllipsis + "secure-session.bbbb.attacker.example"},
        RequesterCase{"LongLabelCutFromTheLeft", kHundred + "bbbb",
                      "Requested by https://" + kEllipsis + std::string(87, 'a') + "bbbb"},
        RequesterCase{"LongDomainKeepsItsEnd", "https://a." + std::string(95, 'd') + ".example",
                      "Requested by https://" + kEllipsis + std::string(83, 'd') + ".example"},
        RequesterCase{
            "CharactersNotBytes", "https://" + Repeated("\xC3\xBC", 95) + ".example:443",
            "Requested by https://" + kEllipsis + Repeated("\xC3\xBC", 79) + ".example:443"},
        RequesterCase{"PathGivesWay", "https://portal.example.gov.in/" + std::string(100, 'p'),
                      "Requested by https://portal.example.gov.in" + kEllipsis},
        RequesterCase{"Ipv6PortKept", "https://[2001:db8::1]:8443/" + std::string(100, 'p'),
                      "Requested by https://[2001:db8::1]:8443" + kEllipsis},
        RequesterCase{"NotAnOrigin", std::string(120, 's') + "://x",
                      "Requested by " + std::string(100, 's') + kEllipsis}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the PIN prompt of the login -------------------------------------------------------------

class PinPromptTest : public TokenFixture {
  protected:
    // Returns a fresh slot that a test may change freely. The changes count only once the slot is
    // passed to Configure.
    Json Slot(unsigned long id = 1) { return StandardSlot(id); }
    // Lists the certificates, as every request before a signature does.
    void ListCertificates() {
        // Answers the certificate window that the next call opens, so it has to be queued first.
        runner.ui.QueueChoose("signer");
        // A failed ASSERT returns from this helper only; the test that called it carries on.
        ASSERT_TRUE(runner.Host().GetSelCertFromToken().success);
    }
    // On the token worker, as the host looks it up: the listing's watch for a token taken out
    // may still be ending there.
    OpResult LookUpKey() {
        // The lookup logs in when it has to, so a PIN must be queued before. The lambda folds the
        // result into an OpResult, with found as success and the error text kept.
        return runner.Host().Access().Call([](TokenManager& tokens) {
            KeyLookup key = tokens.GetTokenPvtKey("signer");
            return OpResult{key.found, key.text};
        });
    }
    // A login without a PIN as the host makes it: on the token worker, while this thread waits
    // in the scripted desktop's event loop.
    OpResult LoginOnTheWorker() {
        // The empty SecretText is what makes TokenLogin ask for the PIN, in a dialog or on the
        // reader's keypad.
        return runner.Host().Access().Call(
            [](TokenManager& tokens) { return tokens.TokenLogin(SecretText()); });
    }
    // Returns a reference, so the empty case needs an object that outlives the call: the static
    // one. ADD_FAILURE marks the test as failed but lets it run on, whereas back() on an empty
    // container would be undefined behaviour.
    const PinPrompt& LastPrompt() {
        static const PinPrompt none;
        if (runner.ui.prompts.empty()) {
            ADD_FAILURE() << "no PIN prompt";
            return none;
        }
        return runner.ui.prompts.back();
    }
    // Suits requests whose result is a string. An absent result reads as null here, and get then
    // throws, which fails the test.
    std::string Answer(const std::string& request) {
        return Json::parse(runner.Request(request))["result"].get<std::string>();
    }
};

// The two counts configure the token; tries and text are what the prompt has to make of them.
struct CounterCase {
    const char* name;
    unsigned long total;
    unsigned long left;
    PinPrompt::Tries tries;
    const char* text;
};

// WithParamInterface adds only GetParam. TestWithParam would bring in a second ::testing::Test
// base beside the one of the fixture.
class PinCounterTest : public PinPromptTest, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(PinCounterTest, DialogSaysWhatTheTokenReports) {
    Json slot = Slot();
    slot["pin_tries"] = GetParam().total;
    slot["pin_tries_left"] = GetParam().left;
    Configure(Json::array({slot}));
    runner.ui.QueuePin(kPin);
    // The outcome is not checked because it differs by case: a locked token refuses even the right
    // PIN. The prompt is recorded either way.
    runner.tokens.TokenLogin(SecretText());
    EXPECT_EQ(LastPrompt().tries, GetParam().tries);
    EXPECT_EQ(LastPrompt().TriesText(), GetParam().text);
}

// With three tries in all, 3 left report nothing, 2 give CountLow, 1 gives FinalTry and 0 gives
// Locked. A total of 0 means the token does not count, so its 0 left must not be taken for a lock.
// PKCS #11 reports these states as flags without a number, so the text can only say that few tries
// are left.
INSTANTIATE_TEST_SUITE_P(
    Flags, PinCounterTest,
    ::testing::Values(CounterCase{"NotCounted", 0, 0, PinPrompt::Tries::NotReported, ""},
                      CounterCase{"AllTriesLeft", 3, 3, PinPrompt::Tries::NotReported, ""},
                      CounterCase{"CountLow", 3, 2, PinPrompt::Tries::CountLow,
                                  "A wrong PIN was entered before: few tries are left."},
                      CounterCase{"FinalTry", 3, 1, PinPrompt::Tries::FinalTry,
                                  "This is your last try: one more wrong PIN locks the token."},
                      CounterCase{"Locked", 3, 0, PinPrompt::Tries::Locked,
                                  PinPrompt::kLockedText}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PinPromptTest, WrongPinsAreAskedForAgainInPlaceUntilTheTokenLocks) {
    Json slot = Slot();
    slot["pin_tries"] = 3;
    Configure(Json::array({slot}));
    // Three wrong PINs use up the three tries. Nothing is queued for the fourth dialog, which only
    // tells of the lock.
    for (int i = 0; i < 3; ++i) runner.ui.QueuePin("0000");
    OpResult login = runner.tokens.TokenLogin(SecretText());
    // Each dialog after a wrong PIN says so, above the state the token reports now; the one of
    // the locked PIN has no field, and its Cancel answers as a locked PIN.
    std::vector<std::pair<PinPrompt::Retry, PinPrompt::Tries>> seen;
    for (const PinPrompt& prompt : runner.ui.prompts) seen.emplace_back(prompt.retry, prompt.tries);
    using R = PinPrompt::Retry;
    using T = PinPrompt::Tries;
    // The tries left fall from 3 to 2, 1 and 0, one step for each wrong PIN, and each dialog shows
    // the state after the PIN before it. This holds only if the token's flags are read again for
    // each dialog.
    EXPECT_EQ(seen, (std::vector<std::pair<R, T>>{{R::None, T::NotReported},
                                                  {R::WrongPin, T::CountLow},
                                                  {R::WrongPin, T::FinalTry},
                                                  {R::WrongPin, T::Locked}}));
    EXPECT_EQ(runner.ui.prompts[1].RetryText(), "Wrong PIN.");
    EXPECT_EQ(login.text, "[CKR_ERROR in C_Login] ErrCode = 0x000000A4.");
    EXPECT_EQ(CallsOf("C_Login").size(), 3u);
    // A failed login must neither close the session nor leave it marked as logged in.
    EXPECT_EQ(runner.tokens.State(), TOKEN_SESSION_OPEN);

    // The next request meets the locked PIN at once: it is not tried.
    runner.ui.QueuePin(kPin);
    OpResult locked = runner.tokens.TokenLogin(SecretText());
    EXPECT_TRUE(LastPrompt().Locked());
    // The wrong PINs belonged to the request before, so this dialog reports the lock without
    // saying that a PIN was wrong.
    EXPECT_EQ(LastPrompt().retry, PinPrompt::Retry::None);
    EXPECT_EQ(locked.text, "[CKR_ERROR in C_Login] ErrCode = 0x000000A4.");
    // The count is still the three of the first request, although the right PIN was queued for
    // this one.
    EXPECT_EQ(CallsOf("C_Login").size(), 3u) << "a locked PIN is not tried";
}

TEST_F(PinPromptTest, WrongPinThenTheRightOneSignsInTheSameRequest) {
    Json slot = Slot();
    slot["pin_tries"] = 3;
    Configure(Json::array({slot}));
    runner.ui.QueueChoose("signer");
    runner.ui.QueuePin("0000");
    runner.ui.QueuePin(kPin);
    Json answer =
        Json::parse(runner.Request(R"({"action":"SignAuthToken","authToken":"pay 100"})"));
    // ASSERT stops the test here on a failure, because the lines below decode the result as a
    // signature.
    ASSERT_EQ(answer["status_cd"], 1) << answer;
    // Checks the signature against the key pair of the test certificate, so an answer that merely
    // reports success is not enough.
    EXPECT_TRUE(VerifiesWith(signer.key.get(), CKM_SHA256_RSA_PKCS, BytesOf("pay 100"),
                             *Codec::Base64Decode(answer["result"].get<std::string>())));
    ASSERT_EQ(runner.ui.prompts.size(), 2u);
    EXPECT_EQ(runner.ui.prompts[1].retry, PinPrompt::Retry::WrongPin);
    EXPECT_EQ(runner.ui.prompts[1].tries, PinPrompt::Tries::CountLow);
    EXPECT_EQ(runner.ui.prompts[1].certificate, "Asha Verma");
    // Each PIN typed reaches the token once: the wrong one, then the right one.
    EXPECT_EQ(CallsOf("C_Login").size(), 2u);
    EXPECT_NE(dir.Log().find("Wrong PIN; the PIN dialog asks for it again"), std::string::npos);
}

// How a login that does not succeed is answered: what the user was last told decides.
struct GivingUpCase {
    const char* name;
    // Merged over the standard slot, so it names only the keys that differ. It has to be an
    // object, since update throws on null; a case without changes therefore passes Json::object(),
    // as plain braces would give null.
    Json slot;
    std::vector<std::string> pins;
    // Calls that the mock answers with a set return value, whatever their arguments would have led
    // to.
    Json faults;
    // Counts each dialog shown, also the one that is cancelled and the one that tells of a lock.
    size_t prompts;
    // Counts the PINs that reached the token; one refused for its length or met by a locked dialog
    // is not among them.
    size_t logins;
    std::string answer;
};

class GivingUpTest : public PinPromptTest, public ::testing::WithParamInterface<GivingUpCase> {};

TEST_P(GivingUpTest, AnswersAsTheLastLoginWent) {
    Json slot = Slot();
    // Overwrites the keys named by the case and keeps the rest of the standard slot.
    slot.update(GetParam().slot);
    Configure(Json::array({slot}), GetParam().faults);
    runner.ui.QueueChoose("signer");
    // In the cancel cases there is one PIN fewer than there are dialogs, and the dialog left
    // without one is the cancel.
    for (const std::string& pin : GetParam().pins) runner.ui.QueuePin(pin);
    // The login runs inside the key lookup, so its failure is reported under the name of that
    // step.
    EXPECT_EQ(Answer(R"({"action":"SignAuthToken","authToken":"pay 100"})"),
              "PVHost Error: Error in GetTokenPvtKey(): " + GetParam().answer);
    EXPECT_EQ(runner.ui.prompts.size(), GetParam().prompts);
    EXPECT_EQ(CallsOf("C_Login").size(), GetParam().logins);
    EXPECT_EQ(runner.tokens.State(), TOKEN_SESSION_OPEN);
}

// 0xA0 is CKR_PIN_INCORRECT and 0xA4 is CKR_PIN_LOCKED. The third text is for a request in which
// no PIN reached the token.
const std::string kWrongAnswer = "[CKR_ERROR in C_Login] ErrCode = 0x000000A0.";
const std::string kLockedAnswer = "[CKR_ERROR in C_Login] ErrCode = 0x000000A4.";
const std::string kEmptyAnswer = "Token User PIN required for Token Login, but given empty.";

// CancelAfterAWrongPin takes two dialogs and one login, and keeps the token's answer to that
// login. CancelAfterALengthRefused also takes two dialogs, but "123" is shorter than 6 and is
// never sent, so the answer is that of an empty PIN. LockedBefore leaves its queued PIN unused. In
// LockedByTheLastTry the first PIN uses up the only try and the second dialog shows the lock. In
// LoginAnswersLocked the lock is known only from the return value of C_Login, and no further
// dialog follows.
INSTANTIATE_TEST_SUITE_P(
    Ends, GivingUpTest,
    ::testing::Values(
        GivingUpCase{"CancelAtOnce", Json::object(), {}, Json::array(), 1, 0, kEmptyAnswer},
        GivingUpCase{
            "CancelAfterAWrongPin", Json::object(), {"0000"}, Json::array(), 2, 1, kWrongAnswer},
        GivingUpCase{"CancelAfterTwoWrongPins",
                     {{"pin_tries", 5}},
                     {"0000", "1111"},
                     Json::array(),
                     3,
                     2,
                     kWrongAnswer},
        GivingUpCase{"CancelAfterALengthRefused",
                     {{"pin_min_len", 6}},
                     {"123"},
                     Json::array(),
                     2,
                     0,
                     kEmptyAnswer},
        GivingUpCase{"LockedBefore",
                     {{"pin_tries", 3}, {"pin_tries_left", 0}},
                     {"4711"},
                     Json::array(),
                     1,
                     0,
                     kLockedAnswer},
        GivingUpCase{"LockedByTheLastTry",
                     {{"pin_tries", 3}, {"pin_tries_left", 1}},
                     {"0000", "4711"},
                     Json::array(),
                     2,
                     1,
                     kLockedAnswer},
        GivingUpCase{"LoginAnswersLocked",
                     Json::object(),
                     {"4711"},
                     Json::array({{{"fn", "C_Login"}, {"rv", CKR_PIN_LOCKED}}}),
                     1,
                     1,
                     kLockedAnswer}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PinPromptTest, PinOfALengthTheTokenCannotHaveIsNotSent) {
    Json slot = Slot();
    // The token's own PIN has to lie within the limits set below, or the last try would be refused
    // as well.
    slot["pin"] = "123456";
    slot["pin_min_len"] = 6;
    slot["pin_max_len"] = 8;
    Configure(Json::array({slot}));
    // With limits of 6 and 8, the first PIN is too short at 3 characters, the second too long at
    // 9, and the third fits at 6.
    for (const char* pin : {"123", "123456789", "123456"}) runner.ui.QueuePin(pin);
    ASSERT_TRUE(runner.tokens.TokenLogin(SecretText()).success);
    ASSERT_EQ(runner.ui.prompts.size(), 3u);
    EXPECT_EQ(runner.ui.prompts[0].retry, PinPrompt::Retry::None);
    // A refusal shows in the dialog that follows it, so the two bad lengths appear in prompts 1
    // and 2.
    for (size_t i : {1u, 2u}) {
        EXPECT_EQ(runner.ui.prompts[i].retry, PinPrompt::Retry::WrongLength);
        EXPECT_EQ(runner.ui.prompts[i].RetryText(),
                  "The PIN must be 6 to 8 characters long; the one typed was not sent to the "
                  "token.");
    }
    const Json logins = CallsOf("C_Login");
    ASSERT_EQ(logins.size(), 1u) << "only the PIN of an allowed length reaches the token";
    EXPECT_EQ(logins[0]["pinLen"], 6);
}

// A token whose lengths contradict each other tells nothing: every PIN is sent.
TEST_F(PinPromptTest, LengthsThatCannotBeTrustedAreNotApplied) {
    Json slot = Slot();
    slot["pin_min_len"] = 9;
    slot["pin_max_len"] = 4;
    Configure(Json::array({slot}));
    runner.ui.QueuePin(kPin);
    ASSERT_TRUE(runner.tokens.TokenLogin(SecretText()).success);
    // A minimum of 9 above a maximum of 4 would refuse PINs of every length and make the login
    // impossible. Zero in the prompt stands for no limit, and the single dialog below shows that
    // the first PIN was sent.
    EXPECT_EQ(LastPrompt().maxPinLength, 0u);
    EXPECT_EQ(runner.ui.prompts.size(), 1u);
}

struct LengthCase {
    const char* name;
    std::size_t min;
    // Zero means that no maximum is known, not that nothing is allowed.
    std::size_t max;
    std::vector<std::size_t> allowed;
    std::vector<std::size_t> refused;
    // Only the part of the sentence that varies. When it is empty the sentence is not checked.
    std::string text;
};

class PinLengthTest : public ::testing::TestWithParam<LengthCase> {};

TEST_P(PinLengthTest, SaysTheLengthsTheTokenAllows) {
    // The prompt is filled in by hand, so no token or desktop takes part.
    PinPrompt prompt;
    prompt.minPinLength = GetParam().min;
    prompt.maxPinLength = GetParam().max;
    for (std::size_t length : GetParam().allowed) EXPECT_TRUE(prompt.LengthAllowed(length));
    for (std::size_t length : GetParam().refused) EXPECT_FALSE(prompt.LengthAllowed(length));
    prompt.retry = PinPrompt::Retry::WrongLength;
    if (!GetParam().text.empty()) {
        EXPECT_EQ(prompt.RetryText(), "The PIN must be " + GetParam().text +
                                          " characters long; the one typed was not sent to the "
                                          "token.");
    }
}

// Both limits belong to the allowed range: with 4 and 8, lengths 4 and 8 pass while 3 and 9 do
// not. Equal limits are told as one number, and a minimum of 0 leaves only "at most 12".
INSTANTIATE_TEST_SUITE_P(Lengths, PinLengthTest,
                         ::testing::Values(LengthCase{"Range", 4, 8, {4, 8}, {3, 9}, "4 to 8"},
                                           LengthCase{"Exact", 6, 6, {6}, {5, 7}, "6"},
                                           LengthCase{
                                               "NoMinimum", 0, 12, {1, 12}, {13}, "at most 12"},
                                           // Nothing is refused, so nothing is said.
                                           LengthCase{"NoneTold", 0, 0, {1, 300}, {}, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PinPromptTest, RightPinAfterAWrongOneClearsTheWarning) {
    Json slot = Slot();
    slot["pin_tries"] = 3;
    // One of three tries is already used before the login, so the dialog has something to warn
    // about.
    slot["pin_tries_left"] = 2;
    Configure(Json::array({slot}));
    runner.ui.QueuePin(kPin);
    ASSERT_TRUE(runner.tokens.TokenLogin(SecretText()).success);
    EXPECT_EQ(LastPrompt().tries, PinPrompt::Tries::CountLow);
    // The token itself has cleared the flag, so the next dialog warns no more.
    auto getTokenInfo = reinterpret_cast<CK_C_GetTokenInfo>(mock.Symbol("C_GetTokenInfo"));
    CK_TOKEN_INFO info{};
    // Asks slot 1 of the mock directly, past the host, so the flag is the token's present one and
    // not a value read earlier.
    ASSERT_EQ(getTokenInfo(1, &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_USER_PIN_COUNT_LOW, 0u);
}

TEST_F(PinPromptTest, NamesTheTokenAndTheCertificate) {
    Json slot = Slot();
    slot["label"] = "Asha's ePass";
    slot["serial"] = "2F01A7";
    Configure(Json::array({slot}));
    // The listing comes before the lookup because the dialog takes the certificate's name from
    // what was listed.
    ListCertificates();
    runner.ui.QueuePin(kPin);
    ASSERT_TRUE(LookUpKey().success);
    EXPECT_EQ(LastPrompt().token, "Asha's ePass");
    EXPECT_EQ(LastPrompt().TokenLine(), "Token: Asha's ePass");
    EXPECT_EQ(LastPrompt().certificate, "Asha Verma");
    EXPECT_EQ(LastPrompt().CertificateLine(), "Certificate: Asha Verma");
    // This PIN is for the login as a whole; the flag is set only when a key wants a PIN for one
    // signature.
    EXPECT_FALSE(LastPrompt().thisSignatureOnly);
}

// A renewal shares its subject, and often its key and CKA_ID, with the certificate it renews:
// the dialog names the chosen one with its validity.
TEST_F(PinPromptTest, CertificateOfASharedSubjectIsNamedWithItsValidity) {
    // The validity is set around the present time, from an hour ago to 900 days ahead, so the
    // certificate is valid whenever the test runs.
    const std::time_t now = std::time(nullptr);
    const TestCerts::Cert renewal = TestCerts::Make({.commonName = "Asha Verma",
                                                     .email = "asha@example.in",
                                                     .notBeforeAt = now - 3600,
                                                     .notAfterAt = now + 900 * 86400,
                                                     .issuer = &ca});
    Json slot = Slot();
    // The s suffix keeps the NUL, which makes seven bytes. A plain literal would be read as a C
    // string and end after six, and the two certificates would no longer share the value.
    slot["objects"].push_back(CertObject(renewal, "signer\0"s));
    Configure(Json::array({slot}));
    // Position 1 is the renewal, as the validity expected below is its own.
    runner.ui.QueueDoubleClick(1);
    runner.ui.QueuePin(kPin);
    ASSERT_TRUE(runner.Host().GetGSTReturnSignature("text", "SHA256").success);
    std::string error;
    // The dates depend on the clock, so the expected text is built from the certificate's own DER
    // instead of being written out.
    const std::optional<X509Certificate> cert =
        X509Certificate::FromDer(renewal.der.data(), renewal.der.size(), error);
    ASSERT_TRUE(cert);
    EXPECT_EQ(LastPrompt().certificate,
              "Asha Verma, valid from " + cert->ValidFromRfc822() + " to " + cert->ValidToRfc822());
}

struct LabelCase {
    const char* name;
    std::string first;
    std::string second;
    std::string shown;
};

class TokenLabelTest : public PinPromptTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(TokenLabelTest, SerialOnlyWhenAnotherTokenHasTheSameLabel) {
    // The login goes to the first slot; the second is there only to have a label that is the same
    // or not.
    Json first = Slot(1), second = Slot(2);
    first["label"] = GetParam().first;
    first["serial"] = "A100";
    second["label"] = GetParam().second;
    second["serial"] = "B200";
    Configure(Json::array({first, second}));
    runner.ui.QueuePin(kPin);
    ASSERT_TRUE(runner.tokens.TokenLogin(SecretText()).success);
    EXPECT_EQ(LastPrompt().token, GetParam().shown);
}

// The serial tells two tokens of the same label apart, so "Work" beside "Home" goes without it.
// Two blank labels are equal too, yet the result stays empty and no serial is shown alone.
INSTANTIATE_TEST_SUITE_P(Labels, TokenLabelTest,
                         ::testing::Values(LabelCase{"Different", "Work", "Home", "Work"},
                                           LabelCase{"Same", "ePass2003", "ePass2003",
                                                     "ePass2003 (serial A100)"},
                                           LabelCase{"Blank", "", "", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PinPromptTest, TokenThatReportsNothingLogsTheLoginAsBefore) {
    AppLogLevel = DEBUG;
    // Opened ahead of the login so that its own log lines fall before the mark taken next.
    ASSERT_TRUE(runner.tokens.TokenOpenSession().success);
    // Only what the log gains after this point is compared.
    const size_t before = dir.Log().size();
    runner.ui.QueuePin(kPin);
    ASSERT_TRUE(runner.tokens.TokenLogin(SecretText()).success);
    EXPECT_EQ(LastPrompt().tries, PinPrompt::Tries::NotReported);
    EXPECT_FALSE(LastPrompt().pinPad);
    std::vector<std::string> lines;
    const std::string log = dir.Log().substr(before);
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        // Drops the first 25 characters of the line and keeps the message. The loop counts on each
        // line, the last one too, ending in a newline, and on none being shorter than that prefix.
        lines.push_back(log.substr(at + 25, end - at - 25));
        at = end + 1;
    }
    // The token's look at its objects before the PIN is asked for, then the login: reading the
    // token's flags and names adds no line.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "PKCS11 Operation [OK] TokenLogin - C_FindObjectsInit",
                         "PKCS11 Operation [OK] TokenLogin - C_FindObjects",
                         "PKCS11 Operation [OK] TokenLogin - C_FindObjectsFinal",
                         "PKCS11 Operation [OK] C_Login", "Exiting Method TokenLogin()"}));
}

// ---- who asked --------------------------------------------------------------------------------

TEST_F(PinPromptTest, OriginOfTheRequestReachesTheWindowAndThePinDialog) {
    runner.ui.QueueChoose("signer");
    runner.ui.QueuePin(kPin);
    // Meant for the second request. It only fetches a certificate, so it needs a choice but no
    // PIN.
    runner.ui.QueueChoose("signer");
    std::string input =
        FrameIo::Frame(
            R"({"action":"SignAuthToken","authToken":"t","origin":"https://portal.example.gov.in","nonce":"1"})") +
        FrameIo::Frame(R"({"action":"GetSelCertFromToken","origin":7,"nonce":"2"})");
    // Both frames go through one run of the host, so an origin left over from the first request
    // would show in the second.
    std::vector<std::string> answers = runner.Serve(input);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(Json::parse(answers[0])["status_cd"], 1) << answers[0];
    // Only the first request asks for a PIN, so one requester line is recorded.
    ASSERT_EQ(runner.ui.promptRequesters.size(), 1u);
    EXPECT_EQ(runner.ui.promptRequesters[0], "Requested by https://portal.example.gov.in");
    // A request that names no origin as text shows none; the answers keep their members.
    EXPECT_EQ(runner.ui.requester, "");
    Json second = Json::parse(answers[1]);
    EXPECT_EQ(second["status_cd"], 1);
    EXPECT_EQ(second.size(), 3u);
}

// ---- a reader with its own keypad ------------------------------------------------------------

struct PinPadCase {
    const char* name;
    // What C_Login returns once the keypad's delay is over.
    CK_RV rv;
    bool success;
    std::string text;
};

class PinPadTest : public PinPromptTest, public ::testing::WithParamInterface<PinPadCase> {};

TEST_P(PinPadTest, LoginRunsOnTheReaderWhileTheDesktopKeepsDrawing) {
    Json slot = Slot();
    slot["pin_pad"] = {{"delay_ms", 300}, {"rv", GetParam().rv}};
    Configure(Json::array({slot}));
    // The login has to block the worker and not this thread, which meanwhile runs the event loop
    // that draws the window.
    OpResult login = LoginOnTheWorker();
    EXPECT_EQ(login.success, GetParam().success);
    EXPECT_EQ(login.text, GetParam().text);
    // pinPrompts counts the dialogs alone, while prompts also records the wait for the keypad.
    EXPECT_EQ(runner.ui.pinPrompts, 0) << "no PIN field for a reader with a keypad";
    ASSERT_EQ(runner.ui.prompts.size(), 1u);
    EXPECT_TRUE(runner.ui.prompts[0].pinPad);
    // The hide must follow in the failing cases too, or the window would stay after the reader has
    // answered.
    EXPECT_EQ(runner.ui.events, (std::vector<std::string>{"pinpad:show", "pinpad:hide"}));
    EXPECT_FALSE(runner.ui.pinPadShown);
    // 300 ms of keypad while the desktop waits in turns: it was let in again and again.
    EXPECT_GE(runner.ui.pinPadYields, 3);
    Json call = CallsOf("C_Login").at(0);
    // A null PIN of length 0 is how PKCS #11 asks a reader to take the PIN on its own keypad.
    EXPECT_TRUE(call["pinNull"].get<bool>());
    EXPECT_EQ(call["pinLen"], 0);
    EXPECT_EQ(runner.tokens.State(), GetParam().success ? TOKEN_LOGEDIN : TOKEN_SESSION_OPEN);
}

// The reader's return value goes into the text as it is, for example CKR_FUNCTION_CANCELED as
// 0x50. Unlike the dialog, a wrong PIN on the keypad is not asked for again: each case expects one
// prompt and one pair of show and hide.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PinPadTest,
    ::testing::Values(PinPadCase{"Right", CKR_OK, true, "SUCCESS"},
                      PinPadCase{"Wrong", CKR_PIN_INCORRECT, false,
                                 "[CKR_ERROR in C_Login] ErrCode = 0x000000A0."},
                      PinPadCase{"TimedOut", CKR_FUNCTION_CANCELED, false,
                                 "[CKR_ERROR in C_Login] ErrCode = 0x00000050."},
                      PinPadCase{"Locked", CKR_PIN_LOCKED, false,
                                 "[CKR_ERROR in C_Login] ErrCode = 0x000000A4."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PinPromptTest, BrowserGoneWhileTheReaderWaitsEndsTheHost) {
    Json slot = Slot();
    // A minute is far longer than the test needs, so the login cannot end before the browser has
    // gone.
    slot["pin_pad"] = {{"delay_ms", 60000}};
    Configure(Json::array({slot}));
    runner.ui.browserLeavesAtKeypad = true;
    // The child process must have a worker thread of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process, which in this style starts the test again from the
    // top and so configures its own slot. Both the exit status and the message on stderr have to
    // match.
    EXPECT_EXIT(LoginOnTheWorker(), ::testing::ExitedWithCode(ScriptedUi::kEndedStatus),
                "Browser Closed the Connection while the Token was Busy, Exiting Penvault "
                "Extension Host.");
}

TEST_F(PinPromptTest, LockedReaderShowsTheLockedDialogInsteadOfWaitingOnTheKeypad) {
    Json slot = Slot();
    slot["pin_pad"] = {{"delay_ms", 0}};
    slot["pin_tries"] = 3;
    slot["pin_tries_left"] = 0;
    Configure(Json::array({slot}));
    OpResult login = runner.tokens.TokenLogin(SecretText());
    EXPECT_EQ(login.text, "[CKR_ERROR in C_Login] ErrCode = 0x000000A4.");
    // The notice of the lock counts as a PIN dialog, although this reader would otherwise take the
    // PIN itself.
    EXPECT_EQ(runner.ui.pinPrompts, 1);
    EXPECT_TRUE(LastPrompt().Locked());
    EXPECT_TRUE(CallsOf("C_Login").empty());
}

// ---- keys that want the PIN for each signature ---------------------------------------------

class PerSignaturePinTest : public PinPromptTest {
  protected:
    void SetUp() override {
        // The base sets up the fixture that Configure relies on, so it has to run first.
        PinPromptTest::SetUp();
        Json slot = Slot();
        // Entry 1 of the standard slot's objects is the signer's private key; with this setting it
        // wants a login of its own for each signature.
        slot["objects"][1]["always_authenticate"] = true;
        configure(slot);
    }
    // Replaces the whole slot. A test that calls it again starts from Slot() and has to set
    // always_authenticate anew.
    void configure(const Json& slot) { Configure(Json::array({slot})); }
    // Queues only the choice of certificate; the caller queues the PINs first. The nonce is pasted
    // into the JSON unescaped, so it must hold no quotes or backslashes.
    std::string Sign(const std::string& nonce) {
        runner.ui.QueueChoose("signer");
        return runner.Request(R"({"action":"SignAuthToken","authToken":"pay 100","nonce":")" +
                              nonce + R"("})");
    }
    std::vector<CK_USER_TYPE> LoginTypes() {
        std::vector<CK_USER_TYPE> types;
        for (const Json& call : CallsOf("C_Login")) types.push_back(call["userType"]);
        return types;
    }
    // The logins and the calls of each signature, in order.
    std::vector<std::string> SigningCalls() {
        // Starts from the mock's first call, so a test that signs twice has to cut off what the
        // first signature left.
        std::vector<std::string> order;
        for (const Json& call : mock.Calls()) {
            const std::string fn = call["fn"];
            if (fn == "C_SignInit" || fn == "C_Sign" || fn == "C_Login") order.push_back(fn);
        }
        return order;
    }
};

TEST_F(PerSignaturePinTest, FirstSignatureTakesThePinOfTheLoginAndEachLaterOneAsksOnce) {
    runner.ui.QueuePin(kPin);
    Json first = Json::parse(Sign("1"));
    ASSERT_EQ(first["status_cd"], 1) << first;
    EXPECT_TRUE(VerifiesWith(signer.key.get(), CKM_SHA256_RSA_PKCS, BytesOf("pay 100"),
                             *Codec::Base64Decode(first["result"].get<std::string>())));
    ASSERT_EQ(runner.ui.prompts.size(), 1u) << "one dialog for the login and its signature";
    EXPECT_FALSE(runner.ui.prompts[0].thisSignatureOnly);

    // Each further signature uses one queued PIN. If the first PIN were kept for longer, these
    // dialogs would not appear.
    for (const char* nonce : {"2", "3"}) {
        runner.ui.QueuePin(kPin);
        Json later = Json::parse(Sign(nonce));
        EXPECT_EQ(later["status_cd"], 1) << later;
        EXPECT_TRUE(VerifiesWith(signer.key.get(), CKM_SHA256_RSA_PKCS, BytesOf("pay 100"),
                                 *Codec::Base64Decode(later["result"].get<std::string>())));
    }
    ASSERT_EQ(runner.ui.prompts.size(), 3u);
    for (size_t i : {1u, 2u}) {
        EXPECT_TRUE(runner.ui.prompts[i].thisSignatureOnly);
        EXPECT_EQ(runner.ui.prompts[i].certificate, "Asha Verma");
    }
    // One user login opens the token for all three signatures, and each of them adds a
    // context-specific one. That makes four logins from three dialogs, as the first PIN serves
    // twice.
    EXPECT_EQ(LoginTypes(),
              (std::vector<CK_USER_TYPE>{CKU_USER, CKU_CONTEXT_SPECIFIC, CKU_CONTEXT_SPECIFIC,
                                         CKU_CONTEXT_SPECIFIC}));
    for (const Json& call : CallsOf("C_Login"))
        EXPECT_EQ(call["pinHex"], Codec::HexEncode(BytesOf(kPin))) << call;
    // One context login between each start of an operation and its signature.
    EXPECT_EQ(SigningCalls(),
              (std::vector<std::string>{"C_Login", "C_SignInit", "C_Login", "C_Sign", "C_SignInit",
                                        "C_Login", "C_Sign", "C_SignInit", "C_Login", "C_Sign"}));
}

TEST_F(PerSignaturePinTest, CancelOrAWrongPinFailsThatSignatureOnly) {
    runner.ui.QueuePin(kPin);
    ASSERT_EQ(Json::parse(Sign("1"))["status_cd"], 1);
    // No PIN is queued, so the dialog for this signature is cancelled.
    Json cancelled = Json::parse(Sign("2"));
    EXPECT_EQ(cancelled["result"],
              "PVHost Error: Error  in TokenSignData(): Token User PIN required for Token Login, "
              "but given empty.");
    // One wrong PIN and nothing after it: the second dialog is cancelled, and the answer is still
    // that of the wrong PIN.
    runner.ui.QueuePin("0000");
    Json wrong = Json::parse(Sign("3"));
    EXPECT_EQ(wrong["result"],
              "PVHost Error: Error  in TokenSignData(): [CKR_ERROR in C_Login] ErrCode = "
              "0x000000A0.");
    EXPECT_EQ(runner.ui.prompts.back().retry, PinPrompt::Retry::WrongPin);
    EXPECT_TRUE(runner.ui.prompts.back().thisSignatureOnly);
    // No operation was left behind: the next signature starts and succeeds.
    runner.ui.QueuePin(kPin);
    Json signed_ = Json::parse(Sign("4"));
    EXPECT_EQ(signed_["status_cd"], 1) << signed_;
    // A failed PIN for a signature must not end the user login, or the signature above would have
    // needed two logins.
    EXPECT_EQ(runner.tokens.State(), TOKEN_LOGEDIN);
    // One dialog for the first signature, one cancelled, two for the wrong PIN and its cancel, and
    // one for the last.
    EXPECT_EQ(runner.ui.prompts.size(), 5u);
}

// A wrong PIN for the signature is asked for again in place; each PIN tried has an operation of
// its own.
TEST_F(PerSignaturePinTest, WrongPinForTheSignatureIsAskedForAgain) {
    Json slot = Slot();
    slot["objects"][1]["always_authenticate"] = true;
    slot["pin_tries"] = 3;
    configure(slot);
    runner.ui.QueuePin(kPin);
    ASSERT_EQ(Json::parse(Sign("1"))["status_cd"], 1);
    // Marks where the calls of the first signature end, as the record keeps growing.
    const size_t before = SigningCalls().size();
    runner.ui.QueuePin("0000");
    runner.ui.QueuePin(kPin);
    Json answer = Json::parse(Sign("2"));
    ASSERT_EQ(answer["status_cd"], 1) << answer;
    EXPECT_TRUE(VerifiesWith(signer.key.get(), CKM_SHA256_RSA_PKCS, BytesOf("pay 100"),
                             *Codec::Base64Decode(answer["result"].get<std::string>())));
    ASSERT_EQ(runner.ui.prompts.size(), 3u);
    EXPECT_EQ(runner.ui.prompts[2].retry, PinPrompt::Retry::WrongPin);
    EXPECT_EQ(runner.ui.prompts[2].tries, PinPrompt::Tries::CountLow);
    EXPECT_TRUE(runner.ui.prompts[2].thisSignatureOnly);
    std::vector<std::string> calls = SigningCalls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    // The first C_Sign belongs to the wrong PIN. In PKCS #11 a failed C_Sign ends the active
    // operation, and without that the second C_SignInit would find one still running.
    EXPECT_EQ(calls, (std::vector<std::string>{"C_SignInit", "C_Login", "C_Sign", "C_SignInit",
                                               "C_Login", "C_Sign"}));
}

TEST_F(PerSignaturePinTest, LockedDuringTheSignatureAnswersAsLocked) {
    Json slot = Slot();
    slot["objects"][1]["always_authenticate"] = true;
    // Two tries, so the two wrong PINs below use them up and the dialog after them shows the lock.
    slot["pin_tries"] = 2;
    configure(slot);
    runner.ui.QueuePin(kPin);
    ASSERT_EQ(Json::parse(Sign("1"))["status_cd"], 1);
    runner.ui.QueuePin("0000");
    runner.ui.QueuePin("1111");
    Json locked = Json::parse(Sign("2"));
    EXPECT_EQ(locked["result"],
              "PVHost Error: Error  in TokenSignData(): [CKR_ERROR in C_Login] ErrCode = "
              "0x000000A4.");
    EXPECT_TRUE(runner.ui.prompts.back().Locked());
}

// The PIN typed for the login serves the signature of its own request only, also when that
// request signs nothing.
TEST_F(PerSignaturePinTest, PinKeptForTheSignatureGoesWithItsRequest) {
    runner.ui.QueueChoose("signer");
    runner.ui.QueuePin(kPin);
    const std::string digest = Codec::Base64Encode(TestCerts::Digest(BytesOf("x"), "SHA256"));
    // The hash name is refused only after the key lookup has logged in. The request thus ends with
    // a PIN typed but no signature made.
    Json failed = Json::parse(runner.Request(
        R"({"action":"ITReturnSign","hashAlgorithm":"MD5","hash":")" + digest + R"("})"));
    EXPECT_EQ(failed["result"],
              "PVHost Error: Error  in GetITReturnSignature(): Unsupported hash algorithm");
    ASSERT_EQ(runner.ui.prompts.size(), 1u);
    ASSERT_EQ(runner.tokens.State(), TOKEN_LOGEDIN);
    // Takes the key's handle from the last attribute read of the failed request, so that the
    // signature below can go straight to the token manager.
    const CK_OBJECT_HANDLE key = CallsOf("C_GetAttributeValue").back()["object"];
    OpResult signature = runner.Host().Access().Call([key](TokenManager& tokens) {
        return tokens.TokenSignData(key, BytesOf("pay 100"), "SHA256");
    });
    // No PIN is queued, so a fresh dialog ends as cancelled. Had the earlier PIN been kept, the
    // signature would have succeeded without one.
    EXPECT_EQ(runner.ui.prompts.size(), 2u) << "the PIN was asked for again";
    EXPECT_EQ(signature.text,
              "Error  in TokenSignData(): Token User PIN required for Token Login, but given "
              "empty.");
}

TEST_F(PerSignaturePinTest, ReaderWithAKeypadTakesThePinForTheSignature) {
    Json slot = Slot();
    slot["objects"][1]["always_authenticate"] = true;
    slot["pin_pad"] = {{"delay_ms", 100}};
    configure(slot);
    Json answer = Json::parse(Sign("1"));
    EXPECT_EQ(answer["status_cd"], 1) << answer;
    EXPECT_EQ(runner.ui.pinPrompts, 0);
    // The host has no typed PIN to use a second time, so the reader is asked twice, where the
    // dialog needs one prompt for the login and its first signature.
    EXPECT_EQ(LoginTypes(), (std::vector<CK_USER_TYPE>{CKU_USER, CKU_CONTEXT_SPECIFIC}));
    for (const Json& call : CallsOf("C_Login")) EXPECT_TRUE(call["pinNull"].get<bool>());
    ASSERT_EQ(runner.ui.prompts.size(), 2u);
    EXPECT_TRUE(runner.ui.prompts[1].thisSignatureOnly);
}

}  // namespace
