// The PKCS#11 test module's own behaviour, which the token tests of the host take for granted.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/MockModule.h"
#include "support/TestCerts.h"

namespace {

using Json = MockModule::Json;

// The PIN of slot 1 in StandardConfig and the default of Login. The login tests derive their wrong
// PINs and the recorded length and hex from these four digits.
constexpr const char* kPin = "1234";

// Owns the bytes of one attribute. A CK_ATTRIBUTE holds only a pointer and a length, so the Attr
// must outlive the template that is made from it.
struct Attr {
    CK_ATTRIBUTE_TYPE type;
    Bytes value;
};

// Copies the number as it lies in memory, in native byte order and at the full width of CK_ULONG,
// because PKCS#11 passes numeric attributes that way. A shorter value does not match, as the
// one-byte class in MatchesClassCertificateTypeKeyTypeAndTokenFlag shows.
Bytes UlongValue(CK_ULONG value) {
    Bytes bytes(sizeof value);
    std::copy_n(reinterpret_cast<const unsigned char*>(&value), sizeof value, bytes.begin());
    return bytes;
}

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The result points into the values of attrs. Changing or destroying attrs while the template is
// in use leaves those pointers dangling, so callers keep both as locals side by side.
std::vector<CK_ATTRIBUTE> Template(std::vector<Attr>& attrs) {
    std::vector<CK_ATTRIBUTE> out;
    for (auto& attr : attrs) out.push_back({attr.type, attr.value.data(), attr.value.size()});
    return out;
}

// The search the host makes for a certificate's private key.
std::vector<Attr> KeySearch(const Bytes& id) {
    // CKA_ID stays at index 3, where CkaIdMatchesBytesAndLengthExactly looks for it in the
    // recorded template. The key type keeps EC keys with the same ID out of the result.
    return {{CKA_CLASS, UlongValue(CKO_PRIVATE_KEY)},
            {CKA_KEY_TYPE, UlongValue(CKK_RSA)},
            {CKA_TOKEN, Bytes{CK_TRUE}},
            {CKA_ID, id}};
}

// Leaves CKA_ID out, so both certificates of StandardConfig match, including the one that has no
// ID.
std::vector<Attr> CertSearch() {
    return {{CKA_CLASS, UlongValue(CKO_CERTIFICATE)},
            {CKA_CERTIFICATE_TYPE, UlongValue(CKC_X_509)},
            {CKA_TOKEN, Bytes{CK_TRUE}}};
}

// Takes the return codes out of recorded calls in the order of the calls, so a whole sequence can
// be compared at once.
std::vector<CK_RV> Codes(const Json& calls) {
    std::vector<CK_RV> codes;
    for (const auto& call : calls) codes.push_back(call.at("rv").get<CK_RV>());
    return codes;
}

// Gives each test a module that is configured but not yet initialised. The helpers drive it
// through the PKCS#11 functions, and the tests then compare return codes, output buffers and the
// recorded calls. The aliases further down are this same class; they only sort the tests into
// named suites.
class MockModuleTest : public ::testing::Test {
  protected:
    static const TestCerts::Cert& Signer() {
        // Made once per process, since generating an RSA key is slow. The tests also need the one
        // key to be both in the module and at hand for verifying.
        static const TestCerts::Cert signer = TestCerts::Make({.commonName = "Mock Signer"});
        return signer;
    }

    void SetUp() override { Configure(StandardConfig()); }

    // Slot 1: the signer's certificate and key under CKA_ID "abc" + zero byte, and a certificate
    // without CKA_ID.
    static MockConfigBuilder StandardConfig() {
        // The order of the objects matters: tests edit objects[0] as the certificate and
        // objects[1] as the key, and expect the certificate without an ID second in a search. The
        // builder is returned by value, so a test can add a fault or a PIN counter to its own
        // copy.
        MockConfigBuilder config;
        config.Slot(1, kPin)
            .Certificate(Signer().der, CkaIdOf("abc"), "signer")
            .PrivateKey(Signer().key.get(), CkaIdOf("abc"), "signer")
            .Certificate(Signer().der, std::nullopt);
        return config;
    }

    // Takes a builder. Tests that have to alter the JSON build it themselves and call
    // mock.Configure.
    void Configure(const MockConfigBuilder& config) { mock.Configure(config.Build()); }

    // Initialises the module as well, so a test can call it again only after C_Finalize or
    // Configure; otherwise C_Initialize answers CKR_CRYPTOKI_ALREADY_INITIALIZED. A second session
    // beside the first is opened with mock.C_OpenSession directly.
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot = 1) {
        EXPECT_EQ(mock.C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(mock.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &session),
                  CKR_OK);
        return session;
    }

    // Returns the code without checking it, because many tests expect a refusal. The PIN is copied
    // since C_Login takes a pointer to non-const bytes.
    CK_RV Login(CK_SESSION_HANDLE session, const std::string& pin = kPin) {
        Bytes bytes = TextBytes(pin);
        return mock.C_Login(session, CKU_USER, bytes.data(), bytes.size());
    }

    // Takes attrs by value, so the template points into a copy that lives until the search is
    // over.
    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session, std::vector<Attr> attrs) {
        std::vector<CK_ATTRIBUTE> tmpl = Template(attrs);
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(mock.C_FindObjectsInit(session, tmpl.data(), tmpl.size()), CKR_OK);
        CK_OBJECT_HANDLE handle = 0;
        CK_ULONG count = 0;
        // Asks for one handle at a time until the count is 0; a failing call ends the loop as
        // well. CertSearch on the standard slot takes three calls: two that give a handle and one
        // that gives none.
        while (mock.C_FindObjects(session, &handle, 1, &count) == CKR_OK && count == 1) {
            found.push_back(handle);
        }
        // Ends the search even when it found nothing, since the session refuses a new one while
        // this is active.
        EXPECT_EQ(mock.C_FindObjectsFinal(session), CKR_OK);
        return found;
    }

    // Logs in before searching, because the module hides private keys until then. The user must
    // not be logged in yet, or the login expectation fails. Gives CK_INVALID_HANDLE if no key is
    // found, so that front() is not called on an empty vector.
    CK_OBJECT_HANDLE LoggedInKey(CK_SESSION_HANDLE session) {
        EXPECT_EQ(Login(session), CKR_OK);
        const auto keys = Find(session, KeySearch(CkaIdOf("abc")));
        EXPECT_EQ(keys.size(), 1u);
        return keys.empty() ? CK_INVALID_HANDLE : keys.front();
    }

    // Runs one complete signature, from C_SignInit to C_Sign. No other signature may be active on
    // the session when it is called.
    Bytes Sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type,
               const Bytes& data) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        EXPECT_EQ(mock.C_SignInit(session, &mechanism, key), CKR_OK);
        Bytes signature(1024);
        // In and out: C_Sign reads the buffer's capacity from it, 1024, and writes back the
        // signature's size, 256 for the test key. The buffer is then cut to that size.
        CK_ULONG length = signature.size();
        Bytes input = data;
        EXPECT_EQ(mock.C_Sign(session, input.data(), input.size(), signature.data(), &length),
                  CKR_OK);
        signature.resize(length);
        return signature;
    }

    // Its record of calls starts anew with each Configure, so the indexes that tests use on
    // CallsTo count from the last one.
    MockModule mock;
};

