/*
 * Loads a PKCS#11 module, controls the mock, builds its configuration and checks signatures with
 * OpenSSL. Pkcs11Library resolves the standard entry points and MockModule the PVMock_ ones; a
 * test hands a configuration to Configure, makes its calls and reads them back with Calls or
 * CallsTo. Apart from Slot and Fault, the builder's methods change the last slot added, so the
 * order of the chain matters. VerifiesWith picks one of three checks by the mechanism.
 */
#include "support/MockModule.h"

#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

#include "platform/Codec.h"
#include "platform/EcdsaSignature.h"

namespace {

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// CKM_RSA_PKCS and CKM_ECDSA have no digest of their own and would throw here; VerifiesWith deals
// with both beforehand.
const EVP_MD* DigestOf(CK_MECHANISM_TYPE mechanism) {
    switch (mechanism) {
        case CKM_SHA1_RSA_PKCS:
            return EVP_sha1();
        case CKM_SHA256_RSA_PKCS:
            return EVP_sha256();
        case CKM_SHA384_RSA_PKCS:
            return EVP_sha384();
        case CKM_SHA512_RSA_PKCS:
            return EVP_sha512();
        default:
            throw std::invalid_argument("not a PKCS#1 v1.5 signing mechanism: " +
                                        std::to_string(mechanism));
    }
}

// No digest is set on the context, so OpenSSL compares the bytes with the unpadded content as they
// are: the caller must pass the whole DigestInfo and not the message.
bool VerifyRaw(EVP_PKEY* publicKey, const Bytes& digestInfo, const Bytes& signature) {
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(publicKey, nullptr));
    // The chain stops at the first step that fails. EVP_PKEY_verify gives 0 for a wrong signature
    // and a negative number for an error, so only a comparison with 1 is right.
    return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
           EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digestInfo.data(),
                           digestInfo.size()) == 1;
}

// r||s as the DER Ecdsa-Sig-Value that OpenSSL verifies, over the bytes as they are.
bool VerifyEcdsa(EVP_PKEY* publicKey, const Bytes& data, const Bytes& signature) {
    // An empty result, for bytes that cannot be converted, makes the check false instead of
    // throwing.
    std::optional<Bytes> der = EcdsaSignature::DerFromRaw(signature);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(publicKey, nullptr));
    return der && ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
           EVP_PKEY_verify(ctx.get(), der->data(), der->size(), data.data(), data.size()) == 1;
}

// Hashes data with md itself, so it takes the message and not its digest. No padding is set
// because PKCS#1 v1.5 is OpenSSL's default for a plain RSA key.
bool VerifyHashed(EVP_PKEY* publicKey, const EVP_MD* md, const Bytes& data,
                  const Bytes& signature) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, publicKey) == 1 &&
           EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), data.data(),
                            data.size()) == 1;
}

}  // namespace

Pkcs11Library::Pkcs11Library(const std::string& path) {
    // RTLD_NOW resolves the library's undefined functions at once, so a missing one fails here and
    // not in the middle of a test.
    handle_.reset(dlopen(path.c_str(), RTLD_NOW));
    if (!handle_) {
        throw std::runtime_error("cannot load " + path + ": " + dlerror());
    }
    // Should a Symbol call throw, the destructor does not run, but handle_ is already a complete
    // member and still closes the library.
    C_Initialize = reinterpret_cast<CK_C_Initialize>(Symbol("C_Initialize"));
    C_Finalize = reinterpret_cast<CK_C_Finalize>(Symbol("C_Finalize"));
    C_GetSlotList = reinterpret_cast<CK_C_GetSlotList>(Symbol("C_GetSlotList"));
    C_OpenSession = reinterpret_cast<CK_C_OpenSession>(Symbol("C_OpenSession"));
    C_Login = reinterpret_cast<CK_C_Login>(Symbol("C_Login"));
    C_GetMechanismList = reinterpret_cast<CK_C_GetMechanismList>(Symbol("C_GetMechanismList"));
    C_GetAttributeValue = reinterpret_cast<CK_C_GetAttributeValue>(Symbol("C_GetAttributeValue"));
    C_FindObjectsInit = reinterpret_cast<CK_C_FindObjectsInit>(Symbol("C_FindObjectsInit"));
    C_FindObjects = reinterpret_cast<CK_C_FindObjects>(Symbol("C_FindObjects"));
    C_FindObjectsFinal = reinterpret_cast<CK_C_FindObjectsFinal>(Symbol("C_FindObjectsFinal"));
    C_SignInit = reinterpret_cast<CK_C_SignInit>(Symbol("C_SignInit"));
    C_Sign = reinterpret_cast<CK_C_Sign>(Symbol("C_Sign"));
    C_SignFinal = reinterpret_cast<CK_C_SignFinal>(Symbol("C_SignFinal"));
}

