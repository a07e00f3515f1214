// What SoftHSM refuses, the test module refuses with the same code: one table of calls run
// against both, so that a host tested against the test module cannot rely on leniency that a
// real module does not have.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/MockModule.h"
#include "support/SoftHsmToken.h"
#include "support/TestCerts.h"

namespace {

// An open, logged-in session and the handles of a private RSA key and a private EC P-256 key in
// it.
struct Session {
    // Only a reference, so the module must outlive the session. Nothing here closes the session
    // either: the helpers end it with C_Finalize.
    Pkcs11Library& module;
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE handle = 0;
    CK_OBJECT_HANDLE key = 0;
    CK_OBJECT_HANDLE ecKey = 0;
    CK_OBJECT_HANDLE certificate = 0;
};

// The first object of the class, and of the key type when one is given.
CK_OBJECT_HANDLE FindFirst(Pkcs11Library& module, CK_SESSION_HANDLE session, CK_ULONG klass,
                           std::optional<CK_KEY_TYPE> keyType = std::nullopt) {
    // Without a key type this holds 0, which is also the value of CKK_RSA. The search below
    // therefore passes only its first entry in that case; passing both would quietly narrow it to
    // RSA keys.
    CK_KEY_TYPE type = keyType.value_or(0);
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &klass, sizeof klass}, {CKA_KEY_TYPE, &type, sizeof type}};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    EXPECT_EQ(module.C_FindObjectsInit(session, search, keyType ? 2 : 1), CKR_OK);
    EXPECT_EQ(module.C_FindObjects(session, &found, 1, &count), CKR_OK);
    EXPECT_EQ(module.C_FindObjectsFinal(session), CKR_OK);
    // At most one handle was asked for, so this shows that there is a match, not that it is the
    // only one. When nothing matches, the test is marked failed and 0 is returned.
    EXPECT_EQ(count, 1u);
    return found;
}

// Not const, because C_SignInit takes a pointer to a mechanism it may write to. Both mechanisms go
// without a parameter.
CK_MECHANISM kSha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
CK_MECHANISM kEcdsa{CKM_ECDSA, nullptr, 0};

CK_RV SignInit(Session& s) { return s.module.C_SignInit(s.handle, &kSha256, s.key); }

// Signs with the operation already begun on the session. `room` is only the size the module is
// told; the buffer behind it has 1024 bytes whatever is passed, so a room of 10 tests the module's
// size check without risking an overrun. `room` must not exceed 1024.
CK_RV SignInto(Session& s, CK_BYTE* data, CK_ULONG length, CK_ULONG room = 1024,
               CK_ULONG* signatureLength = nullptr) {
    Bytes signature(1024);
    CK_ULONG given = room;
    CK_RV rv = s.module.C_Sign(s.handle, data, length, signature.data(), &given);
    // Handed back on failure too: after CKR_BUFFER_TOO_SMALL it is the length the module needs.
    if (signatureLength != nullptr) *signatureLength = given;
    return rv;
}

// CKM_ECDSA signs whatever bytes it is given, and gives r||s of the curve's size: 64 bytes for
// P-256.
CK_RV EcdsaSignatureOfLength(Session& s, CK_ULONG dataLength) {
    // 0x42 followed by 99 zero bytes. `dataLength` may be anything from 0 to 100, and 0 still
    // passes a real pointer, which the modules treat differently from a null one.
    static CK_BYTE data[100] = {0x42};
    EXPECT_EQ(s.module.C_SignInit(s.handle, &kEcdsa, s.ecKey), CKR_OK);
    CK_ULONG length = 0;
    CK_RV rv = SignInto(s, data, dataLength, 1024, &length);
    // The length stays at 64 for 0, 32 and 100 bytes of input, since it follows from the curve: r
    // and s take 32 bytes each.
    EXPECT_EQ(length, 64u) << dataLength << " bytes";
    return rv;
}

