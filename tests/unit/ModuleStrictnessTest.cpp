// What SoftHSM refuses, the test module refuses with the same code: one table of calls run
// against both, so that a host tested against the test module cannot rely on leniency that a
// real module does not have.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/MockModule.h"
#include "support/SoftHsmToken.h"
#include "support/TestCerts.h"

namespace {

// An open, logged-in session and the handle of a private RSA key in it.
struct Session {
    Pkcs11Library& module;
    CK_SESSION_HANDLE handle = 0;
    CK_OBJECT_HANDLE key = 0;
    CK_OBJECT_HANDLE certificate = 0;
};

CK_OBJECT_HANDLE FindFirst(Pkcs11Library& module, CK_SESSION_HANDLE session, CK_ULONG klass) {
    CK_ATTRIBUTE search{CKA_CLASS, &klass, sizeof klass};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    EXPECT_EQ(module.C_FindObjectsInit(session, &search, 1), CKR_OK);
    EXPECT_EQ(module.C_FindObjects(session, &found, 1, &count), CKR_OK);
    EXPECT_EQ(module.C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(count, 1u);
    return found;
}

CK_MECHANISM kSha256{CKM_SHA256_RSA_PKCS, nullptr, 0};

CK_RV SignInit(Session& s) { return s.module.C_SignInit(s.handle, &kSha256, s.key); }

CK_RV SignInto(Session& s, CK_BYTE* data, CK_ULONG length) {
    Bytes signature(1024);
    CK_ULONG signatureLength = signature.size();
    return s.module.C_Sign(s.handle, data, length, signature.data(), &signatureLength);
}

struct Case {
    const char* name;
    // Runs the call under test after whatever set-up it needs; returns its code.
    std::function<CK_RV(Session&)> call;
    CK_RV expected;
    // Whether a signing operation is still active afterwards.
    bool signingActive;
};

std::vector<Case> Cases() {
    static CK_BYTE one = 'x';
    return {
        {"C_Sign with a null buffer and length 0",
         [](Session& s) {
             EXPECT_EQ(SignInit(s), CKR_OK);
             return SignInto(s, nullptr, 0);
         },
         CKR_ARGUMENTS_BAD, true},
        {"C_Sign with a null length pointer",
         [](Session& s) {
             EXPECT_EQ(SignInit(s), CKR_OK);
             Bytes signature(1024);
             return s.module.C_Sign(s.handle, &one, 1, signature.data(), nullptr);
         },
         CKR_ARGUMENTS_BAD, true},
        {"C_Sign of an empty message in a real buffer",
         [](Session& s) {
             EXPECT_EQ(SignInit(s), CKR_OK);
             return SignInto(s, &one, 0);
         },
         CKR_OK, false},
        {"C_Sign without C_SignInit", [](Session& s) { return SignInto(s, &one, 1); },
         CKR_OPERATION_NOT_INITIALIZED, false},
        {"C_SignInit while signing",
         [](Session& s) {
             EXPECT_EQ(SignInit(s), CKR_OK);
             return SignInit(s);
         },
         CKR_OPERATION_ACTIVE, true},
        {"C_FindObjectsInit while signing",
         [](Session& s) {
             EXPECT_EQ(SignInit(s), CKR_OK);
             return s.module.C_FindObjectsInit(s.handle, nullptr, 0);
         },
         CKR_OPERATION_ACTIVE, true},
        {"C_SignInit while searching",
         [](Session& s) {
             EXPECT_EQ(s.module.C_FindObjectsInit(s.handle, nullptr, 0), CKR_OK);
             CK_RV rv = SignInit(s);
             EXPECT_EQ(s.module.C_FindObjectsFinal(s.handle), CKR_OK);
             return rv;
         },
         CKR_OPERATION_ACTIVE, false},
        {"C_FindObjects without C_FindObjectsInit",
         [](Session& s) {
             CK_OBJECT_HANDLE found = 0;
             CK_ULONG count = 0;
             return s.module.C_FindObjects(s.handle, &found, 1, &count);
         },
         CKR_OPERATION_NOT_INITIALIZED, false},
        {"C_FindObjectsFinal without a search",
         [](Session& s) { return s.module.C_FindObjectsFinal(s.handle); },
         CKR_OPERATION_NOT_INITIALIZED, false},
        {"C_FindObjects with a null handle array",
         [](Session& s) {
             EXPECT_EQ(s.module.C_FindObjectsInit(s.handle, nullptr, 0), CKR_OK);
             CK_ULONG count = 0;
             CK_RV rv = s.module.C_FindObjects(s.handle, nullptr, 1, &count);
             EXPECT_EQ(s.module.C_FindObjectsFinal(s.handle), CKR_OK);
             return rv;
         },
         CKR_ARGUMENTS_BAD, false},
        {"C_GetAttributeValue with a null template",
         [](Session& s) {
             return s.module.C_GetAttributeValue(s.handle, s.certificate, nullptr, 0);
         },
         CKR_ARGUMENTS_BAD, false},
        {"C_GetAttributeValue of an object that does not exist",
         [](Session& s) {
             CK_ATTRIBUTE id{CKA_ID, nullptr, 0};
             return s.module.C_GetAttributeValue(s.handle, 0x7fff0000, &id, 1);
         },
         CKR_OBJECT_HANDLE_INVALID, false},
        {"C_SignInit on a session that does not exist",
         [](Session& s) { return s.module.C_SignInit(s.handle + 1000, &kSha256, s.key); },
         CKR_SESSION_HANDLE_INVALID, false},
        {"C_FindObjectsInit on a session that does not exist",
         [](Session& s) { return s.module.C_FindObjectsInit(s.handle + 1000, nullptr, 0); },
         CKR_SESSION_HANDLE_INVALID, false},
        {"C_SignInit without a mechanism",
         [](Session& s) { return s.module.C_SignInit(s.handle, nullptr, s.key); },
         CKR_ARGUMENTS_BAD, false},
    };
}

// Runs every case on a fresh session of an initialised module.
void RunCases(Pkcs11Library& module, CK_SLOT_ID slot, const std::string& pin) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(module.C_Initialize(nullptr), CKR_OK);
        Session s{module};
        ASSERT_EQ(module.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                       &s.handle),
                  CKR_OK);
        std::string pinText = pin;
        ASSERT_EQ(module.C_Login(s.handle, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pinText.data()),
                                 pinText.size()),
                  CKR_OK);
        s.key = FindFirst(module, s.handle, CKO_PRIVATE_KEY);
        s.certificate = FindFirst(module, s.handle, CKO_CERTIFICATE);
        EXPECT_EQ(c.call(s), c.expected);
        EXPECT_EQ(SignInit(s) == CKR_OPERATION_ACTIVE, c.signingActive);
        ASSERT_EQ(module.C_Finalize(nullptr), CKR_OK);
    }
}

