// The SoftHSM demo token that scripts/make-demo-token.sh makes, seen through SoftHSM's own
// PKCS#11 module the way the host sees a real token.

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/MockModule.h"
#include "support/SoftHsmToken.h"
#include "support/TestCertOpenSsl.h"

namespace {

// Lets a unique_ptr own an OpenSSL certificate, so that it is also freed when an ASSERT leaves the
// test early.
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves the pointer it is given past what it read, hence the separate cursor. Bytes that
// are no certificate give a null pointer, which callers must check before use.
X509Ptr ParseDer(const Bytes& der) {
    const unsigned char* cursor = der.data();
    return X509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

// An entry that is missing gives -1 and becomes an empty string, so a test can compare with "" to
// say that the name has no such part. Text beyond 255 characters is cut off.
std::string NameEntry(X509* cert, int nid) {
    std::array<char, 256> text{};
    const int length =
        X509_NAME_get_text_by_NID(X509_get_subject_name(cert), nid, text.data(), text.size());
    return length < 0 ? std::string() : std::string(text.data(), static_cast<size_t>(length));
}

// OpenSSL gathers the addresses from the subject and the alternative names. With none it returns
// null, whose count is -1, so the loop does not run. The list belongs to the caller: the strings
// are copied before it is freed.
std::vector<std::string> Emails(X509* cert) {
    std::vector<std::string> emails;
    STACK_OF(OPENSSL_STRING)* found = X509_get1_email(cert);
    for (int i = 0; i < sk_OPENSSL_STRING_num(found); ++i) {
        emails.emplace_back(sk_OPENSSL_STRING_value(found, i));
    }
    X509_email_free(found);
    return emails;
}

// Keeps a path with spaces as one shell word. The path must not contain a single quote itself.
std::string ShellQuote(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// Replaces an earlier file of that name. The stream is a temporary and closes at the end of the
// statement, so the file is complete when openssl is started on it.
void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// PKCS#11 pads the 32-byte label with blanks and adds no zero byte, so the length is given
// explicitly and the blanks are cut off. "Penvault Demo" is 13 characters followed by 19 blanks; a
// label of blanks only gives npos + 1, which is 0, and so an empty string.
std::string TokenLabel(const CK_TOKEN_INFO& info) {
    std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
    return label.substr(0, label.find_last_not_of(' ') + 1);
}

// The templates the host searches with.
class Templates {
  public:
    // The attributes point at members of this object, so it must outlive every search made with
    // them.
    std::array<CK_ATTRIBUTE, 3> Certificates() {
        return {{{CKA_CLASS, &certClass_, sizeof certClass_},
                 {CKA_CERTIFICATE_TYPE, &certType_, sizeof certType_},
                 {CKA_TOKEN, &true_, sizeof true_}}};
    }
    // The id is taken by reference because the attribute points into the caller's bytes, which
    // must stay alive and unchanged until the search is done.
    std::array<CK_ATTRIBUTE, 4> PrivateKey(Bytes& id) {
        return {{{CKA_CLASS, &keyClass_, sizeof keyClass_},
                 {CKA_KEY_TYPE, &keyType_, sizeof keyType_},
                 {CKA_TOKEN, &true_, sizeof true_},
                 {CKA_ID, id.data(), id.size()}}};
    }

  private:
    // These are plain members and not constants, because the pValue of a CK_ATTRIBUTE is a pointer
    // to non-const data.
    CK_OBJECT_CLASS certClass_ = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certType_ = CKC_X_509;
    CK_OBJECT_CLASS keyClass_ = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType_ = CKK_RSA;
    CK_BBOOL true_ = CK_TRUE;
};

// SoftHSM loaded and initialised, with a session on the first slot holding a token, as the host
// opens it; finalised again at the end so that the next test starts from a fresh C_Initialize.
class SoftHsmSession {
  public:
    // Each step runs only if the one before it succeeded. A constructor returns no code, so the
    // results are kept in the fields, and Ready must be asked before the session is used.
    explicit SoftHsmSession(const std::string& modulePath) : lib(modulePath) {
        initRv = lib.C_Initialize(nullptr);
        if (initRv != CKR_OK) return;
        // Goes in as the room in the array, 8, and comes back as the number of slots. With no slot
        // the session is not opened and openRv keeps its error.
        CK_ULONG count = slots.size();
        slotRv = lib.C_GetSlotList(CK_TRUE, slots.data(), &count);
        slotCount = count;
        if (slotRv == CKR_OK && count > 0) {
            openRv = lib.C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                       nullptr, &session);
        }
    }
    // Finalising also closes the session, so there is no separate C_CloseSession.
    ~SoftHsmSession() { lib.C_Finalize(nullptr); }

    bool Ready() const { return initRv == CKR_OK && slotRv == CKR_OK && openRv == CKR_OK; }

    // Fetches one handle at a time until a call returns none. The search has to be ended with
    // C_FindObjectsFinal, since a session allows one at a time and the next C_FindObjectsInit
    // would be refused.
    template <size_t N>
    std::vector<CK_OBJECT_HANDLE> Find(std::array<CK_ATTRIBUTE, N> attrs) {
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(lib.C_FindObjectsInit(session, attrs.data(), N), CKR_OK);
        CK_OBJECT_HANDLE handle = 0;
        CK_ULONG count = 0;
        while (lib.C_FindObjects(session, &handle, 1, &count) == CKR_OK && count == 1) {
            found.push_back(handle);
        }
        EXPECT_EQ(lib.C_FindObjectsFinal(session), CKR_OK);
        return found;
    }

    // The two-step read the host makes: sizes first, then the values.
    CK_RV ValueAndId(CK_OBJECT_HANDLE object, Bytes& value, Bytes& id) {
        // With null pointers the first call fills in only the lengths. They size the buffers and
        // stay in the attributes, where the second call reads them as the room available. If the
        // first call fails, value and id are left as they were.
        std::array<CK_ATTRIBUTE, 2> attrs{{{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}}};
        if (const CK_RV rv = lib.C_GetAttributeValue(session, object, attrs.data(), 2);
            rv != CKR_OK) {
            return rv;
        }
        value.assign(attrs[0].ulValueLen, 0);
        id.assign(attrs[1].ulValueLen, 0);
        attrs[0].pValue = value.data();
        attrs[1].pValue = id.data();
        return lib.C_GetAttributeValue(session, object, attrs.data(), 2);
    }

    // The PIN is copied because C_Login takes a pointer to non-const bytes. The code is returned
    // and not checked here, so that tests can expect a refusal.
    CK_RV Login(const std::string& pin) {
        Bytes bytes(pin.begin(), pin.end());
        return lib.C_Login(session, CKU_USER, bytes.data(), bytes.size());
    }

    Bytes Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type, Bytes data) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        EXPECT_EQ(lib.C_SignInit(session, &mechanism, key), CKR_OK);
        // The buffer is larger than the 256-byte signatures of the demo keys, so one C_Sign call
        // is enough and no size has to be asked for first. The length that comes back then trims
        // it.
        Bytes signature(1024);
        CK_ULONG length = signature.size();
        EXPECT_EQ(lib.C_Sign(session, data.data(), data.size(), signature.data(), &length), CKR_OK);
        signature.resize(length);
        return signature;
    }