// Asks for the mechanisms of the session's slot, or of one `slotOffset` further on to reach a slot
// that does not exist. Leaving out the list asks for the count alone; leaving out the count is an
// error the module has to notice.
CK_RV MechanismListCount(Session& s, CK_ULONG room, bool withList, bool withCount,
                         CK_SLOT_ID slotOffset = 0) {
    // Always 256 entries, whatever room the module is told of, so `room` must not go beyond that.
    std::vector<CK_MECHANISM_TYPE> types(256);
    CK_ULONG count = room;
    CK_RV rv = s.module.C_GetMechanismList(s.slot + slotOffset, withList ? types.data() : nullptr,
                                           withCount ? &count : nullptr);
    // Both codes come with the full number of mechanisms. With room for two, a count left
    // untouched would still be 2 and fail here. After other codes the count means nothing and is
    // not looked at.
    if (rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL) {
        EXPECT_GT(count, 3u);
    }
    // Cut to what the module wrote, so that the search does not run over unused entries.
    if (rv == CKR_OK && withList) {
        types.resize(count);
        for (CK_MECHANISM_TYPE needed : {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_ECDSA})
            EXPECT_NE(std::find(types.begin(), types.end(), needed), types.end()) << needed;
    }
    return rv;
}

// One row of the table. RunCases puts the name in the trace of a failure, compares the code, and
// then probes whether a signing operation is left.
struct Case {
    const char* name;
    // Runs the call under test after whatever set-up it needs; returns its code.
    std::function<CK_RV(Session&)> call;
    CK_RV expected;
    // Whether a signing operation is still active afterwards.
    bool signingActive;
};

