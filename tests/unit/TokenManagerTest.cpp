/*
 * Drives the token manager through opening a session, logging in, finding a private key and
 * signing, against a mock PKCS#11 module that can be told to fail a chosen call. A test sets up
 * slots and faults first, queues the PINs the user will type, then calls `runner.tokens`. It
 * judges the outcome by the returned result, the state left behind, the calls the module recorded
 * and the text in the log. Many failure tests then repeat the operation, because a fault must not
 * leave the module, session or search unusable. Tests that read trace lines raise `AppLogLevel`
 * before the call they trace.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "app/PVLog.h"
#include "platform/Codec.h"
#include "support/TokenFixture.h"

using namespace std::string_literals;

namespace {

// Gives the lower-case form in which the mock records bytes, so that expected and recorded hex
// compare as plain strings. Pointer and size are passed together, which keeps zero bytes inside
// the data.
std::string LowerHex(const std::string& bytes) {
    std::string hex =
        Codec::HexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // `::tolower` is undefined for negative char values; hex digits are plain ASCII, so none can
    // occur here.
    std::transform(hex.begin(), hex.end(), hex.begin(), ::tolower);
    return hex;
}

// Keeps the order of the calls, so `back()` on the result names the last function that reached the
// module.
std::vector<std::string> Functions(const Json& calls) {
    std::vector<std::string> names;
    for (const Json& call : calls) names.push_back(call["fn"]);
    return names;
}

class TokenManagerTest : public TokenFixture {};

TEST_F(TokenManagerTest, SuccessfulOpenLogsItsStepsInOrder) {
    AppLogLevel = DEBUG;
    OpResult open = runner.tokens.TokenOpenSession();
    ASSERT_TRUE(open.success);
    EXPECT_EQ(open.text, "SUCCESS");
    EXPECT_EQ(runner.tokens.State(), TOKEN_SESSION_OPEN);
    std::string log = dir.Log();
    // The search resumes one character past the previous match. That makes the order count, and it
    // forces the two C_GetSlotList entries to match two separate log lines.
    size_t at = 0;
    for (const char* line :
         {"Entering TokenOpenSession()", "PKCS11 Operation [OK] C_Initialize",
          "Trying to Get Token Slot List", "PKCS11 Operation [OK] C_GetSlotList",
          "Found slots with the token attached.", "Get the slots list.",
          "PKCS11 Operation [OK] C_GetSlotList", "PKCS11 Operation [OK] C_OpenSession",
          "Exiting Method TokenOpenSession()"}) {
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " missing or out of order in\n" << log;
        at = found + 1;
    }
    Json open_call = CallsOf("C_OpenSession").at(0);
    EXPECT_EQ(open_call["flags"], CKF_SERIAL_SESSION | CKF_RW_SESSION);
    // Null arguments tell a PKCS#11 module that the application will not call it from several
    // threads at once.
    EXPECT_TRUE(CallsOf("C_Initialize").at(0)["argsNull"].get<bool>());
}

TEST_F(TokenManagerTest, NoTokenFinalisesAndTheNextOpenStartsAgain) {
    mock.SetTokenPresent(1, false);
    OpResult open = runner.tokens.TokenOpenSession();
    EXPECT_FALSE(open.success);
    EXPECT_EQ(open.text, "No slot with token attached.");
    EXPECT_EQ(runner.tokens.State(), TOKEN_NOT_FOUND);
    // The second C_Initialize expected below depends on this C_Finalize: a module still
    // initialised would refuse to start again.
    EXPECT_EQ(CallsOf("C_Finalize").size(), 1u);

    mock.SetTokenPresent(1, true);
    EXPECT_TRUE(runner.tokens.TokenOpenSession().success);
    EXPECT_EQ(CallsOf("C_Initialize").size(), 2u);
}

TEST_F(TokenManagerTest, FirstSlotWithATokenWins) {
    // The ids 5 and 9 differ from the positions 0 and 1, so passing a list index where a slot id
    // belongs would fail the check.
    Configure(Json::array({StandardSlot(5), StandardSlot(9)}));
    ASSERT_TRUE(runner.tokens.TokenOpenSession().success);
    EXPECT_EQ(CallsOf("C_OpenSession").at(0)["slot"], 5);
}

// One failing call during an open, with the error text and state it must lead to.
struct OpenFault {
    const char* fn;
    CK_RV rv;
    // How many calls of `fn` succeed before the fault strikes: 0 hits the first call, 1 the
    // second.
    unsigned long after;
    const char* text;
    TokenStates state;
};

class TokenOpenFaultTest : public TokenManagerTest,
                           public ::testing::WithParamInterface<OpenFault> {};

TEST_P(TokenOpenFaultTest, FailsWithTheCallsErrorAndRecovers) {
    const OpenFault& fault = GetParam();
    // With `times` at 1 the fault is used up by the first open, which leaves the second open at
    // the end of the test free to succeed.
    Configure(
        Json::array({StandardSlot()}),
        Json::array({{{"fn", fault.fn}, {"rv", fault.rv}, {"after", fault.after}, {"times", 1}}}));
    OpResult open = runner.tokens.TokenOpenSession();
    EXPECT_FALSE(open.success);
    EXPECT_EQ(open.text, fault.text);
    EXPECT_EQ(runner.tokens.State(), fault.state);
    // The log level is not raised here, so the error line has to appear without DEBUG being asked
    // for. Its two spaces after "Error" are part of the expected text.
    EXPECT_NE(dir.Log().find("Error  in TokenOpenSession(): "s + fault.text), std::string::npos);
    // Past C_Initialize the module is finalised, so the next open succeeds instead of failing
    // with CKR_CRYPTOKI_ALREADY_INITIALIZED.
    EXPECT_TRUE(runner.tokens.TokenOpenSession().success);
}

// The expected state shows how far the open got. C_GetSlotList is called twice: a fault in the
// first call leaves TOKEN_NOT_FOUND, while one in the second, or in C_OpenSession, comes after a
// token was seen and leaves TOKEN_PLUGGED.
INSTANTIATE_TEST_SUITE_P(
    Calls, TokenOpenFaultTest,
    ::testing::Values(
        OpenFault{"C_Initialize", CKR_CRYPTOKI_ALREADY_INITIALIZED, 0,
                  "[CKR_ERROR in C_Initialize] ErrCode = 0x00000191.", TOKEN_NOT_FOUND},
        OpenFault{"C_GetSlotList", CKR_GENERAL_ERROR, 0,
                  "[CKR_ERROR in C_GetSlotList] ErrCode = 0x00000005.", TOKEN_NOT_FOUND},
        OpenFault{"C_GetSlotList", CKR_BUFFER_TOO_SMALL, 1,
                  "[CKR_ERROR in C_GetSlotList] ErrCode = 0x00000150.", TOKEN_PLUGGED},
        OpenFault{"C_OpenSession", CKR_TOKEN_WRITE_PROTECTED, 0,
                  "[CKR_ERROR in C_OpenSession] ErrCode = 0x000000E2.", TOKEN_PLUGGED}),
    [](const auto& info) {
        // Test names must be unique within the suite, and C_GetSlotList occurs twice. Dropping
        // "C_" and adding the index gives GetSlotList1 and GetSlotList2.
        return std::string(info.param.fn).substr(2) + std::to_string(info.index);
    });

TEST_F(TokenManagerTest, CancelAfterAWrongPinKeepsTheSessionAndAsksAgainNextTime) {
    ASSERT_TRUE(runner.tokens.TokenOpenSession().success);
    // Only one PIN is queued, so the second prompt finds nothing to answer it and counts as a
    // cancel. The result still reports the C_Login error of the first try, not the empty PIN.
    runner.ui.QueuePin("0000");
    KeyLookup key = runner.tokens.GetTokenPvtKey("signer");
    EXPECT_FALSE(key.found);
    EXPECT_EQ(key.text, "Error in GetTokenPvtKey(): [CKR_ERROR in C_Login] ErrCode = 0x000000A0.");
    EXPECT_EQ(runner.ui.pinPrompts, 2) << "the wrong PIN was asked for again, and cancelled";
    EXPECT_EQ(runner.tokens.State(), TOKEN_SESSION_OPEN);

    runner.ui.QueuePin(kPin);
    EXPECT_TRUE(runner.tokens.GetTokenPvtKey("signer").found);
    // The counter runs over the whole test: two prompts from the first lookup and one from this
    // one.
    EXPECT_EQ(runner.ui.pinPrompts, 3);
    EXPECT_EQ(runner.tokens.State(), TOKEN_LOGEDIN);
    EXPECT_TRUE(runner.tokens.GetTokenPvtKey("signer").found);
    EXPECT_EQ(runner.ui.pinPrompts, 3) << "a logged-in token must not ask again";
}

TEST_F(TokenManagerTest, EmptyPinNeverReachesTheToken) {
    // No session was opened beforehand and no PIN is queued: the lookup opens the session itself,
    // then stops at the empty PIN. That is why the state ends at TOKEN_SESSION_OPEN.
    KeyLookup key = runner.tokens.GetTokenPvtKey("signer");
    EXPECT_FALSE(key.found);
    EXPECT_EQ(
        key.text,
        "Error in GetTokenPvtKey(): Token User PIN required for Token Login, but given empty.");
    EXPECT_TRUE(CallsOf("C_Login").empty());
    EXPECT_EQ(runner.tokens.State(), TOKEN_SESSION_OPEN);
}

// The slot is looked for before the user is asked, so a missing token costs no prompt.
TEST_F(TokenManagerTest, KeyLookupWithoutATokenDoesNotAskForThePin) {
    mock.SetTokenPresent(1, false);
    KeyLookup key = runner.tokens.GetTokenPvtKey("signer");
    EXPECT_EQ(key.text, "Error in GetTokenPvtKey(): No slot with token attached.");
    EXPECT_EQ(runner.ui.pinPrompts, 0);
}

TEST_F(TokenManagerTest, PinReachesTheTokenAsBytesAndNeverTheLog) {
    // The literal is split because a hex escape swallows every hex digit that follows, and the "c"
    // of "cret" is one.
    const std::string pin =
        "S\xC3\xA9"
        "cret-7788";  // UTF-8, 12 bytes for 11 characters
    Json slot = StandardSlot();
    slot["pin"] = pin;
    Configure(Json::array({slot}));
    AppLogLevel = DEBUG;
    runner.ui.QueuePin(pin);
    ASSERT_TRUE(runner.tokens.GetTokenPvtKey("signer").found);
    Json login = CallsOf("C_Login").at(0);
    EXPECT_EQ(login["pinLen"], 12);
    EXPECT_EQ(login["pinHex"], LowerHex(pin));
    EXPECT_EQ(login["userType"], CKU_USER);
    std::string log = dir.Log();
    // Proves that the login was traced at all; without it the three absence checks below could
    // pass on an empty log.
    EXPECT_NE(log.find("PKCS11 Operation [OK] C_Login"), std::string::npos);
    // Looks for the ASCII tail alone, which would show up even if the accented character were
    // written in another encoding. The next two checks cover the hex form as the codec writes it
    // and in lower case.
    EXPECT_EQ(log.find("cret-7788"), std::string::npos);
    EXPECT_EQ(log.find(Codec::HexEncode(BytesOf(pin))), std::string::npos);
    EXPECT_EQ(log.find(LowerHex(pin)), std::string::npos);
}

TEST_F(TokenManagerTest, KeySearchMatchesTheIdentifierWithItsZeroByte) {
    OpenAndLogIn();
    KeyLookup key = runner.tokens.GetTokenPvtKey("signer");
    ASSERT_TRUE(key.found);
    // `back()` is needed because the login runs a search of its own before this one.
    Json search = CallsOf("C_FindObjectsInit").back()["template"];
    ASSERT_EQ(search.size(), 4u);
    EXPECT_EQ(search[0]["type"], CKA_CLASS);
    // The private key class, 3, as an eight-byte little-endian CK_ULONG: the low byte comes first.
    EXPECT_EQ(search[0]["hex"], "0300000000000000");
    EXPECT_EQ(search[1]["type"], CKA_KEY_TYPE);
    EXPECT_EQ(search[1]["len"], 8);
    EXPECT_EQ(search[2]["type"], CKA_TOKEN);
    EXPECT_EQ(search[2]["hex"], "01");
    EXPECT_EQ(search[3]["type"], CKA_ID);
    EXPECT_EQ(search[3]["len"], 7);
    // "signer" is 73 69 67 6e 65 72; the closing 00 makes the length 7. A search without that byte
    // would not match an identifier stored with it.
    EXPECT_EQ(search[3]["hex"], "7369676e657200");
    EXPECT_EQ(CallsOf("C_FindObjects").back()["maxCount"], 1);
    // An unfinished search stays active on the session, and the next C_FindObjectsInit would be
    // refused, so the final call has to follow a hit and a miss alike.
    EXPECT_EQ(Functions(mock.Calls()).back(), "C_FindObjectsFinal");

    KeyLookup missing = runner.tokens.GetTokenPvtKey("nobody");
    EXPECT_FALSE(missing.found);
    EXPECT_EQ(missing.text, "Private Key NOT Found");
    EXPECT_EQ(Functions(mock.Calls()).back(), "C_FindObjectsFinal");
    EXPECT_TRUE(runner.tokens.GetTokenPvtKey("signer").found) << "a failed search must not linger";
}

// `fn` is the call to break; `label` is how the error text names it. The label carries the method
// too, which tells this search apart from the one made at login.
struct KeyFault {
    const char* fn;
    const char* label;
};

class KeyLookupFaultTest : public TokenManagerTest,
                           public ::testing::WithParamInterface<KeyFault> {};

// No `times` is given, so the fault persists after the first call. The C_FindObjectsFinal case
// matters most: the key has been found by then, yet the lookup must still report failure and keep
// the login.
TEST_P(KeyLookupFaultTest, FindCallFailureNamesTheCall) {
    // After the login's own search, which sees that the token answers before the PIN is asked.
    Configure(Json::array({StandardSlot()}),
              Json::array({{{"fn", GetParam().fn}, {"rv", CKR_FUNCTION_FAILED}, {"after", 1}}}));
    OpenAndLogIn();
    KeyLookup key = runner.tokens.GetTokenPvtKey("signer");
    EXPECT_FALSE(key.found);
    EXPECT_EQ(key.text, "Error in GetTokenPvtKey(): [CKR_ERROR in "s + GetParam().label +
                            "] ErrCode = 0x00000006.");
    EXPECT_EQ(runner.tokens.State(), TOKEN_LOGEDIN);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, KeyLookupFaultTest,
    ::testing::Values(KeyFault{"C_FindObjectsInit", "GetTokenPvtKey - C_FindObjectsInit"},
                      KeyFault{"C_FindObjects", "GetTokenPvtKey - C_FindObjects"},
                      KeyFault{"C_FindObjectsFinal", "GetTokenPvtKey - C_FindObjectsFinal"}),
    [](const auto& info) { return std::string(info.param.fn).substr(2); });

// The login's search passes, the first lookup takes the single fault, and the second lookup works
// only if the failed search was ended.
TEST_F(TokenManagerTest, FailedSearchDoesNotBlockTheNextLookup) {
    Configure(
        Json::array({StandardSlot()}),
        Json::array(
            {{{"fn", "C_FindObjects"}, {"rv", CKR_DEVICE_ERROR}, {"after", 1}, {"times", 1}}}));
    OpenAndLogIn();
    EXPECT_FALSE(runner.tokens.GetTokenPvtKey("signer").found);
    EXPECT_TRUE(runner.tokens.GetTokenPvtKey("signer").found);
}

// `name` is what the caller asks for, `mechanism` what the token must be given, and `digest` what
// the reference signature is made with. The last two show the fallback when the name is not
// recognised.
struct MechanismCase {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    const char* digest;
};

class SignDataMechanismTest : public TokenManagerTest,
                              public ::testing::WithParamInterface<MechanismCase> {};

TEST_P(SignDataMechanismTest, PicksTheMechanismAndSignsEveryByte) {
    OpenAndLogIn();
    KeyLookup key = runner.tokens.GetTokenPvtKey("signer");
    ASSERT_TRUE(key.found);
    // Zero bytes in the middle and at the end: code that treated the data as a C string would sign
    // one byte instead of five.
    const Bytes data = {'a', 0, 'b', 0, 0};
    OpResult signature = runner.tokens.TokenSignData(key.hKey, data, GetParam().name);
    ASSERT_TRUE(signature.success) << signature.text;
    Json sign = CallsOf("C_Sign").back();
    EXPECT_EQ(CallsOf("C_SignInit").back()["mechanism"], GetParam().mechanism);
    EXPECT_EQ(sign["dataLen"], 5);
    // This is the room offered to the token, not the size of the signature, which is 256 bytes for
    // the 2048-bit key.
    EXPECT_EQ(sign["sigLen"], 1024);
    // PKCS#1 v1.5 signatures are deterministic, so the token's result can be compared byte for
    // byte with one computed from the same key.
    EXPECT_EQ(Codec::Base64Decode(signature.text),
              TestCerts::Sign(signer, data, GetParam().digest));
}

// Names match by exact case, so "sha384" is unknown just as "MD5" is, and both end up with SHA256.
INSTANTIATE_TEST_SUITE_P(Names, SignDataMechanismTest,
                         ::testing::Values(MechanismCase{"SHA1", CKM_SHA1_RSA_PKCS, "SHA1"},
                                           MechanismCase{"SHA256", CKM_SHA256_RSA_PKCS, "SHA256"},
                                           MechanismCase{"SHA384", CKM_SHA384_RSA_PKCS, "SHA384"},
                                           MechanismCase{"SHA512", CKM_SHA512_RSA_PKCS, "SHA512"},
                                           MechanismCase{"sha384", CKM_SHA256_RSA_PKCS, "SHA256"},
                                           MechanismCase{"MD5", CKM_SHA256_RSA_PKCS, "SHA256"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenManagerTest, SignatureLengthIsLoggedAndTheKeyNeverLeaves) {
    OpenAndLogIn();
    AppLogLevel = DEBUG;
    KeyLookup key = runner.tokens.GetTokenPvtKey("signer");
    OpResult signature = runner.tokens.TokenSignData(key.hKey, BytesOf("x"), "SHA256");
    ASSERT_TRUE(signature.success);
    EXPECT_EQ(Codec::Base64Decode(signature.text)->size(), 256u);
    EXPECT_NE(dir.Log().find("Signature Len:256"), std::string::npos);
    EXPECT_NE(dir.Log().find("TokenSignData() RSA Signature: " + signature.text),
              std::string::npos);
    // Goes through each attribute the host asked the module for; a request for the private
    // exponent would mean key material was being read out.
    for (const Json& call : CallsOf("C_GetAttributeValue"))
        for (const Json& attribute : call["template"])
            EXPECT_NE(attribute["type"], CKA_PRIVATE_EXPONENT);
}

// CKM_RSA_PKCS pads the input without hashing it, so the caller's DigestInfo must arrive intact.
// The zero at index 3 would expose any cut at a null byte.
TEST_F(TokenManagerTest, RawSignatureCoversTheDigestInfoUnchanged) {
    OpenAndLogIn();
    KeyLookup key = runner.tokens.GetTokenPvtKey("signer");
    Bytes digestInfo(49, 0x5A);
    digestInfo[3] = 0;
    AppLogLevel = DEBUG;
    Bytes signature = runner.tokens.TokenSignHash(key.hKey, digestInfo);
    EXPECT_EQ(signature.size(), 256u);
    EXPECT_EQ(CallsOf("C_SignInit").back()["mechanism"], CKM_RSA_PKCS);
    EXPECT_EQ(CallsOf("C_Sign").back()["dataHex"],
              LowerHex(std::string(digestInfo.begin(), digestInfo.end())));
    EXPECT_NE(dir.Log().find("END TokenSign()"), std::string::npos);
}

// PKCS#11 leaves a signing operation active after CKR_BUFFER_TOO_SMALL. The host has to end it, or
// the next C_SignInit on the session is refused. The fault strikes once, so the ending itself can
// succeed.
TEST_F(TokenManagerTest, SignatureTooLargeForTheBufferFailsWithoutBlockingTheSession) {
    Configure(Json::array({StandardSlot()}),
              Json::array({{{"fn", "C_Sign"}, {"rv", CKR_BUFFER_TOO_SMALL}, {"times", 1}}}));
    OpenAndLogIn();
    KeyLookup key = runner.tokens.GetTokenPvtKey("signer");
    OpResult data = runner.tokens.TokenSignData(key.hKey, BytesOf("x"), "SHA256");
    EXPECT_FALSE(data.success);
    EXPECT_EQ(data.text, "Error  in TokenSignData(): [CKR_ERROR in C_Sign] ErrCode = 0x00000150.");
    EXPECT_TRUE(runner.tokens.TokenSignData(key.hKey, BytesOf("x"), "SHA256").success)
        << "the failed operation must not stay active on the session";
}

// A module that cannot end the failed operation either (the faulted calls leave it active) must
// not block the session for good: the session is closed, and the next signature opens a new one.
TEST_F(TokenManagerTest, OperationThatCannotBeEndedClosesTheSession) {
    // Two faults are needed: the first fails the signature, the second the attempt to end the
    // operation.
    Configure(Json::array({StandardSlot()}),
              Json::array({{{"fn", "C_Sign"}, {"rv", CKR_DEVICE_ERROR}, {"times", 2}}}));
    OpenAndLogIn();
    KeyLookup key = runner.tokens.GetTokenPvtKey("signer");
    EXPECT_FALSE(runner.tokens.TokenSignData(key.hKey, BytesOf("x"), "SHA256").success);
    EXPECT_EQ(runner.tokens.State(), TOKEN_NOT_FOUND);
    EXPECT_EQ(CallsOf("C_Finalize").size(), 1u);
    runner.ui.QueuePin(kPin);
    // The old handle went with the finalised module, so the key is looked up again; the login is
    // gone as well, hence the freshly queued PIN.
    KeyLookup again = runner.tokens.GetTokenPvtKey("signer");
    ASSERT_TRUE(again.found) << again.text;
    EXPECT_TRUE(runner.tokens.TokenSignData(again.hKey, BytesOf("x"), "SHA256").success);
}

TEST_F(TokenManagerTest, RawSigningFailureGivesNoSignatureAndEndsTheTrace) {
    Configure(Json::array({StandardSlot()}),
              Json::array({{{"fn", "C_SignInit"}, {"rv", CKR_KEY_HANDLE_INVALID}}}));
    OpenAndLogIn();
    KeyLookup key = runner.tokens.GetTokenPvtKey("signer");
    AppLogLevel = DEBUG;
    // The return type has no place for an error, so an empty result is the caller's only sign of
    // failure and the reason goes to the log.
    EXPECT_TRUE(runner.tokens.TokenSignHash(key.hKey, Bytes(33, 1)).empty());
    std::string log = dir.Log();
    size_t error =
        log.find("Error  in TokenSign(): [CKR_ERROR in C_SignInit] ErrCode = 0x00000060.");
    ASSERT_NE(error, std::string::npos) << log;
    // Searching from the error's position shows that the closing trace line is written after the
    // error, on the failure path too.
    EXPECT_NE(log.find("END TokenSign()", error), std::string::npos);
}

}  // namespace