using MockModuleFaults = MockModuleTest;

TEST_F(MockModuleFaults, LetsSuccessfulCallsThroughThenFailsTheGivenNumberOfTimes) {
    // The numbers are the successful calls let through and then the failures to inject. With 2 and
    // 2, the five calls of the loop give OK, OK, error, error, OK.
    Configure(StandardConfig().Fault("C_FindObjectsInit", CKR_DEVICE_ERROR, 2, 2));
    const CK_SESSION_HANDLE session = Open();
    std::vector<Attr> attrs = CertSearch();
    std::vector<CK_ATTRIBUTE> tmpl = Template(attrs);
    for (int i = 0; i < 5; ++i) {
        // A search is ended only if it was started. Left open, it would make the next
        // C_FindObjectsInit answer CKR_OPERATION_ACTIVE, which would spoil the expected sequence.
        if (mock.C_FindObjectsInit(session, tmpl.data(), tmpl.size()) == CKR_OK) {
            EXPECT_EQ(mock.C_FindObjectsFinal(session), CKR_OK);
        }
    }
    const Json inits = mock.CallsTo("C_FindObjectsInit");
    EXPECT_EQ(Codes(inits),
              (std::vector<CK_RV>{CKR_OK, CKR_OK, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_OK}));
    EXPECT_FALSE(inits[1].contains("fault"));
    EXPECT_TRUE(inits[2].at("fault").get<bool>());
    // Three of the five inits succeeded, so exactly three finals were called.
    EXPECT_EQ(mock.CallsTo("C_FindObjectsFinal").size(), 3u)
        << "a faulted C_FindObjectsInit must not start a search";
}