std::vector<Case> Cases() {
    // Static, so that the lambdas can use it without a capture and it is still there when they
    // run, after Cases() has returned.
    static CK_BYTE one = 'x';
    return {
        {"C_Sign with a null buffer and length 0",
         [](Session& s) {
             // A refusal for bad arguments leaves the operation active, so the caller could still
             // sign properly. The same goes for the null length pointer in the next row.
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
             // The counterpart of the null buffer: the length is 0 here too, but the pointer is
             // real, so the module signs the empty message and the operation ends.
             EXPECT_EQ(SignInit(s), CKR_OK);
             return SignInto(s, &one, 0);
         },
         CKR_OK, false},
        {"C_Sign without C_SignInit", [](Session& s) { return SignInto(s, &one, 1); },
         CKR_OPERATION_NOT_INITIALIZED, false},
        {"C_SignInit while signing",
         [](Session& s) {
             // The second call is refused, and the operation begun by the first one survives it.
             EXPECT_EQ(SignInit(s), CKR_OK);
             return SignInit(s);
         },
         CKR_OPERATION_ACTIVE, true},
        {"C_FindObjectsInit while signing",
         [](Session& s) {
             // Searching and signing shut each other out on one session. This row tries the search
             // second, a later one tries it first.
             EXPECT_EQ(SignInit(s), CKR_OK);
             return s.module.C_FindObjectsInit(s.handle, nullptr, 0);
         },
         CKR_OPERATION_ACTIVE, true},
        {"C_SignInit while searching",
         [](Session& s) {
             EXPECT_EQ(s.module.C_FindObjectsInit(s.handle, nullptr, 0), CKR_OK);
             CK_RV rv = SignInit(s);
             // The search has to end before the row returns. RunCases probes with another
             // C_SignInit, which would answer CKR_OPERATION_ACTIVE for an open search as well and
             // be taken for a signing operation.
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
             // Ended here for the same reason as above: an open search would upset the probe.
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
             // A null value pointer asks for the length only, so the handle is the one thing wrong
             // with the call.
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
        {"CKM_ECDSA over a SHA-256 digest",
         [](Session& s) { return EcdsaSignatureOfLength(s, 32); }, CKR_OK, false},
        {"CKM_ECDSA over an empty message", [](Session& s) { return EcdsaSignatureOfLength(s, 0); },
         CKR_OK, false},
        {"CKM_ECDSA over more bytes than the curve's order",
         [](Session& s) { return EcdsaSignatureOfLength(s, 100); }, CKR_OK, false},
        {"CKM_ECDSA into a buffer too small",
         [](Session& s) {
             EXPECT_EQ(s.module.C_SignInit(s.handle, &kEcdsa, s.ecKey), CKR_OK);
             static CK_BYTE digest[32] = {};
             CK_ULONG length = 0;
             // The module is told of 10 bytes where the signature takes 64. It has to give the
             // needed length and keep the operation, so that a caller can try again with a larger
             // buffer.
             CK_RV rv = SignInto(s, digest, sizeof digest, 10, &length);
             EXPECT_EQ(length, 64u) << "the length it needs";
             return rv;
         },
         CKR_BUFFER_TOO_SMALL, true},
        {"CKM_ECDSA_SHA256, which the token does not offer",
         [](Session& s) {
             // The key fits the mechanism, so the refusal comes from the token not offering it,
             // and no operation begins.
             CK_MECHANISM hashing{CKM_ECDSA_SHA256, nullptr, 0};
             return s.module.C_SignInit(s.handle, &hashing, s.ecKey);
         },
         CKR_MECHANISM_INVALID, false},
        {"C_GetMechanismList for the count",
         [](Session& s) { return MechanismListCount(s, 0, false, true); }, CKR_OK, false},
        {"C_GetMechanismList with room for all",
         [](Session& s) { return MechanismListCount(s, 256, true, true); }, CKR_OK, false},
        {"C_GetMechanismList with room for two",
         [](Session& s) { return MechanismListCount(s, 2, true, true); }, CKR_BUFFER_TOO_SMALL,
         false},
        {"C_GetMechanismList without a count",
         [](Session& s) { return MechanismListCount(s, 0, false, false); }, CKR_ARGUMENTS_BAD,
         false},
        {"C_GetMechanismList of a slot that does not exist",
         [](Session& s) { return MechanismListCount(s, 0, false, true, 1000); },
         CKR_SLOT_ID_INVALID, false},
    };
}

// Runs every case on a fresh session of an initialised module.
void RunCases(Pkcs11Library& module, CK_SLOT_ID slot, const std::string& pin) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        // Each case gets its own C_Initialize and C_Finalize, so an operation that one row leaves
        // active cannot reach the next. A failed assert ends the whole run, since later rows would
        // start from an unknown state.
        ASSERT_EQ(module.C_Initialize(nullptr), CKR_OK);
        Session s{module, slot};
        ASSERT_EQ(module.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                       &s.handle),
                  CKR_OK);
        // C_Login takes a pointer to non-const text, so it gets a copy.
        std::string pinText = pin;
        ASSERT_EQ(module.C_Login(s.handle, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pinText.data()),
                                 pinText.size()),
                  CKR_OK);
        // Found only now because private objects are not visible to a search before the user has
        // logged in. The token must hold an RSA key, an EC key and a certificate.
        s.key = FindFirst(module, s.handle, CKO_PRIVATE_KEY, CKK_RSA);
        s.ecKey = FindFirst(module, s.handle, CKO_PRIVATE_KEY, CKK_EC);
        s.certificate = FindFirst(module, s.handle, CKO_CERTIFICATE);
        EXPECT_EQ(c.call(s), c.expected);
        // A new C_SignInit serves as the probe: it answers CKR_OPERATION_ACTIVE only if an
        // operation is still there. It must come after the call under test, and if it begins an
        // operation itself, C_Finalize below drops it.
        EXPECT_EQ(SignInit(s) == CKR_OPERATION_ACTIVE, c.signingActive);
        ASSERT_EQ(module.C_Finalize(nullptr), CKR_OK);
    }
}