    Pkcs11Library lib;
    std::array<CK_SLOT_ID, 8> slots{};
    CK_ULONG slotCount = 0;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // The three results start as errors, so a step that was skipped reads as failed.
    CK_RV initRv = CKR_GENERAL_ERROR;
    CK_RV slotRv = CKR_GENERAL_ERROR;
    CK_RV openRv = CKR_GENERAL_ERROR;
};

class SoftHsmDemoToken : public SoftHsmSuite {
  protected:
    void SetUp() override {
        SoftHsmSuite::SetUp();
        // An ASSERT that fails in the base SetUp leaves only that function, so it has to be looked
        // for here before the token is used.
        if (HasFatalFailure()) return;
        hsm = std::make_unique<SoftHsmSession>(Token().ModulePath());
        ASSERT_TRUE(hsm->Ready()) << "C_Initialize " << hsm->initRv << ", C_GetSlotList "
                                  << hsm->slotRv << ", C_OpenSession " << hsm->openRv;
    }
    void TearDown() override {
        // The session finalises the module before the suite does its own clean-up.
        hsm.reset();
        SoftHsmSuite::TearDown();
    }

    // The id is a local that lives until Find returns, as the template needs. Without a login the
    // result is an invalid handle and a failed check, because private keys are hidden until then.
    CK_OBJECT_HANDLE KeyOf(const SoftHsmCert& cert) {
        Bytes id = cert.CkaIdBytes();
        const auto keys = hsm->Find(templates.PrivateKey(id));
        EXPECT_EQ(keys.size(), 1u) << cert.label;
        return keys.empty() ? CK_INVALID_HANDLE : keys.front();
    }