// The function pointers taken from the library must not be used after this.
void Pkcs11Library::Closer::operator()(void* handle) const { dlclose(handle); }

// Throws for a missing name, so each function looked up by a constructor is required. A module
// that offers its functions only through the standard's tables cannot be loaded this way.
void* Pkcs11Library::Symbol(const char* name) const {
    void* symbol = dlsym(handle_.get(), name);
    if (symbol == nullptr) throw std::runtime_error(std::string("module lacks ") + name);
    return symbol;
}

// The base class loads the library first, so Symbol already has a handle to search. Another
// maker's module, which lacks the PVMock_ functions, throws here.
MockModule::MockModule() : Pkcs11Library(Path()) {
    configure_ = reinterpret_cast<decltype(configure_)>(Symbol("PVMock_Configure"));
    configError_ = reinterpret_cast<decltype(configError_)>(Symbol("PVMock_ConfigError"));
    calls_ = reinterpret_cast<decltype(calls_)>(Symbol("PVMock_Calls"));
    setTokenPresent_ =
        reinterpret_cast<decltype(setTokenPresent_)>(Symbol("PVMock_SetTokenPresent"));
    setFilesPresent_ =
        reinterpret_cast<decltype(setFilesPresent_)>(Symbol("PVMock_SetTokenFilesPresent"));
}

std::string MockModule::Path() { return PV_MOCK_MODULE; }

// Throws when the mock rejects the configuration, so that a test stops at the cause and not at a
// later C_Initialize that fails.
void MockModule::Configure(const Json& config) const {
    configure_(config.dump().c_str());
    // Copied at once, as the mock's text lasts only until the next PVMock_Configure.
    const std::string error = configError_();
    if (!error.empty()) throw std::runtime_error(error);
}

// Parsing makes a copy, so the result stays usable after later calls, but it does not grow with
// them.
MockModule::Json MockModule::Calls() const { return Json::parse(calls_()); }

// Keeps the order in which the calls were made, and gives an empty array when there was none to
// fn.
MockModule::Json MockModule::CallsTo(const std::string& fn) const {
    Json matching = Json::array();
    for (const auto& call : Calls()) {
        if (call.at("fn") == fn) matching.push_back(call);
    }
    return matching;
}

void MockModule::SetTokenPresent(CK_SLOT_ID slot, bool present) const {
    setTokenPresent_(slot, present ? 1 : 0);
}

void MockModule::SetTokenFilesPresent(CK_SLOT_ID slot, bool present) const {
    setFilesPresent_(slot, present ? 1 : 0);
}

// Adds a zero byte after the text: "ab" becomes 61 62 00, three bytes. A search must use the same
// three, since Matches compares the length as well.
Bytes CkaIdOf(const std::string& text) {
    Bytes id(text.begin(), text.end());
    id.push_back(0);
    return id;
}

// The null cipher and password arguments leave the PEM unencrypted, so it can be read back without
// a password.
std::string PrivateKeyPem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot write the private key as PEM");
    }
    char* text = nullptr;
    // The BIO only lends its buffer, which has no terminating zero, so the text is copied by
    // length before the BIO is freed.
    const long length = BIO_get_mem_data(bio.get(), &text);
    return std::string(text, static_cast<std::size_t>(length));
}

// What data must be depends on the mechanism: the DigestInfo for CKM_RSA_PKCS, the digest for
// CKM_ECDSA, and the whole message for the mechanisms that hash. One that none of the checks knows
// throws std::invalid_argument.
bool VerifiesWith(EVP_PKEY* publicKey, CK_MECHANISM_TYPE mechanism, const Bytes& data,
                  const Bytes& signature) {
    if (mechanism == CKM_RSA_PKCS) return VerifyRaw(publicKey, data, signature);
    if (mechanism == CKM_ECDSA) return VerifyEcdsa(publicKey, data, signature);
    return VerifyHashed(publicKey, DigestOf(mechanism), data, signature);
}