// A mechanism of the other key type never signs, and leaves no operation behind. The standard
// has C_SignInit refuse it (CKR_KEY_TYPE_INCONSISTENT, as the test module does); SoftHSM takes
// it and fails the C_Sign.
void RefusesMechanismsOfTheOtherKeyType(Pkcs11Library& module, CK_SLOT_ID slot,
                                        const std::string& pin) {
    // A mechanism and the kind of key that does not fit it.
    struct Mismatch {
        const char* name;
        CK_MECHANISM_TYPE mechanism;
        bool onEcKey;
    };
    const Mismatch mismatches[] = {{"CKM_SHA256_RSA_PKCS on an EC key", CKM_SHA256_RSA_PKCS, true},
                                   {"CKM_RSA_PKCS on an EC key", CKM_RSA_PKCS, true},
                                   {"CKM_ECDSA on an RSA key", CKM_ECDSA, false}};
    for (const Mismatch& m : mismatches) {
        SCOPED_TRACE(m.name);
        ASSERT_EQ(module.C_Initialize(nullptr), CKR_OK);
        Session s{module, slot};
        // A read-only session is enough, since signing changes no object.
        ASSERT_EQ(module.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s.handle),
                  CKR_OK);
        std::string pinText = pin;
        ASSERT_EQ(module.C_Login(s.handle, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pinText.data()),
                                 pinText.size()),
                  CKR_OK);
        s.key = FindFirst(module, s.handle, CKO_PRIVATE_KEY, m.onEcKey ? CKK_EC : CKK_RSA);
        CK_MECHANISM mechanism{m.mechanism, nullptr, 0};
        static CK_BYTE digest[32] = {};
        CK_RV rv = module.C_SignInit(s.handle, &mechanism, s.key);
        // Either refusal will do. If C_SignInit fails, its code stands; if it succeeds, the code
        // of C_Sign takes its place and has to be the failure.
        if (rv == CKR_OK) rv = SignInto(s, digest, sizeof digest);
        EXPECT_NE(rv, CKR_OK);
        // Checks that the failed attempt left nothing active. The code itself is not compared,
        // because one module takes this call and the other refuses it.
        EXPECT_NE(module.C_SignInit(s.handle, &mechanism, s.key), CKR_OPERATION_ACTIVE);
        ASSERT_EQ(module.C_Finalize(nullptr), CKR_OK);
    }
}

// One more private key on the demo token, written the way issuers' tools write keys; `options`
// go to pkcs11-tool.
void AddKey(const SoftHsmToken& token, EVP_PKEY* key, const std::string& idHex,
            const std::string& label, const std::string& options = "") {
    // The label names the PEM file and also goes into the command unquoted, so it has to be a
    // single shell word. `options` is unquoted as well, which lets it carry several arguments or
    // none.
    const std::filesystem::path pem = token.Dir() / (label + ".pem");
    // The temporary stream closes at the end of this statement, so the key is completely written
    // before the tool reads it.
    std::ofstream(pem) << PrivateKeyPem(key);
    std::string output;
    // The tool's error output is joined to its normal output, so that a failure below can show
    // what it said.
    FILE* pipe =
        popen(("pkcs11-tool --module '" + token.ModulePath() + "' --token-label '" + token.Label() +
               "' --login --pin '" + token.Pin() + "' --write-object '" + pem.string() +
               "' --type privkey --id " + idHex + " --label " + label + " " + options + " 2>&1")
                  .c_str(),
              "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // Called only after the output has been read to its end; otherwise the tool could be stuck
    // writing to a full pipe while pclose waits for it.
    ASSERT_EQ(pclose(pipe), 0) << output;
}

// One EC P-256 key.
void AddEcKey(const SoftHsmToken& token) {
    // The temporary that owns the key lives until the call returns, so the bare pointer stays
    // valid throughout. The id is the hex form of the bytes ConfigureSigner gives the test
    // module's EC key.
    AddKey(token, TestCerts::EcKey("P-256").get(), "ec00", "ec-strict");
}

// The identifier of a key that wants the PIN again for each signature.
const Bytes kAlwaysId = {0xa1, 0x1a};

// Looks for class and id together, because a certificate commonly carries the same CKA_ID as its
// key. The id is taken by value since the attribute needs a pointer to non-const bytes.
CK_OBJECT_HANDLE FindKey(Pkcs11Library& module, CK_SESSION_HANDLE session, Bytes id) {
    CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &klass, sizeof klass}, {CKA_ID, id.data(), id.size()}};
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    EXPECT_EQ(module.C_FindObjectsInit(session, search, 2), CKR_OK);
    EXPECT_EQ(module.C_FindObjects(session, &found, 1, &count), CKR_OK);
    EXPECT_EQ(module.C_FindObjectsFinal(session), CKR_OK);
    EXPECT_EQ(count, 1u);
    return found;
}