CK_RV LoginWithNullPin(Pkcs11Library& module, CK_SLOT_ID slot) {
    EXPECT_EQ(module.C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(module.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_RV rv = module.C_Login(session, CKU_USER, nullptr, 0);
    EXPECT_EQ(module.C_Finalize(nullptr), CKR_OK);
    return rv;
}

CK_SLOT_ID FirstSlot(Pkcs11Library& module) {
    EXPECT_EQ(module.C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    EXPECT_EQ(module.C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> slots(count);
    EXPECT_EQ(module.C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
    EXPECT_EQ(module.C_Finalize(nullptr), CKR_OK);
    return slots.empty() ? 0 : slots.front();
}

CK_ULONG CountOf(Pkcs11Library& module, CK_SESSION_HANDLE session, CK_ULONG klass) {
    CK_ATTRIBUTE search{CKA_CLASS, &klass, sizeof klass};
    std::vector<CK_OBJECT_HANDLE> found(16);
    CK_ULONG count = 0;
    EXPECT_EQ(module.C_FindObjectsInit(session, &search, 1), CKR_OK);
    EXPECT_EQ(module.C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(module.C_FindObjectsFinal(session), CKR_OK);
    return count;
}

Session OpenLoggedIn(Pkcs11Library& module, CK_SLOT_ID slot, std::string pin) {
    Session s{module};
    EXPECT_EQ(module.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &s.handle),
              CKR_OK);
    EXPECT_EQ(
        module.C_Login(s.handle, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()),
        CKR_OK);
    s.key = FindFirst(module, s.handle, CKO_PRIVATE_KEY);
    return s;
}

// A token kept in files whose files go and come back: what each step answers, as a transcript.
// `files(false)` takes them away, `files(true)` brings them back.
std::vector<std::string> FilesGoAndComeBack(Pkcs11Library& module, CK_SLOT_ID slot,
                                            const std::string& pin,
                                            const std::function<void(bool)>& files) {
    std::vector<std::string> said;
    auto note = [&](const char* step, CK_RV rv) { said.push_back(step + std::to_string(rv)); };
    EXPECT_EQ(module.C_Initialize(nullptr), CKR_OK);
    Session s = OpenLoggedIn(module, slot, pin);
    // An operation begun before they go has what it needs.
    EXPECT_EQ(SignInit(s), CKR_OK);
    files(false);
    static CK_BYTE one = 'x';
    note("sign begun before: ", SignInto(s, &one, 1));
    files(true);
    note("certificates afterwards: ", CountOf(module, s.handle, CKO_CERTIFICATE));
    // A look while they are away loses the objects, also once they are back.
    files(false);
    note("sign init while away: ", SignInit(s));
    note("certificates while away: ", CountOf(module, s.handle, CKO_CERTIFICATE));
    files(true);
    note("sign init once back: ", SignInit(s));
    note("certificates once back: ", CountOf(module, s.handle, CKO_CERTIFICATE));
    EXPECT_EQ(module.C_Finalize(nullptr), CKR_OK);
    files(false);
    note("initialize while away: ", module.C_Initialize(nullptr));
    files(true);
    note("initialize once back: ", module.C_Initialize(nullptr));
    Session fresh = OpenLoggedIn(module, slot, pin);
    note("sign init afresh: ", SignInit(fresh));
    EXPECT_EQ(module.C_Finalize(nullptr), CKR_OK);
    return said;
}

// The certificates' count after the first step is the token's own, added by each test.
const std::vector<std::string> kFilesTranscript = {
    "sign begun before: 0",       "certificates afterwards: ", "sign init while away: 130",
    "certificates while away: 0", "sign init once back: 130",  "certificates once back: 0",
    "initialize while away: 5",   "initialize once back: 0",   "sign init afresh: 0"};

class SoftHsmStrictness : public SoftHsmSuite {};

TEST_F(SoftHsmStrictness, RefusesTheTableOfBadCalls) {
    Pkcs11Library module(SoftHsmToken::kModulePath);
    RunCases(module, FirstSlot(module), Token().Pin());
    EXPECT_EQ(LoginWithNullPin(module, FirstSlot(module)), CKR_ARGUMENTS_BAD);
}

TEST_F(SoftHsmStrictness, LosesTheObjectsOfFilesThatWentUntilInitialisedAgain) {
    Pkcs11Library module(SoftHsmToken::kModulePath);
    std::vector<std::string> expected = kFilesTranscript;
    expected[1] += std::to_string(Token().Certificates().size());
    EXPECT_EQ(FilesGoAndComeBack(module, FirstSlot(module), Token().Pin(),
                                 [](bool back) { back ? Token().Reinsert() : Token().Pull(); }),
              expected);
}

// Slot 1 with a signer's certificate and key, PIN "1234".
void ConfigureSigner(const MockModule& mock) {
    const TestCerts::Cert signer = TestCerts::Make({.commonName = "Strict Signer"});
    mock.Configure(MockConfigBuilder()
                       .Slot(1, "1234")
                       .Certificate(signer.der, CkaIdOf("signer"))
                       .PrivateKey(signer.key.get(), CkaIdOf("signer"))
                       .Build());
}

TEST(MockModuleStrictness, LosesTheObjectsOfFilesThatWentAsSoftHsmDoes) {
    MockModule mock;
    ConfigureSigner(mock);
    std::vector<std::string> expected = kFilesTranscript;
    expected[1] += "1";
    EXPECT_EQ(
        FilesGoAndComeBack(mock, 1, "1234", [&](bool back) { mock.SetTokenFilesPresent(1, back); }),
        expected);
}

TEST(MockModuleStrictness, RefusesTheSameTableWithTheSameCodes) {
    MockModule mock;
    ConfigureSigner(mock);
    RunCases(mock, 1, "1234");
    EXPECT_EQ(LoginWithNullPin(mock, 1), CKR_ARGUMENTS_BAD);
}

}  // namespace