    // Verifies with the openssl command line against the certificate's public key.
    void ExpectOpensslVerifies(const SoftHsmCert& cert, const Bytes& data, const Bytes& signature,
                               const std::string& name) {
        // Each caller gives a name of its own, so the files of one check do not mix with those of
        // another.
        const std::filesystem::path dir = Token().Dir() / ("verify-" + name);
        std::filesystem::create_directories(dir);
        WriteFile(dir / "data.bin", data);
        WriteFile(dir / "sig.bin", signature);
        const auto pub =
            TestCertOpenSsl::Run("x509 -in " + ShellQuote(cert.certPem) + " -pubkey -noout -out " +
                                 ShellQuote(dir / "pub.pem"));
        ASSERT_EQ(pub.exitStatus, 0) << pub.output;
        const auto verify = TestCertOpenSsl::Run(
            "dgst -sha256 -verify " + ShellQuote(dir / "pub.pem") + " -signature " +
            ShellQuote(dir / "sig.bin") + " " + ShellQuote(dir / "data.bin"));
        EXPECT_EQ(verify.exitStatus, 0) << verify.output;
        EXPECT_NE(verify.output.find("Verified OK"), std::string::npos) << verify.output;

        // The counter-check: the last bit of the last byte is flipped, so a final line feed of 10
        // becomes 11, and the same signature must now fail. This shows that openssl really
        // compares. The data must not be empty.
        Bytes tampered = data;
        tampered.back() ^= 1;
        WriteFile(dir / "data.bin", tampered);
        const auto refused = TestCertOpenSsl::Run(
            "dgst -sha256 -verify " + ShellQuote(dir / "pub.pem") + " -signature " +
            ShellQuote(dir / "sig.bin") + " " + ShellQuote(dir / "data.bin"));
        EXPECT_NE(refused.exitStatus, 0) << "a changed byte must not verify";
    }

    Templates templates;
    std::unique_ptr<SoftHsmSession> hsm;
};

TEST_F(SoftHsmDemoToken, IsTheOneInitialisedTokenAndComesFirst) {
    auto getTokenInfo = reinterpret_cast<CK_C_GetTokenInfo>(hsm->lib.Symbol("C_GetTokenInfo"));
    int initialised = 0;
    for (CK_ULONG i = 0; i < hsm->slotCount; ++i) {
        CK_TOKEN_INFO info{};
        ASSERT_EQ(getTokenInfo(hsm->slots[i], &info), CKR_OK);
        // SoftHSM can also list a slot whose token is not initialised yet; it is passed over and
        // does not count.
        if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) continue;
        ++initialised;
        // The position matters because the session is opened on slots[0]; a token further down
        // would not be reached.
        EXPECT_EQ(i, 0u) << "the host opens the first slot with a token";
        EXPECT_EQ(TokenLabel(info), "Penvault Demo");
        EXPECT_NE(info.flags & CKF_LOGIN_REQUIRED, 0u);
    }
    EXPECT_EQ(initialised, 1);
    EXPECT_EQ(Token().Label(), "Penvault Demo");
}