// What the logins answer, the context-specific one around the operations of a key that wants
// the PIN for each signature (kAlwaysId) and of one that does not (`plainId`), as a transcript.
std::vector<std::string> ContextLogins(Pkcs11Library& module, CK_SLOT_ID slot,
                                       const std::string& pin, const Bytes& plainId) {
    std::vector<std::string> said;
    // Writes the code in decimal after the step, for example "user login: 0" for CKR_OK. The texts
    // are part of the comparison with kContextTranscript.
    auto note = [&](const char* step, CK_RV rv) { said.push_back(step + std::to_string(rv)); };
    CK_SESSION_HANDLE session = 0;
    // An absent text becomes a null pointer with length 0, which is not the same call as one with
    // an empty PIN.
    auto login = [&](CK_USER_TYPE user, std::optional<std::string> text) {
        return module.C_Login(
            session, user,
            text ? reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text->data())) : nullptr,
            text ? text->size() : 0);
    };
    static CK_BYTE data[] = "pay 100";
    auto sign = [&](CK_ULONG room) {
        Bytes signature(1024);
        // As in SignInto, only the size told to the module varies; the buffer stays at 1024 bytes.
        CK_ULONG length = room;
        // Seven bytes, leaving out the terminating zero of the array.
        return module.C_Sign(session, data, 7, signature.data(), &length);
    };
    EXPECT_EQ(module.C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(
        module.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
        CKR_OK);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(reinterpret_cast<CK_C_GetTokenInfo>(module.Symbol("C_GetTokenInfo"))(slot, &info),
              CKR_OK);
    // Recorded because the short-PIN step depends on it: "12" has two characters where the least
    // is 4.
    said.push_back("PIN lengths: " + std::to_string(info.ulMinPinLen) + " to " +
                   std::to_string(info.ulMaxPinLen));
    note("context login before the user's: ", login(CKU_CONTEXT_SPECIFIC, pin));
    note("user login with a PIN shorter than the least: ", login(CKU_USER, "12"));
    note("user login: ", login(CKU_USER, pin));
    // The handles are looked up after the user's login, as private keys are hidden until then.
    const CK_OBJECT_HANDLE always = FindKey(module, session, kAlwaysId);
    const CK_OBJECT_HANDLE plain = FindKey(module, session, plainId);
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
    note("context login without an operation: ", login(CKU_CONTEXT_SPECIFIC, pin));
    // For the plain key the context login is refused with 145, but the operation it was aimed at
    // stays and signs.
    EXPECT_EQ(module.C_SignInit(session, &mechanism, plain), CKR_OK);
    note("context login for a key that does not want it: ", login(CKU_CONTEXT_SPECIFIC, pin));
    note("that key signs: ", sign(1024));
    EXPECT_EQ(module.C_SignInit(session, &mechanism, always), CKR_OK);
    // The signature is refused with 257, CKR_USER_NOT_LOGGED_IN, and that ends the operation: the
    // next attempt gives 145. This is why a new C_SignInit follows.
    note("sign without the context login: ", sign(1024));
    note("sign once more: ", sign(1024));
    EXPECT_EQ(module.C_SignInit(session, &mechanism, always), CKR_OK);
    // Neither the wrong PIN nor the missing one ends the operation, so the right PIN still counts
    // afterwards. Giving it a second time is refused with 145, yet the signature goes through.
    note("wrong PIN: ", login(CKU_CONTEXT_SPECIFIC, "0000"));
    note("no PIN: ", login(CKU_CONTEXT_SPECIFIC, std::nullopt));
    note("right PIN: ", login(CKU_CONTEXT_SPECIFIC, pin));
    note("once more: ", login(CKU_CONTEXT_SPECIFIC, pin));
    note("signs: ", sign(1024));
    // The signature used up the operation and the login with it, so there is nothing left to log
    // in for.
    note("after the signature: ", login(CKU_CONTEXT_SPECIFIC, pin));
    EXPECT_EQ(module.C_SignInit(session, &mechanism, always), CKR_OK);
    note("right PIN at once: ", login(CKU_CONTEXT_SPECIFIC, pin));
    // A buffer too small costs neither the operation nor the context login: the next call signs
    // without asking for the PIN again.
    note("too small a buffer: ", sign(10));
    note("then signs: ", sign(1024));
    EXPECT_EQ(module.C_Finalize(nullptr), CKR_OK);
    return said;
}

