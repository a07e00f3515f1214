#pragma once

#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/Bytes.h"

// A PKCS#11 module opened with dlopen, with the entry points the host uses resolved by name.
// Opening a path that is already open (by the host, say) shares its one instance.
class Pkcs11Library {
  public:
    // Throws std::runtime_error when the module or one of the entry points cannot be found.
    explicit Pkcs11Library(const std::string& path);
    Pkcs11Library(const Pkcs11Library&) = delete;
    Pkcs11Library& operator=(const Pkcs11Library&) = delete;

    void* Symbol(const char* name) const;

    CK_C_Initialize C_Initialize = nullptr;
    CK_C_Finalize C_Finalize = nullptr;
    CK_C_GetSlotList C_GetSlotList = nullptr;
    CK_C_OpenSession C_OpenSession = nullptr;
    CK_C_Login C_Login = nullptr;
    CK_C_GetMechanismList C_GetMechanismList = nullptr;
    CK_C_GetAttributeValue C_GetAttributeValue = nullptr;
    CK_C_FindObjectsInit C_FindObjectsInit = nullptr;
    CK_C_FindObjects C_FindObjects = nullptr;
    CK_C_FindObjectsFinal C_FindObjectsFinal = nullptr;
    CK_C_SignInit C_SignInit = nullptr;
    CK_C_Sign C_Sign = nullptr;
    CK_C_SignFinal C_SignFinal = nullptr;

  private:
    struct Closer {
        void operator()(void* handle) const;
    };

    std::unique_ptr<void, Closer> handle_;
};

// The PKCS#11 test module (PV_MOCK_MODULE) loaded into the test process. The host's own dlopen of
// Path() reaches the same instance, so a test configures the token here, lets the host work, and
// reads back the calls the host made.
class MockModule : public Pkcs11Library {
  public:
    using Json = nlohmann::ordered_json;

    MockModule();

    static std::string Path();

    // Replaces the token's whole behaviour and forgets all state and recorded calls. Throws
    // std::runtime_error with the module's reason when it rejects the configuration.
    void Configure(const Json& config) const;
    // Every call since the last Configure, in order: {"fn": ..., arguments..., "rv": ...}.
    Json Calls() const;
    // Only the calls of one entry point.
    Json CallsTo(const std::string& fn) const;
    void SetTokenPresent(CK_SLOT_ID slot, bool present) const;
    // Takes the files of a token away as SoftHSM's are, or brings them back (PVMockControl.h).
    void SetTokenFilesPresent(CK_SLOT_ID slot, bool present) const;

  private:
    void (*configure_)(const char*) = nullptr;
    const char* (*configError_)() = nullptr;
    const char* (*calls_)() = nullptr;
    void (*setTokenPresent_)(unsigned long, int) = nullptr;
    void (*setFilesPresent_)(unsigned long, int) = nullptr;
};

// A CKA_ID value the way the host searches for it: the text followed by one zero byte.
Bytes CkaIdOf(const std::string& text);

// The private key as unencrypted PKCS#8 PEM, the form the test module loads.
std::string PrivateKeyPem(EVP_PKEY* key);

// Whether signature is what the mechanism gives over data with the private half of publicKey:
// CKM_RSA_PKCS treats data as the ready DigestInfo, the CKM_SHA*_RSA_PKCS hash it first, and
// CKM_ECDSA signs data as it is, giving r||s.
bool VerifiesWith(EVP_PKEY* publicKey, CK_MECHANISM_TYPE mechanism, const Bytes& data,
                  const Bytes& signature);

// Builds a test module configuration. Objects go into the slot added last.
//
//   MockModule mock;
//   mock.Configure(MockConfigBuilder()
//                      .Slot(1, "1234")
//                      .Certificate(cert.der, CkaIdOf("signer"))
//                      .PrivateKey(cert.key.get(), CkaIdOf("signer"))
//                      .Fault("C_Login", CKR_PIN_INCORRECT, 0, 1)
//                      .Build());
class MockConfigBuilder {
  public:
    using Json = nlohmann::ordered_json;

    MockConfigBuilder& Slot(CK_SLOT_ID id, const std::string& pin = "1234",
                            bool tokenPresent = true);
    // What C_GetTokenInfo says of the last slot's token.
    MockConfigBuilder& TokenInfo(const std::string& label, const std::string& serial,
                                 CK_FLAGS flags);
    // No ckaId: an object without CKA_ID, on which C_GetAttributeValue of CKA_ID fails.
    MockConfigBuilder& Certificate(const Bytes& der, const std::optional<Bytes>& ckaId,
                                   const std::optional<std::string>& label = std::nullopt);
    MockConfigBuilder& PrivateKey(EVP_PKEY* key, const std::optional<Bytes>& ckaId,
                                  const std::optional<std::string>& label = std::nullopt);
    MockConfigBuilder& PrivateKey(const std::string& pem, const std::optional<Bytes>& ckaId,
                                  const std::optional<std::string>& label = std::nullopt);
    // What C_GetTokenInfo reports of the last slot's token.
    MockConfigBuilder& TokenLabel(const std::string& label, const std::string& serial);
    // The token counts wrong PINs: `left` of `total` tries remain (0 locks it).
    MockConfigBuilder& PinTries(CK_ULONG total, CK_ULONG left);
    // A reader with its own keypad that answers C_Login after delayMs with rv.
    MockConfigBuilder& PinPad(unsigned delayMs, CK_RV rv = CKR_OK);
    // The private key added last wants the PIN again for each signature.
    MockConfigBuilder& AlwaysAuthenticate();
    // The last slot's token offers only these mechanisms.
    MockConfigBuilder& Mechanisms(const std::vector<CK_MECHANISM_TYPE>& mechanisms);
    // Once `after` calls of fn have succeeded, the next `times` calls (0: all of them) return rv
    // instead of running.
    MockConfigBuilder& Fault(const std::string& fn, CK_RV rv, CK_ULONG after = 0,
                             CK_ULONG times = 0);

    Json Build() const { return config_; }

  private:
    Json& LastSlot();
    MockConfigBuilder& AddObject(Json object, const std::optional<Bytes>& ckaId,
                                 const std::optional<std::string>& label);

    Json config_ = {{"slots", Json::array()}, {"faults", Json::array()}};
};