TEST_F(SoftHsmDemoToken, CertificateObjectsCarryTheTextAndAZeroByteAsCkaId) {
    const auto objects = hsm->Find(templates.Certificates());
    ASSERT_EQ(objects.size(), 4u);
    std::map<std::string, Bytes> idByLabel;
    for (const CK_OBJECT_HANDLE object : objects) {
        Bytes value, id;
        ASSERT_EQ(hsm->ValueAndId(object, value, id), CKR_OK);
        const auto& certs = Token().Certificates();
        // Objects come back in no promised order, so each is matched with its description by its
        // DER bytes, and the ids are then looked up by label.
        const auto cert = std::find_if(certs.begin(), certs.end(),
                                       [&](const SoftHsmCert& c) { return c.Der() == value; });
        ASSERT_NE(cert, certs.end()) << "a certificate object that token.json does not describe";
        idByLabel[cert->label] = id;
    }
    // The zero byte is part of the stored id: "ca" has three bytes and "signer" seven. A label
    // that was not found yields empty bytes from the map and fails the comparison.
    EXPECT_EQ(idByLabel["ca"], (Bytes{'c', 'a', 0}));
    EXPECT_EQ(idByLabel["signer"], (Bytes{'s', 'i', 'g', 'n', 'e', 'r', 0}));
    EXPECT_EQ(idByLabel["noemail"], Token().Certificate("noemail").CkaIdBytes());
    EXPECT_EQ(idByLabel["expired"], Token().Certificate("expired").CkaIdBytes());
    EXPECT_EQ(Token().Certificate("expired").CkaIdBytes().size(), 8u);
}

TEST_F(SoftHsmDemoToken, PrivateKeysOfTheEndEntitiesAppearAfterLogin) {
    const SoftHsmCert& signer = Token().Certificate("signer");
    Bytes id = signer.CkaIdBytes();
    // Before the login the search itself succeeds but finds nothing. The wrong PIN that follows
    // leaves the session logged out and does not stop the right one from working.
    EXPECT_TRUE(hsm->Find(templates.PrivateKey(id)).empty());
    EXPECT_EQ(hsm->Login("000000"), CKR_PIN_INCORRECT);
    ASSERT_EQ(hsm->Login(Token().Pin()), CKR_OK);
    for (const char* label : {"signer", "noemail", "expired"}) {
        EXPECT_NE(KeyOf(Token().Certificate(label)), CK_INVALID_HANDLE) << label;
    }
    Bytes caId = Token().Certificate("ca").CkaIdBytes();
    EXPECT_TRUE(hsm->Find(templates.PrivateKey(caId)).empty())
        << "the CA's key is not on the token";
    // Ids are compared over their full length, so the six bytes of "signer" do not find the key
    // stored under seven. A search has to use the id as the certificate carries it.
    Bytes withoutZero(id.begin(), id.end() - 1);
    EXPECT_TRUE(hsm->Find(templates.PrivateKey(withoutZero)).empty());
}

TEST_F(SoftHsmDemoToken, Sha256SignatureVerifiesWithOpenssl) {
    ASSERT_EQ(hsm->Login(Token().Pin()), CKR_OK);
    const SoftHsmCert& signer = Token().Certificate("signer");
    // The zero byte in the middle shows that data is passed by length: cut at the zero, it would
    // be 5 bytes instead of 13 and the signature would not verify.
    const Bytes data{'<', 'G', 'S', 'T', '>', 0, 'r', 'e', 't', 'u', 'r', 'n', '\n'};
    // With this mechanism the token hashes the data itself, so it is handed over unhashed.
    const Bytes signature = hsm->Sign(KeyOf(signer), CKM_SHA256_RSA_PKCS, data);
    EXPECT_EQ(signature.size(), 256u);
    ExpectOpensslVerifies(signer, data, signature, "sha256");
}