// Expected from SoftHSM and the test module alike. The numbers are PKCS#11 return codes in
// decimal: 7 is CKR_ARGUMENTS_BAD, 145 CKR_OPERATION_NOT_INITIALIZED, 160 CKR_PIN_INCORRECT, 257
// CKR_USER_NOT_LOGGED_IN and 336 CKR_BUFFER_TOO_SMALL. A changed step in ContextLogins needs its
// line changed here, in the same place.
const std::vector<std::string> kContextTranscript = {
    "PIN lengths: 4 to 255",
    "context login before the user's: 145",
    "user login with a PIN shorter than the least: 160",
    "user login: 0",
    "context login without an operation: 145",
    "context login for a key that does not want it: 145",
    "that key signs: 0",
    "sign without the context login: 257",
    "sign once more: 145",
    "wrong PIN: 160",
    "no PIN: 7",
    "right PIN: 0",
    "once more: 145",
    "signs: 0",
    "after the signature: 145",
    "right PIN at once: 0",
    "too small a buffer: 336",
    "then signs: 0"};

// Kept out of the table because RunCases has logged the user in before a row runs, while this call
// needs a session without a login. It initialises and finalises the module itself.
CK_RV LoginWithNullPin(Pkcs11Library& module, CK_SLOT_ID slot) {
    EXPECT_EQ(module.C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(module.C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_RV rv = module.C_Login(session, CKU_USER, nullptr, 0);
    EXPECT_EQ(module.C_Finalize(nullptr), CKR_OK);
    return rv;
}

// Initialises and finalises the module itself, so it may be called only while the module is not
// initialised. The slot is used after a later C_Initialize, so its id has to stay the same across
// the two.
CK_SLOT_ID FirstSlot(Pkcs11Library& module) {
    EXPECT_EQ(module.C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    // The first call has no list and only gets the count; the second fills a list of that size.
    // CK_TRUE leaves out slots without a token.
    EXPECT_EQ(module.C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    std::vector<CK_SLOT_ID> slots(count);
    EXPECT_EQ(module.C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
    EXPECT_EQ(module.C_Finalize(nullptr), CKR_OK);
    return slots.empty() ? 0 : slots.front();
}

CK_ULONG CountOf(Pkcs11Library& module, CK_SESSION_HANDLE session, CK_ULONG klass) {
    CK_ATTRIBUTE search{CKA_CLASS, &klass, sizeof klass};
    // Room for 16 handles in a single call, so a token with more objects of the class would be
    // counted as having 16.
    std::vector<CK_OBJECT_HANDLE> found(16);
    CK_ULONG count = 0;
    EXPECT_EQ(module.C_FindObjectsInit(session, &search, 1), CKR_OK);
    EXPECT_EQ(module.C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(module.C_FindObjectsFinal(session), CKR_OK);
    return count;
}

// Opens a session on a module that is already initialised. Only the handle and `key` are filled
// in; the slot, EC key and certificate keep their zeros.
Session OpenLoggedIn(Pkcs11Library& module, CK_SLOT_ID slot, std::string pin) {
    Session s{module};
    EXPECT_EQ(module.C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &s.handle),
              CKR_OK);
    EXPECT_EQ(
        module.C_Login(s.handle, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()),
        CKR_OK);
    // No key type is given, so the first private key of any kind is taken. SignInit uses an RSA
    // mechanism, so that first key has to be an RSA one.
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
    // The files were away and came back without anything being looked up in between, so the count
    // is still the token's full number.
    note("certificates afterwards: ", CountOf(module, s.handle, CKO_CERTIFICATE));
    // A look while they are away loses the objects, also once they are back.
    files(false);
    // The look that loses the objects: the key's handle now gives 130, CKR_OBJECT_HANDLE_INVALID,
    // and keeps giving it after the files return.
    note("sign init while away: ", SignInit(s));
    note("certificates while away: ", CountOf(module, s.handle, CKO_CERTIFICATE));
    files(true);
    note("sign init once back: ", SignInit(s));
    // The session itself still works, so the search succeeds and finds 0 certificates.
    note("certificates once back: ", CountOf(module, s.handle, CKO_CERTIFICATE));
    EXPECT_EQ(module.C_Finalize(nullptr), CKR_OK);
    files(false);
    // Fails with 5, CKR_GENERAL_ERROR, and leaves the module uninitialised, so the next call can
    // succeed with 0 once the files are back.
    note("initialize while away: ", module.C_Initialize(nullptr));
    files(true);
    note("initialize once back: ", module.C_Initialize(nullptr));
    // A new session and a new key handle, since those in `s` ended with C_Finalize.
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
    // Must come before the cases, which look for an EC key in every session.
    AddEcKey(Token());
    Pkcs11Library module(SoftHsmToken::kModulePath);
    // Each helper leaves the module finalised, which is what lets FirstSlot and the next helper
    // initialise it again.
    RunCases(module, FirstSlot(module), Token().Pin());
    EXPECT_EQ(LoginWithNullPin(module, FirstSlot(module)), CKR_ARGUMENTS_BAD);
    RefusesMechanismsOfTheOtherKeyType(module, FirstSlot(module), Token().Pin());
}

TEST_F(SoftHsmStrictness, TakesAContextLoginOnlyForTheOperationThatWantsIt) {
    // The id is kAlwaysId in hex, and the option makes this the key that wants the PIN for each
    // signature.
    AddKey(Token(), TestCerts::Make({.commonName = "Always"}).key.get(), "a11a", "always",
           "--always-auth");
    Pkcs11Library module(SoftHsmToken::kModulePath);
    EXPECT_EQ(ContextLogins(module, FirstSlot(module), Token().Pin(),
                            Token().Certificate("signer").CkaIdBytes()),
              kContextTranscript);
}

TEST_F(SoftHsmStrictness, LosesTheObjectsOfFilesThatWentUntilInitialisedAgain) {
    Pkcs11Library module(SoftHsmToken::kModulePath);
    std::vector<std::string> expected = kFilesTranscript;
    // Entry 1 is the certificate count, whose text ends without a number. With two certificates it
    // becomes "certificates afterwards: 2".
    expected[1] += std::to_string(Token().Certificates().size());
    EXPECT_EQ(FilesGoAndComeBack(module, FirstSlot(module), Token().Pin(),
                                 [](bool back) { back ? Token().Reinsert() : Token().Pull(); }),
              expected);
}

// Slot 1 with a signer's certificate and key, PIN "1234".
void ConfigureSigner(const MockModule& mock) {
    // Owns the key that the builder is given as a bare pointer, so it has to live until Configure
    // has returned.
    const TestCerts::Cert signer = TestCerts::Make({.commonName = "Strict Signer"});
    mock.Configure(MockConfigBuilder()
                       .Slot(1, "1234")
                       .Certificate(signer.der, CkaIdOf("signer"))
                       .PrivateKey(signer.key.get(), CkaIdOf("signer"))
                       .PrivateKey(TestCerts::EcKey("P-256").get(), Bytes{0xec, 0x00})
                       .Build());
}

TEST(MockModuleStrictness, LosesTheObjectsOfFilesThatWentAsSoftHsmDoes) {
    MockModule mock;
    ConfigureSigner(mock);
    std::vector<std::string> expected = kFilesTranscript;
    // ConfigureSigner gives the slot a single certificate.
    expected[1] += "1";
    EXPECT_EQ(
        FilesGoAndComeBack(mock, 1, "1234", [&](bool back) { mock.SetTokenFilesPresent(1, back); }),
        expected);
}

TEST(MockModuleStrictness, TakesAContextLoginAsSoftHsmDoes) {
    MockModule mock;
    const TestCerts::Cert signer = TestCerts::Make({.commonName = "Strict Signer"});
    // No certificate is needed, as ContextLogins looks only for private keys, by id: kAlwaysId and
    // the signer's.
    mock.Configure(MockConfigBuilder()
                       .Slot(1, "1234")
                       .PrivateKey(signer.key.get(), CkaIdOf("signer"))
                       .PrivateKey(TestCerts::Make({.commonName = "Always"}).key.get(), kAlwaysId)
                       .AlwaysAuthenticate()
                       .Build());
    EXPECT_EQ(ContextLogins(mock, 1, "1234", CkaIdOf("signer")), kContextTranscript);
}

TEST(MockModuleStrictness, RefusesTheSameTableWithTheSameCodes) {
    MockModule mock;
    ConfigureSigner(mock);
    // The same rows and expected codes as for SoftHSM, so a row changed in Cases() has to hold for
    // both modules.
    RunCases(mock, 1, "1234");
    EXPECT_EQ(LoginWithNullPin(mock, 1), CKR_ARGUMENTS_BAD);
    RefusesMechanismsOfTheOtherKeyType(mock, 1, "1234");
}

}  // namespace