TEST_F(MockModuleFaults, OnlySuccessfulCallsCountTowardsAfter) {
    Configure(StandardConfig().Fault("C_OpenSession", CKR_TOKEN_WRITE_PROTECTED, 1, 1));
    ASSERT_EQ(mock.C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    // This call fails by itself because there is no slot 99, so it does not use up the one success
    // that the fault lets through. The next call does, the third gets the injected code, and the
    // fourth passes again.
    EXPECT_EQ(mock.C_OpenSession(99, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_SLOT_ID_INVALID);
    EXPECT_EQ(mock.C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    EXPECT_EQ(mock.C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_TOKEN_WRITE_PROTECTED);
    EXPECT_EQ(mock.C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
}

TEST_F(MockModuleFaults, WithoutTimesFiresForEverAndLeavesTheStateAlone) {
    Configure(StandardConfig().Fault("C_Initialize", CKR_GENERAL_ERROR));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(mock.C_Initialize(nullptr), CKR_GENERAL_ERROR);
    CK_ULONG count = 0;
    // The injected failure must not have initialised the module behind the caller's back.
    EXPECT_EQ(mock.C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);

    // The same code comes from two sources here. The first call gets it injected while the module
    // is still uninitialised, so the second succeeds; the third gets it because the module really
    // is initialised.
    Configure(StandardConfig().Fault("C_Initialize", CKR_CRYPTOKI_ALREADY_INITIALIZED, 0, 1));
    EXPECT_EQ(mock.C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(mock.C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(mock.C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

using MockModuleLifecycle = MockModuleTest;

TEST_F(MockModuleLifecycle, InitialisesOnceUntilFinalisedAndConfigureStartsAfresh) {
    CK_ULONG count = 0;
    EXPECT_EQ(mock.C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(mock.C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(mock.C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(mock.C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    EXPECT_EQ(mock.C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(mock.C_Initialize(nullptr), CKR_OK);

    // Reconfiguring while initialised drops both the record and the initialised state, without a
    // C_Finalize.
    Configure(StandardConfig());
    EXPECT_TRUE(mock.Calls().empty());
    EXPECT_EQ(mock.C_Initialize(nullptr), CKR_OK);
}

TEST_F(MockModuleLifecycle, FinaliseClosesSessionsAndLogsOut) {
    CK_SESSION_HANDLE session = Open();
    ASSERT_EQ(Login(session), CKR_OK);
    EXPECT_EQ(Login(session), CKR_USER_ALREADY_LOGGED_IN);
    ASSERT_EQ(mock.C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(Login(session), CKR_CRYPTOKI_NOT_INITIALIZED);

    // The new session must get a different handle. If handles were reused, the stale one would
    // pass for the new session and the next check could not tell them apart.
    const CK_SESSION_HANDLE again = Open();
    EXPECT_NE(again, session);
    EXPECT_EQ(Login(session), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(Login(again), CKR_OK) << "finalising must have logged the user out";
}

TEST_F(MockModuleLifecycle, RejectsAConfigurationItCannotUse) {
    Json config = StandardConfig().Build();
    // The rest of the configuration is the standard one, so this extra key alone causes the
    // refusal.
    config["slots"][0]["objects"][0]["valueHex"] = "00";
    EXPECT_THROW(mock.Configure(config), std::runtime_error);
    // After a refused configuration the module does not fall back to the previous one, so a test
    // cannot run on by mistake with settings it did not ask for.
    EXPECT_EQ(mock.C_Initialize(nullptr), CKR_GENERAL_ERROR);

    EXPECT_THROW(mock.Configure(MockConfigBuilder().Slot(1).PrivateKey("not a key", {}).Build()),
                 std::runtime_error);
    EXPECT_THROW(mock.Configure(Json{{"faults", Json::array({{{"fn", "C_Logout"}, {"rv", 5}}})}}),
                 std::runtime_error);
}

using MockModuleSlots = MockModuleTest;

TEST_F(MockModuleSlots, ListsSlotsInConfiguredOrderAndSizesTheList) {
    MockConfigBuilder config;
    // Slot 3 has no token. The list with tokens is therefore 7, 5 and the full list 7, 3, 5, in
    // the order of configuration and not by number.
    config.Slot(7).Slot(3, kPin, false).Slot(5);
    Configure(config);
    ASSERT_EQ(mock.C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    ASSERT_EQ(mock.C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 2u);
    std::array<CK_SLOT_ID, 4> slots{};
    // Room for one of two slots: the call fails but still sets count to 2, which then serves as
    // the right capacity for the call after it.
    count = 1;
    EXPECT_EQ(mock.C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    ASSERT_EQ(mock.C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
    EXPECT_EQ(slots[0], 7u);
    EXPECT_EQ(slots[1], 5u);
    count = slots.size();
    ASSERT_EQ(mock.C_GetSlotList(CK_FALSE, slots.data(), &count), CKR_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(slots[1], 3u);

    // The four calls are recorded in order: the sizing call, the one with too little room, the one
    // that fits, and the listing of all slots at index 3.
    const Json calls = mock.CallsTo("C_GetSlotList");
    EXPECT_TRUE(calls[0].at("tokenPresent").get<bool>());
    EXPECT_TRUE(calls[0].at("listNull").get<bool>());
    EXPECT_FALSE(calls[1].at("listNull").get<bool>());
    EXPECT_FALSE(calls[3].at("tokenPresent").get<bool>());
}

TEST_F(MockModuleSlots, PulledTokenEndsItsSessionsAndLeavesTheList) {
    const CK_SESSION_HANDLE session = Open();
    ASSERT_EQ(Login(session), CKR_OK);
    mock.SetTokenPresent(1, false);

    std::vector<Attr> attrs = CertSearch();
    std::vector<CK_ATTRIBUTE> tmpl = Template(attrs);
    // The first call after the removal reports the removed device and ends the session, so the
    // same call repeated finds the handle unknown.
    EXPECT_EQ(mock.C_FindObjectsInit(session, tmpl.data(), tmpl.size()), CKR_DEVICE_REMOVED);
    EXPECT_EQ(mock.C_FindObjectsInit(session, tmpl.data(), tmpl.size()),
              CKR_SESSION_HANDLE_INVALID);
    // Starts at a value that is not expected, so 0 shows that the module has written it.
    CK_ULONG count = 9;
    ASSERT_EQ(mock.C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    // Without a token the reader itself stays listed.
    ASSERT_EQ(mock.C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    CK_SESSION_HANDLE other = 0;
    EXPECT_EQ(mock.C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other),
              CKR_TOKEN_NOT_PRESENT);

    mock.SetTokenPresent(1, true);
    ASSERT_EQ(mock.C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    // The old session does not come back with the token, so a new one is opened. The empty key
    // search then shows that the earlier login is gone too.
    ASSERT_EQ(mock.C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other), CKR_OK);
    EXPECT_TRUE(Find(other, KeySearch(CkaIdOf("abc"))).empty())
        << "a reinserted token must need a new login";
    EXPECT_EQ(Login(other), CKR_OK);
}

TEST_F(MockModuleSlots, PulledTokenFailsASignatureInProgress) {
    const CK_SESSION_HANDLE session = Open();
    const CK_OBJECT_HANDLE key = LoggedInKey(session);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(mock.C_SignInit(session, &mechanism, key), CKR_OK);
    // The token goes between C_SignInit and C_Sign, so an operation that has already started must
    // fail as well.
    mock.SetTokenPresent(1, false);
    Bytes data = TextBytes("data");
    Bytes signature(1024);
    CK_ULONG length = signature.size();
    EXPECT_EQ(mock.C_Sign(session, data.data(), data.size(), signature.data(), &length),
              CKR_DEVICE_REMOVED);
}

// Asks only for the number of slots by passing no list. The count starts at 99, so a call that
// leaves it alone cannot pass for an answer of 0 or 1.
CK_ULONG SlotCount(MockModule& mock, CK_BBOOL withToken) {
    CK_ULONG count = 99;
    EXPECT_EQ(mock.C_GetSlotList(withToken, nullptr, &count), CKR_OK);
    return count;
}

TEST_F(MockModuleSlots, AnswersSlotEventsAsConfigured) {
    struct Case {
        const char* mode;
        CK_RV afterInsertion;
    };
    // Looked up by name and cast to its PKCS#11 function type. The pointer is fetched once and
    // used across all three configurations.
    const auto waitForEvent =
        reinterpret_cast<CK_C_WaitForSlotEvent>(mock.Symbol("C_WaitForSlotEvent"));
    for (const Case& c : {Case{"report", CKR_OK}, Case{"never", CKR_NO_EVENT},
                          Case{"unsupported", CKR_FUNCTION_NOT_SUPPORTED}}) {
        SCOPED_TRACE(c.mode);
        // Slot 1 starts empty and slot 2 starts with a token, so that one insertion and one
        // removal can follow.
        Json config = MockConfigBuilder().Slot(1, kPin, false).Slot(2).Build();
        config["slot_events"] = c.mode;
        mock.Configure(config);
        CK_SLOT_ID slot = 0;
        EXPECT_EQ(waitForEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
        ASSERT_EQ(mock.C_Initialize(nullptr), CKR_OK);
        mock.SetTokenPresent(1, true);
        mock.SetTokenPresent(2, false);
        EXPECT_EQ(waitForEvent(CKF_DONT_BLOCK, &slot, nullptr), c.afterInsertion);
        // Each change is reported once, in the order it happened: slot 1, then slot 2, then
        // CKR_NO_EVENT. The other two modes give their code at the first call.
        if (c.afterInsertion == CKR_OK) {
            EXPECT_EQ(slot, 1u);
            EXPECT_EQ(waitForEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
            EXPECT_EQ(slot, 2u);
            EXPECT_EQ(waitForEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
        }
        // A call that blocks is never taken: it would hold the module.
        EXPECT_EQ(waitForEvent(0, &slot, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
        ASSERT_EQ(mock.C_Finalize(nullptr), CKR_OK);
    }
}

TEST_F(MockModuleSlots, NewTokensAtInitializeShowOnlyAfterTheNextInitialize) {
    Json config = MockConfigBuilder().Slot(1, kPin, false).Build();
    config["new_tokens"] = "at_initialize";
    config["slots"][0]["usb_token"] = true;
    mock.Configure(config);
    // The token is out at this moment, so slot 1 stays unknown for as long as the module is
    // initialised. Putting the token in leaves both counts at 0; only after C_Finalize and a
    // second C_Initialize does the count become 1.
    ASSERT_EQ(mock.C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(SlotCount(mock, CK_FALSE), 0u) << "a USB token's reader is away with it";
    CK_SLOT_INFO info;
    EXPECT_EQ(reinterpret_cast<CK_C_GetSlotInfo>(mock.Symbol("C_GetSlotInfo"))(1, &info),
              CKR_SLOT_ID_INVALID);
    mock.SetTokenPresent(1, true);
    EXPECT_EQ(SlotCount(mock, CK_FALSE), 0u);
    EXPECT_EQ(SlotCount(mock, CK_TRUE), 0u);
    ASSERT_EQ(mock.C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(mock.C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(SlotCount(mock, CK_TRUE), 1u);
    // Removal, unlike insertion, takes effect without a new C_Initialize.
    mock.SetTokenPresent(1, false);
    EXPECT_EQ(SlotCount(mock, CK_FALSE), 0u) << "a token taken out goes at once";
}

TEST_F(MockModuleSlots, TokenIsInWhileItsFileExists) {
    // The process ID keeps test processes that run at the same time from sharing the file. A
    // leftover of the same name is removed first, as it would put the token in from the start.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("pvmock-present-" + std::to_string(getpid()));
    std::filesystem::remove(file);
    Json config = StandardConfig().Build();
    // The fixed "token" setting has to go, because the module refuses a slot that has it together
    // with "present_while", as the end of this test checks.
    config["slots"][0].erase("token");
    config["slots"][0]["present_while"] = file.string();
    mock.Configure(config);
    ASSERT_EQ(mock.C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(SlotCount(mock, CK_TRUE), 0u);
    // The temporary stream is closed at the end of the statement, so the file exists before the
    // next count.
    std::ofstream(file).put('1');
    EXPECT_EQ(SlotCount(mock, CK_TRUE), 1u);
    CK_SESSION_HANDLE session = 0;
    ASSERT_EQ(mock.C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    std::filesystem::remove(file);
    // The removal of the file shows at the next call on the session.
    EXPECT_EQ(Login(session), CKR_DEVICE_REMOVED);
    EXPECT_EQ(SlotCount(mock, CK_TRUE), 0u);
    ASSERT_EQ(mock.C_Finalize(nullptr), CKR_OK);

    config["slots"][0]["token"] = true;
    EXPECT_THROW(mock.Configure(config), std::runtime_error) << "in, or in while the file is";
    Json events = StandardConfig().Build();
    events["slot_events"] = "sometimes";
    EXPECT_THROW(mock.Configure(events), std::runtime_error);
}

using MockModuleLogin = MockModuleTest;

TEST_F(MockModuleLogin, ChecksThePinAndShowsPrivateKeysOnlyAfterLogin) {
    const CK_SESSION_HANDLE session = Open();
    EXPECT_TRUE(Find(session, KeySearch(CkaIdOf("abc"))).empty());
    // The wrong PINs are one of the right length, one that only begins with the right PIN and one
    // that is only its beginning, so the comparison has to cover both content and length.
    EXPECT_EQ(Login(session, "4321"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(session, "12345"), CKR_PIN_INCORRECT);
    EXPECT_EQ(Login(session, "123"), CKR_PIN_INCORRECT);
    EXPECT_TRUE(Find(session, KeySearch(CkaIdOf("abc"))).empty());
    EXPECT_EQ(Login(session), CKR_OK);
    EXPECT_EQ(Find(session, KeySearch(CkaIdOf("abc"))).size(), 1u);
    EXPECT_EQ(Login(session), CKR_USER_ALREADY_LOGGED_IN);

    // Index 3 is the fourth login, the first with the right PIN. The PIN is recorded as the hex of
    // its characters: "1234" gives 31323334.
    const Json login = mock.CallsTo("C_Login").at(3);
    EXPECT_EQ(login.at("userType"), CKU_USER);
    EXPECT_EQ(login.at("pinLen"), 4);
    EXPECT_EQ(login.at("pinHex"), "31323334");
    EXPECT_EQ(login.at("rv"), CKR_OK);
}

TEST_F(MockModuleLogin, LoginHoldsForEverySessionOfTheToken) {
    const CK_SESSION_HANDLE first = Open();
    CK_SESSION_HANDLE second = 0;
    // Opened directly, since Open would initialise the module a second time. Only the first
    // session logs in, yet the second sees the private key and is refused a login of its own.
    ASSERT_EQ(mock.C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &second), CKR_OK);
    ASSERT_EQ(Login(first), CKR_OK);
    EXPECT_EQ(Find(second, KeySearch(CkaIdOf("abc"))).size(), 1u);
    EXPECT_EQ(Login(second), CKR_USER_ALREADY_LOGGED_IN);
}

using MockModuleFind = MockModuleTest;

TEST_F(MockModuleFind, CkaIdMatchesBytesAndLengthExactly) {
    const CK_SESSION_HANDLE session = Open();
    ASSERT_EQ(Login(session), CKR_OK);
    EXPECT_EQ(Find(session, KeySearch(CkaIdOf("abc"))).size(), 1u);
    EXPECT_TRUE(Find(session, KeySearch(TextBytes("abc"))).empty()) << "without the zero byte";
    EXPECT_TRUE(Find(session, KeySearch(Bytes{'a', 'b', 'c', 0, 0})).empty());
    EXPECT_TRUE(Find(session, KeySearch(CkaIdOf("abd"))).empty());
    EXPECT_TRUE(Find(session, KeySearch(CkaIdOf("ab"))).empty());
    // An empty ID is still a condition and matches no key; it does not mean "any ID".
    EXPECT_TRUE(Find(session, KeySearch(Bytes{})).empty());

    // Index 1 is the search for "abc" without its zero byte, hence three bytes and 616263.
    const Json search = mock.CallsTo("C_FindObjectsInit").at(1).at("template");
    ASSERT_EQ(search.size(), 4u);
    EXPECT_EQ(search[3].at("type"), CKA_ID);
    EXPECT_EQ(search[3].at("len"), 3);
    EXPECT_EQ(search[3].at("hex"), "616263");
}

TEST_F(MockModuleFind, MatchesClassCertificateTypeKeyTypeAndTokenFlag) {
    MockConfigBuilder builder = StandardConfig();
    Json config = builder.Build();
    // The added objects are copies of the standard ones, each altered so that one search condition
    // fails: a certificate that is no token object, one of another type, and an EC key with the
    // same ID.
    Json sessionCert = config["slots"][0]["objects"][0];
    sessionCert["token"] = false;
    Json otherType = config["slots"][0]["objects"][0];
    otherType["certificate_type"] = CKC_WTLS;
    Json ecTypedKey = config["slots"][0]["objects"][1];
    ecTypedKey["key_pem"] = PrivateKeyPem(TestCerts::EcKey("P-256").get());
    ecTypedKey["key_type"] = CKK_EC;
    config["slots"][0]["objects"].push_back(sessionCert);
    config["slots"][0]["objects"].push_back(otherType);
    config["slots"][0]["objects"].push_back(ecTypedKey);
    mock.Configure(config);

    const CK_SESSION_HANDLE session = Open();
    // Without the login the private keys would be missing from the counts.
    ASSERT_EQ(Login(session), CKR_OK);
    // The slot now has six objects: four certificates and two private keys. CertSearch drops the
    // session certificate and the WTLS one and keeps two; KeySearch drops the EC key and keeps
    // one.
    EXPECT_EQ(Find(session, CertSearch()).size(), 2u);
    EXPECT_EQ(Find(session, {{CKA_CLASS, UlongValue(CKO_CERTIFICATE)}}).size(), 4u);
    EXPECT_EQ(Find(session, {{CKA_TOKEN, Bytes{CK_FALSE}}}).size(), 1u);
    EXPECT_EQ(Find(session, KeySearch(CkaIdOf("abc"))).size(), 1u);
    EXPECT_EQ(Find(session, {{CKA_CLASS, UlongValue(CKO_PRIVATE_KEY)}}).size(), 2u);
    EXPECT_EQ(Find(session, {{CKA_CLASS, Bytes{CKO_CERTIFICATE}}}).size(), 0u)
        << "a one-byte class must not match an 8-byte CK_ULONG";
    // An empty template sets no condition, so it finds all six objects.
    EXPECT_EQ(Find(session, {}).size(), 6u);
}

TEST_F(MockModuleFind, HandsOutAtMostTheAskedCountAndKeepsOneSearchAtATime) {
    const CK_SESSION_HANDLE session = Open();
    std::vector<Attr> attrs = CertSearch();
    std::vector<CK_ATTRIBUTE> tmpl = Template(attrs);
    ASSERT_EQ(mock.C_FindObjectsInit(session, tmpl.data(), tmpl.size()), CKR_OK);
    EXPECT_EQ(mock.C_FindObjectsInit(session, tmpl.data(), tmpl.size()), CKR_OPERATION_ACTIVE);
    std::array<CK_OBJECT_HANDLE, 4> handles{};
    CK_ULONG count = 0;
    ASSERT_EQ(mock.C_FindObjects(session, handles.data(), 1, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    // Asks for three, but only one of the two matches is left. The call after it shows that an
    // exhausted search answers CKR_OK with a count of 0, not an error.
    ASSERT_EQ(mock.C_FindObjects(session, handles.data() + 1, 3, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_NE(handles[0], handles[1]);
    ASSERT_EQ(mock.C_FindObjects(session, handles.data(), 3, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(mock.C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(mock.C_FindObjects(session, handles.data(), 1, &count),
              CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(mock.C_FindObjectsFinal(session), CKR_OPERATION_NOT_INITIALIZED);
    // The record holds the number asked for, 3, not the single handle handed out.
    EXPECT_EQ(mock.CallsTo("C_FindObjects").at(1).at("maxCount"), 3);
}

using MockModuleAttributes = MockModuleTest;

TEST_F(MockModuleAttributes, SizesThenCopiesValueAndId) {
    const CK_SESSION_HANDLE session = Open();
    const auto certs = Find(session, CertSearch());
    ASSERT_EQ(certs.size(), 2u);
    // A null pointer asks only for the length of the value, which the module writes to ulValueLen.
    std::array<CK_ATTRIBUTE, 2> sizing{{{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}}};
    ASSERT_EQ(mock.C_GetAttributeValue(session, certs[0], sizing.data(), sizing.size()), CKR_OK);
    EXPECT_EQ(sizing[0].ulValueLen, Signer().der.size());
    EXPECT_EQ(sizing[1].ulValueLen, 4u);

    Bytes value(sizing[0].ulValueLen);
    // One byte more than the ID needs, filled with 0xee. The call must lower the length from 5 to
    // 4 and leave the fifth byte as it was, which shows that it writes no more than the value.
    Bytes id(sizing[1].ulValueLen + 1, 0xee);
    std::array<CK_ATTRIBUTE, 2> values{
        {{CKA_VALUE, value.data(), value.size()}, {CKA_ID, id.data(), id.size()}}};
    ASSERT_EQ(mock.C_GetAttributeValue(session, certs[0], values.data(), values.size()), CKR_OK);
    EXPECT_EQ(value, Signer().der);
    EXPECT_EQ(values[1].ulValueLen, 4u);
    EXPECT_EQ(id, (Bytes{'a', 'b', 'c', 0, 0xee}));

    const Json asked = mock.CallsTo("C_GetAttributeValue").at(0).at("template");
    EXPECT_EQ(asked[0].at("type"), CKA_VALUE);
    EXPECT_EQ(asked[1].at("type"), CKA_ID);
    EXPECT_TRUE(asked[1].at("null").get<bool>());
    // The recorded length is the one passed in, 5, although the attribute reads 4 after the call.
    EXPECT_EQ(mock.CallsTo("C_GetAttributeValue").at(1).at("template")[1].at("len"), 5);
}

TEST_F(MockModuleAttributes, MissingIdAndShortBufferAreReported) {
    const CK_SESSION_HANDLE session = Open();
    const auto certs = Find(session, CertSearch());
    ASSERT_EQ(certs.size(), 2u);
    std::array<CK_ATTRIBUTE, 2> sizing{{{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}}};
    // certs[1] is the certificate without an ID. The call as a whole fails, but the other
    // attribute still gets its length, so a caller has to look at each ulValueLen and not only at
    // the return code.
    EXPECT_EQ(mock.C_GetAttributeValue(session, certs[1], sizing.data(), sizing.size()),
              CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(sizing[0].ulValueLen, Signer().der.size());
    EXPECT_EQ(sizing[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);

    // The ID has four bytes, "abc" and the zero, so three are too few.
    Bytes shortBuffer(3);
    CK_ATTRIBUTE id{CKA_ID, shortBuffer.data(), shortBuffer.size()};
    EXPECT_EQ(mock.C_GetAttributeValue(session, certs[0], &id, 1), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(id.ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

TEST_F(MockModuleAttributes, PrivateKeyHandlesNeedLogin) {
    const CK_SESSION_HANDLE session = Open();
    const CK_OBJECT_HANDLE key = LoggedInKey(session);
    // Finalising logs the user out, so the key handle is tried in a new session without a login.
    // Reading an attribute answers that the handle is invalid, while C_SignInit answers that the
    // user is not logged in.
    ASSERT_EQ(mock.C_Finalize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE fresh = Open();
    CK_ATTRIBUTE id{CKA_ID, nullptr, 0};
    EXPECT_EQ(mock.C_GetAttributeValue(fresh, key, &id, 1), CKR_OBJECT_HANDLE_INVALID);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(mock.C_SignInit(fresh, &mechanism, key), CKR_USER_NOT_LOGGED_IN);
}

using MockModuleSign = MockModuleTest;

TEST_F(MockModuleSign, HashAndSignMechanismsVerifyAgainstTheKey) {
    const CK_SESSION_HANDLE session = Open();
    const CK_OBJECT_HANDLE key = LoggedInKey(session);
    // Has zero bytes inside and at the end. Code that treated the data as a C string would sign
    // only "GST", which the check with that shorter text would reveal.
    const Bytes data{'G', 'S', 'T', 0, 'r', 'e', 't', 'u', 'r', 'n', 0};
    const std::vector<std::pair<CK_MECHANISM_TYPE, const char*>> mechanisms = {
        {CKM_SHA1_RSA_PKCS, "SHA1"},
        {CKM_SHA256_RSA_PKCS, "SHA256"},
        {CKM_SHA384_RSA_PKCS, "SHA384"},
        {CKM_SHA512_RSA_PKCS, "SHA512"}};
    for (const auto& [mechanism, name] : mechanisms) {
        const Bytes signature = Sign(session, key, mechanism, data);
        EXPECT_EQ(signature.size(), 256u) << name;
        EXPECT_TRUE(VerifiesWith(Signer().key.get(), mechanism, data, signature)) << name;
        EXPECT_FALSE(VerifiesWith(Signer().key.get(), mechanism, TextBytes("GST"), signature))
            << name;
        // RSA signatures with PKCS#1 v1.5 padding have no random part, so the same key and data
        // must give the same bytes.
        EXPECT_EQ(signature, TestCerts::Sign(Signer(), data, name)) << name;
    }
    // Index 1 is the second mechanism of the list, SHA-256. The recorded sigLen is the capacity
    // Sign passed in, not the 256 bytes that came back.
    const Json sign = mock.CallsTo("C_Sign").at(1);
    EXPECT_EQ(sign.at("mechanism"), CKM_SHA256_RSA_PKCS);
    EXPECT_EQ(sign.at("dataLen"), data.size());
    EXPECT_EQ(sign.at("dataHex"), "4753540072657475726e00");
    EXPECT_EQ(sign.at("sigLen"), 1024);
    EXPECT_EQ(mock.CallsTo("C_SignInit").at(2).at("mechanism"), CKM_SHA384_RSA_PKCS);
}

TEST_F(MockModuleSign, RawRsaPkcsPadsTheDigestInfoWithoutHashing) {
    const CK_SESSION_HANDLE session = Open();
    const CK_OBJECT_HANDLE key = LoggedInKey(session);
    const Bytes data = TextBytes("income tax return");
    // DER DigestInfo prefix of SHA-256.
    Bytes digestInfo{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    // The prefix of 19 bytes and the digest of 32 make the 51 bytes that the record shows as
    // dataLen.
    const Bytes digest = TestCerts::Digest(data, "SHA256");
    digestInfo.insert(digestInfo.end(), digest.begin(), digest.end());

    const Bytes signature = Sign(session, key, CKM_RSA_PKCS, digestInfo);
    EXPECT_TRUE(VerifiesWith(Signer().key.get(), CKM_RSA_PKCS, digestInfo, signature));
    // Here the verifier hashes the original data itself, so this holds only if the module signed
    // the DigestInfo as given and did not hash it again.
    EXPECT_TRUE(VerifiesWith(Signer().key.get(), CKM_SHA256_RSA_PKCS, data, signature))
        << "PKCS#1 type 1 over a SHA-256 DigestInfo is a SHA-256 RSA signature";
    EXPECT_EQ(mock.CallsTo("C_Sign").at(0).at("dataLen"), 51);
}

TEST_F(MockModuleSign, TellsTheLengthAndKeepsTheOperationForABiggerBuffer) {
    const CK_SESSION_HANDLE session = Open();
    const CK_OBJECT_HANDLE key = LoggedInKey(session);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(mock.C_SignInit(session, &mechanism, key), CKR_OK);
    EXPECT_EQ(mock.C_SignInit(session, &mechanism, key), CKR_OPERATION_ACTIVE);
    Bytes data = TextBytes("data");
    // With no buffer C_Sign only tells the length, and the operation stays active. A buffer of 100
    // bytes is refused but keeps it active too. The signature that fits ends it, so the last call
    // finds no operation.
    CK_ULONG length = 0;
    ASSERT_EQ(mock.C_Sign(session, data.data(), data.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 256u);
    Bytes signature(100);
    length = signature.size();
    EXPECT_EQ(mock.C_Sign(session, data.data(), data.size(), signature.data(), &length),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 256u);
    signature.resize(length);
    ASSERT_EQ(mock.C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK);
    EXPECT_TRUE(VerifiesWith(Signer().key.get(), CKM_SHA256_RSA_PKCS, data, signature));
    EXPECT_EQ(mock.C_Sign(session, data.data(), data.size(), signature.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(mock.CallsTo("C_Sign").at(1).at("sigLen"), 100);
}

TEST_F(MockModuleSign, RefusesWhatATokenWouldRefuse) {
    const CK_SESSION_HANDLE session = Open();
    const CK_OBJECT_HANDLE key = LoggedInKey(session);
    const auto certs = Find(session, CertSearch());
    ASSERT_FALSE(certs.empty());
    CK_MECHANISM pss{CKM_RSA_PKCS_PSS, nullptr, 0};
    EXPECT_EQ(mock.C_SignInit(session, &pss, key), CKR_MECHANISM_INVALID);
    CK_ULONG parameter = 0;
    // This mechanism takes no parameter, so one that is passed must be refused and not ignored.
    CK_MECHANISM withParameter{CKM_SHA256_RSA_PKCS, &parameter, sizeof parameter};
    EXPECT_EQ(mock.C_SignInit(session, &withParameter, key), CKR_MECHANISM_PARAM_INVALID);
    CK_MECHANISM raw{CKM_RSA_PKCS, nullptr, 0};
    // A certificate's handle is a valid object but not a key.
    EXPECT_EQ(mock.C_SignInit(session, &raw, certs[0]), CKR_KEY_HANDLE_INVALID);

    ASSERT_EQ(mock.C_SignInit(session, &raw, key), CKR_OK);
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 256-byte key signs at most 245. This is
    // 246, one too many.
    Bytes tooLong(256 - 10, 0x42);
    Bytes signature(1024);
    CK_ULONG length = signature.size();
    EXPECT_EQ(mock.C_Sign(session, tooLong.data(), tooLong.size(), signature.data(), &length),
              CKR_DATA_LEN_RANGE);
    // This failure ends the operation, unlike a buffer that is too small.
    EXPECT_EQ(mock.C_Sign(session, tooLong.data(), tooLong.size(), signature.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);
}

// Removes the directory also when an assertion ends the test early.
struct RemoveDir {
    // Removes the directory on disk and does not delete the path object, which is a local of the
    // test. The error_code form reports a failure without throwing, which matters because this
    // runs inside a destructor.
    void operator()(const std::filesystem::path* dir) const {
        std::error_code ignored;
        std::filesystem::remove_all(*dir, ignored);
    }
};

// A module built with AddressSanitizer loads into another program only behind the sanitizer's
// runtime, which this test process then has mapped too.
std::string SanitizerPreload() {
    // Linux lists here the files mapped into the process. The path is the last field of a line, so
    // everything from the first slash on names the library.
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto path = line.find('/');
        if (path != std::string::npos && line.find("/libasan.so", path) != std::string::npos) {
            // These are assignments for the front of a shell command, so the trailing space is
            // needed. Leak detection is off, so that what Python still holds at exit does not
            // change the exit status or the output the test compares.
            return "LD_PRELOAD=" + line.substr(path) + " ASAN_OPTIONS=detect_leaks=0 ";
        }
    }
    return "";
}

// The host run as its own process configures the module through PVMOCK_CONFIG and leaves its
// calls in PVMOCK_RECORD. Python's ctypes stands in for that process here.
TEST(MockModuleProcess, ReadsTheConfigFileAndAppendsOneLinePerCall) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("pvmock-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Declared after dir, which the deleter reads, so that it is destroyed first.
    const std::unique_ptr<const std::filesystem::path, RemoveDir> cleanup(&dir);
    {
        const Bytes der = TestCerts::Make().der;
        std::ofstream(dir / "cert.der", std::ios::binary)
            .write(reinterpret_cast<const char*>(der.data()),
                   static_cast<std::streamsize>(der.size()));
        // The certificate is named by a relative path; the command changes into this directory
        // before it starts Python.
        std::ofstream(dir / "config.json")
            << R"({"slots":[{"id":4,"pin":"9876","objects":[)"
            << R"({"class":"certificate","id_hex":"7800","value_file":"cert.der"}]}]})";
        // ctypes passes plain integers as C int, so the CK_ULONG arguments are wrapped in c_ulong.
        // The script prints the four return codes, with the slot count in third place.
        std::ofstream(dir / "host.py") << "import ctypes, sys\n"
                                          "lib = ctypes.CDLL(sys.argv[1])\n"
                                          "n = ctypes.c_ulong(0)\n"
                                          "h = ctypes.c_ulong(0)\n"
                                          "print(lib.C_Initialize(None),\n"
                                          "      lib.C_GetSlotList(1, None, ctypes.byref(n)),\n"
                                          "      n.value,\n"
                                          "      lib.C_OpenSession(ctypes.c_ulong(4), "
                                          "ctypes.c_ulong(6), None, None, ctypes.byref(h)),\n"
                                          "      lib.C_Login(h, ctypes.c_ulong(1), b'9876', "
                                          "ctypes.c_ulong(4)))\n";
    }
    // The error output is merged into the output, so a Python traceback shows up in the failure
    // message.
    const std::string command = "cd " + dir.string() + " && PVMOCK_CONFIG=config.json" +
                                " PVMOCK_RECORD=" + (dir / "calls.jsonl").string() + " " +
                                SanitizerPreload() + "python3 host.py " + MockModule::Path() +
                                " 2>&1";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::array<char, 256> buffer{};
    while (fgets(buffer.data(), buffer.size(), pipe)) output += buffer.data();
    EXPECT_EQ(pclose(pipe), 0) << output;
    // Initialise, list, one slot with a token, open session, login: the return codes are all 0,
    // which is CKR_OK.
    EXPECT_EQ(output, "0 0 1 0 0\n");

    std::ifstream record(dir / "calls.jsonl");
    std::vector<Json> lines;
    // Each line is a JSON document of its own, so the file is parsed line by line and not as a
    // whole.
    for (std::string line; std::getline(record, line);) lines.push_back(Json::parse(line));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].at("fn"), "C_Initialize");
    EXPECT_EQ(lines[1].at("countOut"), 1);
    EXPECT_EQ(lines[2].at("slot"), 4);
    // The characters of the PIN "9876" in hex.
    EXPECT_EQ(lines[3].at("pinHex"), "39383736");
    for (const auto& line : lines) EXPECT_EQ(line.at("rv"), CKR_OK) << line.dump();
}

}  // namespace

namespace {

using MockModuleTokenInfo = MockModuleTest;

// Fetches the function by name and gives it its PKCS#11 type.
CK_C_GetTokenInfo GetTokenInfoOf(const MockModule& mock) {
    return reinterpret_cast<CK_C_GetTokenInfo>(mock.Symbol("C_GetTokenInfo"));
}

TEST_F(MockModuleTokenInfo, ReportsPaddedTextsAndRefusesWhatATokenWould) {
    CK_C_GetTokenInfo getTokenInfo = GetTokenInfoOf(mock);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(getTokenInfo(1, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
    Configure(StandardConfig().TokenLabel("Work Token", "S-77"));
    Open();
    EXPECT_EQ(getTokenInfo(1, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(getTokenInfo(9, &info), CKR_SLOT_ID_INVALID);
    ASSERT_EQ(getTokenInfo(1, &info), CKR_OK);
    // The text fields have a fixed width, are filled with blanks and have no terminating zero, so
    // they are read by size. The label has 32 characters, 10 of text and 22 blanks; the serial
    // number has 16, 4 and 12.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), sizeof info.label),
              "Work Token" + std::string(22, ' '));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), sizeof info.serialNumber),
              "S-77" + std::string(12, ' '));
    const CK_FLAGS pinFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                              CKF_USER_PIN_LOCKED | CKF_PROTECTED_AUTHENTICATION_PATH;
    EXPECT_EQ(info.flags & pinFlags, 0u) << "a token that counts nothing reports nothing";
    EXPECT_NE(info.flags & CKF_LOGIN_REQUIRED, 0u);
    mock.SetTokenPresent(1, false);
    EXPECT_EQ(getTokenInfo(1, &info), CKR_TOKEN_NOT_PRESENT);
}

TEST_F(MockModuleTokenInfo, CountsWrongPinsUntilTheTokenLocks) {
    Configure(StandardConfig().PinTries(3, 3));
    const CK_SESSION_HANDLE session = Open();
    CK_C_GetTokenInfo getTokenInfo = GetTokenInfoOf(mock);
    // Asks the token anew each time and keeps only the three flags about the PIN counter, so that
    // others do not disturb the comparison.
    auto flags = [&] {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(getTokenInfo(1, &info), CKR_OK);
        return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    };
    // With three tries left no flag is set. The first wrong PIN sets the low-count flag, the
    // second adds the final-try flag, and the third leaves only the locked flag.
    EXPECT_EQ(flags(), 0u);
    EXPECT_EQ(Login(session, "0000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(flags(), CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(Login(session, "0000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(flags(), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    EXPECT_EQ(Login(session, "0000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(flags(), CKF_USER_PIN_LOCKED);
    EXPECT_EQ(Login(session), CKR_PIN_LOCKED) << "a locked PIN refuses the right PIN too";
}

TEST_F(MockModuleLogin, NullPinIsTakenOnlyByAReaderWithAKeypad) {
    const CK_SESSION_HANDLE plain = Open();
    EXPECT_EQ(mock.C_Login(plain, CKU_USER, nullptr, 0), CKR_ARGUMENTS_BAD);
    // The keypad is set to answer that the user cancelled. Getting that code for a null PIN shows
    // that the login reached the keypad and was not refused as a bad argument.
    Configure(StandardConfig().PinPad(0, CKR_FUNCTION_CANCELED));
    const CK_SESSION_HANDLE reader = Open();
    EXPECT_EQ(mock.C_Login(reader, CKU_USER, nullptr, 0), CKR_FUNCTION_CANCELED);
    CK_TOKEN_INFO info{};
    // The token also announces the keypad in its flags, where a caller can see it before the
    // login.
    ASSERT_EQ(GetTokenInfoOf(mock)(1, &info), CKR_OK);
    EXPECT_NE(info.flags & CKF_PROTECTED_AUTHENTICATION_PATH, 0u);
}

TEST_F(MockModuleSign, PerSignatureKeyWantsAContextLoginForEachOperation) {
    Configure(MockConfigBuilder()
                  .Slot(1, kPin)
                  .PrivateKey(Signer().key.get(), CkaIdOf("abc"))
                  .AlwaysAuthenticate());
    const CK_SESSION_HANDLE session = Open();
    Bytes pin = TextBytes(kPin);
    // Before the login no operation can have started, as SoftHSM answers.
    EXPECT_EQ(mock.C_Login(session, CKU_CONTEXT_SPECIFIC, pin.data(), pin.size()),
              CKR_OPERATION_NOT_INITIALIZED);
    // The normal login comes first, as it makes the key visible. It does not replace the context
    // login, which is refused as long as no signature has been started.
    const CK_OBJECT_HANDLE key = LoggedInKey(session);
    EXPECT_EQ(mock.C_Login(session, CKU_CONTEXT_SPECIFIC, pin.data(), pin.size()),
              CKR_OPERATION_NOT_INITIALIZED)
        << "a context login needs an operation";
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes data = TextBytes("data"), signature(512);
    CK_ULONG length = signature.size();
    // Without the context login the signature is refused, and the operation ends.
    ASSERT_EQ(mock.C_SignInit(session, &mechanism, key), CKR_OK);
    EXPECT_EQ(mock.C_Sign(session, data.data(), data.size(), signature.data(), &length),
              CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(mock.C_Sign(session, data.data(), data.size(), signature.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);
    // A wrong PIN leaves the operation waiting for the right one.
    ASSERT_EQ(mock.C_SignInit(session, &mechanism, key), CKR_OK);
    Bytes wrong = TextBytes("0000");
    EXPECT_EQ(mock.C_Login(session, CKU_CONTEXT_SPECIFIC, wrong.data(), wrong.size()),
              CKR_PIN_INCORRECT);
    EXPECT_EQ(mock.C_Login(session, CKU_CONTEXT_SPECIFIC, pin.data(), pin.size()), CKR_OK);
    // The refused C_Sign was given the same variable, so the capacity is set again before the next
    // try.
    length = signature.size();
    EXPECT_EQ(mock.C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK);
    signature.resize(length);
    EXPECT_TRUE(VerifiesWith(Signer().key.get(), CKM_SHA256_RSA_PKCS, data, signature));
    // The next operation wants the PIN again.
    ASSERT_EQ(mock.C_SignInit(session, &mechanism, key), CKR_OK);
    // The buffer was cut to the signature's size, so buffer and length are both brought back to
    // 512. The refusal is then due to the missing login and not to a lack of room.
    length = 512;
    signature.resize(512);
    EXPECT_EQ(mock.C_Sign(session, data.data(), data.size(), signature.data(), &length),
              CKR_USER_NOT_LOGGED_IN);
}

TEST_F(MockModuleLifecycle, RejectsPinCountersAndKeypadsItCannotModel) {
    // Among the rules broken here are more tries left than the token has, a label of 33 characters
    // where the field holds 32, and always_authenticate on a certificate, although it concerns
    // private keys.
    for (const Json& slot : {Json{{"id", 1}, {"pin_tries", 3}, {"pin_tries_left", 4}},
                             Json{{"id", 1}, {"pin_pad", {{"delay", 10}}}},
                             Json{{"id", 1}, {"label", std::string(33, 'x')}},
                             Json{{"id", 1},
                                  {"objects", Json::array({{{"class", "certificate"},
                                                            {"value_hex", "00"},
                                                            {"always_authenticate", true}}})}}}) {
        EXPECT_THROW(mock.Configure(Json{{"slots", Json::array({slot})}}), std::runtime_error)
            << slot;
    }
}

}  // namespace