TEST_F(SoftHsmDemoToken, RawRsaPkcsOverADigestInfoVerifiesAsSha256) {
    ASSERT_EQ(hsm->Login(Token().Pin()), CKR_OK);
    const SoftHsmCert& signer = Token().Certificate("noemail");
    const Bytes data{'i', 't', 'r', 0, '2', '0', '2', '6'};
    WriteFile(Token().Dir() / "itr.bin", data);
    // The digest is made by openssl and not by the token, so the token has no part in preparing
    // what it signs.
    const auto hashed = TestCertOpenSsl::Run("dgst -sha256 -binary -out " +
                                             ShellQuote(Token().Dir() / "itr.sha256") + " " +
                                             ShellQuote(Token().Dir() / "itr.bin"));
    ASSERT_EQ(hashed.exitStatus, 0) << hashed.output;
    std::ifstream in(Token().Dir() / "itr.sha256", std::ios::binary);
    const Bytes hash{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(hash.size(), 32u);
    // CKM_RSA_PKCS pads and signs but does not hash or name the hash, so the caller supplies the
    // DigestInfo: these 19 bytes and then the 32 of the digest, 51 in all. openssl accepts the
    // result as an ordinary SHA256 signature only if this prefix is right.
    Bytes digestInfo{0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    digestInfo.insert(digestInfo.end(), hash.begin(), hash.end());

    const Bytes signature = hsm->Sign(KeyOf(signer), CKM_RSA_PKCS, digestInfo);
    ExpectOpensslVerifies(signer, data, signature, "raw");
}

// Documents what pulling does to SoftHSM, which SoftHsmToken's users rely on.
TEST_F(SoftHsmDemoToken, PulledTokenEmptiesOpenSessionsAndFailsTheNextInitialize) {
    const auto before = hsm->Find(templates.Certificates());
    ASSERT_EQ(before.size(), 4u);
    Token().Pull();
    EXPECT_TRUE(Token().Pulled());
    // A pulled token raises no error in a search; it just finds nothing. The handle from before
    // fails with a code of its own when it is read.
    EXPECT_TRUE(hsm->Find(templates.Certificates()).empty());
    Bytes value, id;
    EXPECT_EQ(hsm->ValueAndId(before[0], value, id), CKR_OBJECT_HANDLE_INVALID);
    ASSERT_EQ(hsm->lib.C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(hsm->lib.C_Initialize(nullptr), CKR_GENERAL_ERROR);

    Token().Reinsert();
    // The fixture's constructor ran before the pull, so its steps are repeated by hand. The new
    // session replaces the old handle in hsm, which Find uses and which did not survive the
    // C_Finalize.
    ASSERT_EQ(hsm->lib.C_Initialize(nullptr), CKR_OK);
    // Set to the array's size again, because the call reads it as the room available.
    CK_ULONG count = hsm->slots.size();
    ASSERT_EQ(hsm->lib.C_GetSlotList(CK_TRUE, hsm->slots.data(), &count), CKR_OK);
    ASSERT_EQ(
        hsm->lib.C_OpenSession(hsm->slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &hsm->session),
        CKR_OK);
    EXPECT_EQ(hsm->Find(templates.Certificates()).size(), 4u);
}

using SoftHsmDemoCertificates = SoftHsmSuite;

TEST_F(SoftHsmDemoCertificates, DescribeTheDemoPeople) {
    const auto& certs = Token().Certificates();
    ASSERT_EQ(certs.size(), 4u);
    const X509Ptr ca = ParseDer(Token().Certificate("ca").Der());
    ASSERT_TRUE(ca);
    EXPECT_TRUE(Token().Certificate("ca").ca);
    EXPECT_FALSE(Token().Certificate("ca").key);
    // The usages are compared for equality, so an extra bit fails as much as a missing one. The CA
    // may sign certificates and revocation lists and nothing else.
    EXPECT_EQ(X509_get_key_usage(ca.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));

    const X509Ptr signer = ParseDer(Token().Certificate("signer").Der());
    ASSERT_TRUE(signer);
    EXPECT_EQ(NameEntry(signer.get(), NID_commonName), "Asha Verma");
    EXPECT_EQ(NameEntry(signer.get(), NID_organizationName), "Penvault Demo");
    EXPECT_EQ(Emails(signer.get()), std::vector<std::string>{"asha.verma@penvault.example"});
    EXPECT_EQ(X509_get_key_usage(signer.get()),
              static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_NON_REPUDIATION));

    const X509Ptr noemail = ParseDer(Token().Certificate("noemail").Der());
    ASSERT_TRUE(noemail);
    EXPECT_EQ(NameEntry(noemail.get(), NID_commonName), "Ravi Kumar");
    EXPECT_EQ(NameEntry(noemail.get(), NID_organizationName), "");
    EXPECT_TRUE(Emails(noemail.get()).empty());
    EXPECT_EQ(X509_get_key_usage(noemail.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));

    const X509Ptr expired = ParseDer(Token().Certificate("expired").Der());
    ASSERT_TRUE(expired);
    EXPECT_EQ(NameEntry(expired.get(), NID_commonName), "Old Signer");
    // A negative result means the end of validity has passed. Zero would be an error in reading
    // the time, and the strict comparison refuses that too.
    EXPECT_LT(X509_cmp_current_time(X509_get0_notAfter(expired.get())), 0);
    // Together with the check above this puts the end within the last 48 hours: later than now
    // less 172800 seconds, but not in the future.
    time_t dayBeforeYesterday = time(nullptr) - 2 * 24 * 3600;
    EXPECT_GT(X509_cmp_time(X509_get0_notAfter(expired.get()), &dayBeforeYesterday), 0)
        << "validity should end yesterday";

    for (const char* label : {"signer", "noemail", "expired"}) {
        const X509Ptr cert = ParseDer(Token().Certificate(label).Der());
        // This compares the names and key identifiers of the two certificates; it does not verify
        // the signature.
        EXPECT_EQ(X509_check_issued(ca.get(), cert.get()), X509_V_OK) << label;
        // Must hold before the next line, which dereferences the optional key path.
        ASSERT_TRUE(Token().Certificate(label).key) << label;
        EXPECT_TRUE(std::filesystem::exists(*Token().Certificate(label).key)) << label;
    }
}

TEST_F(SoftHsmDemoCertificates, PemAndDerFilesHoldTheSameCertificate) {
    for (const auto& cert : Token().Certificates()) {
        const auto converted =
            TestCertOpenSsl::Run("x509 -in " + ShellQuote(cert.certPem) + " -outform DER -out " +
                                 ShellQuote(Token().Dir() / "check.der"));
        ASSERT_EQ(converted.exitStatus, 0) << converted.output;
        std::ifstream in(Token().Dir() / "check.der", std::ios::binary);
        const Bytes der{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(der, cert.Der()) << cert.label;
    }
}

// The script itself, run over a directory of its own.
class SoftHsmScript : public ::testing::Test {
  protected:
    // A folder of this run's own, so that runs side by side do not share the script's token;
    // the script makes the token folder inside it.
    void SetUp() override {
        // mkdtemp writes the unique ending over the six X in place, so it needs a writable string.
        // root is set only after it succeeded; otherwise it stays empty and TearDown removes
        // nothing.
        std::string parent = (std::filesystem::temp_directory_path() / "pv-script-XXXXXX").string();
        ASSERT_NE(mkdtemp(parent.data()), nullptr);
        root = parent;
        dir = root / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        if (!root.empty()) std::filesystem::remove_all(root);
    }

    struct Run {
        int exitStatus;
        std::string output;
    };

    // The shell prints the exit status as a last line behind the script's output, and it is split
    // off again: "usage: x", a line end and "exit=1" give status 1 and the text before it. rfind
    // takes the last "exit=", so the script may print one too. Without that line the status is -1.
    Run Script(const std::string& arguments, const std::string& environment = "") {
        const std::string command =
            environment + " " + ShellQuote(kScript) + " " + arguments + " 2>&1; echo \"exit=$?\"";
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        std::array<char, 512> buffer{};
        while (pipe != nullptr && fgets(buffer.data(), buffer.size(), pipe))
            output += buffer.data();
        if (pipe != nullptr) pclose(pipe);
        const auto at = output.rfind("exit=");
        if (at == std::string::npos) return {-1, output};
        return {std::stoi(output.substr(at + 5)), output.substr(0, at)};
    }

    // SoftHSM keeps each token in a directory of its own, so directories are counted and plain
    // files are not. The tokens folder must exist, or the iterator throws.
    int InitialisedTokens() {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "tokens")) {
            count += entry.is_directory() ? 1 : 0;
        }
        return count;
    }

    static inline const std::filesystem::path kScript =
        std::filesystem::path(PV_SOURCE_DIR) / "scripts" / "make-demo-token.sh";
    std::filesystem::path root;
    std::filesystem::path dir;
};

TEST_F(SoftHsmScript, RunningAgainRecreatesTheTokenWithTheNewPin) {
    const Run first = Script(ShellQuote(dir));
    ASSERT_EQ(first.exitStatus, 0) << first.output;
    // The variable stands in front of the command and so applies to this one run, leaving the
    // test's own environment alone.
    const Run second = Script(ShellQuote(dir), "PV_DEMO_PIN=246810");
    ASSERT_EQ(second.exitStatus, 0) << second.output;
    // A run that added a token instead of replacing the old one would leave two directories here.
    EXPECT_EQ(InitialisedTokens(), 1);
    std::ifstream description(dir / "token.json");
    const auto json = nlohmann::json::parse(description);
    EXPECT_EQ(json.at("pin"), "246810");
    std::ifstream env(dir / "env");
    const std::string line{std::istreambuf_iterator<char>(env), std::istreambuf_iterator<char>()};
    EXPECT_EQ(line, "export SOFTHSM2_CONF=" + (dir / "softhsm2.conf").string() + "\n");

    const char* previous = getenv("SOFTHSM2_CONF");
    // Copied because setenv may invalidate the pointer from getenv. Afterwards the pointer serves
    // only to tell a variable that was unset from one that was empty.
    const std::string saved = previous ? previous : "";
    setenv("SOFTHSM2_CONF", (dir / "softhsm2.conf").c_str(), 1);
    {
        // SoftHSM reads the configuration when it is initialised, so the variable is set before
        // this. The block ends the session, and with it finalises the module, before the old
        // setting returns.
        SoftHsmSession hsm(SoftHsmToken::kModulePath);
        EXPECT_TRUE(hsm.Ready());
        EXPECT_EQ(hsm.Login("123456"), CKR_PIN_INCORRECT);
        EXPECT_EQ(hsm.Login("246810"), CKR_OK);
    }
    if (previous) {
        setenv("SOFTHSM2_CONF", saved.c_str(), 1);
    } else {
        unsetenv("SOFTHSM2_CONF");
    }
}

TEST_F(SoftHsmScript, RefusesAShortPinAndAMissingDirectoryArgument) {
    // Here the PIN is the second argument and not the variable; two characters are below the
    // minimum of four. The missing token.json shows that the refusal comes before the token is
    // described.
    const Run shortPin = Script(ShellQuote(dir) + " 12");
    EXPECT_NE(shortPin.exitStatus, 0);
    EXPECT_NE(shortPin.output.find("user PIN must be 4 to 255 characters long"), std::string::npos)
        << shortPin.output;
    EXPECT_FALSE(std::filesystem::exists(dir / "token.json"));

    const Run noArguments = Script("");
    EXPECT_NE(noArguments.exitStatus, 0);
    EXPECT_NE(noArguments.output.find("usage:"), std::string::npos) << noArguments.output;
}

}  // namespace