MockConfigBuilder& MockConfigBuilder::Slot(CK_SLOT_ID id, const std::string& pin,
                                           bool tokenPresent) {
    // objects starts as an empty array, so that a slot without any still has the entry.
    config_["slots"].push_back(
        {{"id", id}, {"token", tokenPresent}, {"pin", pin}, {"objects", Json::array()}});
    return *this;
}

MockConfigBuilder& MockConfigBuilder::TokenInfo(const std::string& label, const std::string& serial,
                                                CK_FLAGS flags) {
    Json& slot = LastSlot();
    slot["label"] = label;
    slot["serial"] = serial;
    slot["token_flags"] = flags;
    return *this;
}

// The reference points into the array of slots, which may move when Slot adds another, so use it
// straight away.
MockConfigBuilder::Json& MockConfigBuilder::LastSlot() {
    if (config_["slots"].empty()) throw std::logic_error("MockConfigBuilder: add a Slot first");
    return config_["slots"].back();
}

// A missing ckaId leaves id_hex out, while an empty one still writes the entry, so the
// configuration keeps the two cases apart. The label works the same way.
MockConfigBuilder& MockConfigBuilder::AddObject(Json object, const std::optional<Bytes>& ckaId,
                                                const std::optional<std::string>& label) {
    if (ckaId) object["id_hex"] = Codec::HexEncode(*ckaId);
    if (label) object["label"] = *label;
    LastSlot()["objects"].push_back(std::move(object));
    return *this;
}

MockConfigBuilder& MockConfigBuilder::Certificate(const Bytes& der,
                                                  const std::optional<Bytes>& ckaId,
                                                  const std::optional<std::string>& label) {
    return AddObject({{"class", "certificate"}, {"value_hex", Codec::HexEncode(der)}}, ckaId,
                     label);
}

// The configuration is JSON text, so the key travels as PEM and the caller keeps its EVP_PKEY.
MockConfigBuilder& MockConfigBuilder::PrivateKey(EVP_PKEY* key, const std::optional<Bytes>& ckaId,
                                                 const std::optional<std::string>& label) {
    return PrivateKey(PrivateKeyPem(key), ckaId, label);
}

MockConfigBuilder& MockConfigBuilder::PrivateKey(const std::string& pem,
                                                 const std::optional<Bytes>& ckaId,
                                                 const std::optional<std::string>& label) {
    return AddObject({{"class", "private_key"}, {"key_pem", pem}}, ckaId, label);
}

// Leaves token_flags as it is, where TokenInfo sets it as well.
MockConfigBuilder& MockConfigBuilder::TokenLabel(const std::string& label,
                                                 const std::string& serial) {
    LastSlot()["label"] = label;
    LastSlot()["serial"] = serial;
    return *this;
}

MockConfigBuilder& MockConfigBuilder::PinTries(CK_ULONG total, CK_ULONG left) {
    LastSlot()["pin_tries"] = total;
    LastSlot()["pin_tries_left"] = left;
    return *this;
}

MockConfigBuilder& MockConfigBuilder::PinPad(unsigned delayMs, CK_RV rv) {
    LastSlot()["pin_pad"] = {{"delay_ms", delayMs}, {"rv", rv}};
    return *this;
}

// Marks the last object of the last slot, so it must follow its PrivateKey directly; after a
// Certificate it throws.
MockConfigBuilder& MockConfigBuilder::AlwaysAuthenticate() {
    Json& objects = LastSlot()["objects"];
    if (objects.empty() || objects.back()["class"] != "private_key")
        throw std::logic_error("MockConfigBuilder: add a PrivateKey first");
    objects.back()["always_authenticate"] = true;
    return *this;
}

// Sets the whole list, so a second call for the same slot replaces the first.
MockConfigBuilder& MockConfigBuilder::Mechanisms(const std::vector<CK_MECHANISM_TYPE>& mechanisms) {
    LastSlot()["mechanisms"] = mechanisms;
    return *this;
}

// Faults belong to the whole configuration and not to a slot, so this may come before any Slot.
// Repeated calls add entries in the order they are made.
MockConfigBuilder& MockConfigBuilder::Fault(const std::string& fn, CK_RV rv, CK_ULONG after,
                                            CK_ULONG times) {
    config_["faults"].push_back({{"fn", fn}, {"rv", rv}, {"after", after}, {"times", times}});
    return *this;
}
