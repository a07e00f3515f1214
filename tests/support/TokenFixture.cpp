/*
 * Prepares a CA, a signer issued by it and a test module that presents both, with the signer's
 * key, as one token. SetUp makes the certificates, describes the slot as JSON, hands it to the
 * mock and loads the module into the runner. Tests can call Configure again with other slots or
 * faults.
 */
#include "support/TokenFixture.h"

#include "platform/Codec.h"

namespace {
// Takes the length from the string, so zero bytes inside it are encoded too.
std::string Hex(const std::string& bytes) {
    return Codec::HexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}
}  // namespace

void TokenFixture::SetUp() {
    ca = TestCerts::Make({.organisation = "Test CA",
                          .commonName = "Test Root",
                          .keyUsage = 0x06,
                          .isCa = true,
                          .keyIndex = 1});
    // The signer uses the default key 0 and the CA key 1, so the two key pairs differ.
    signer =
        TestCerts::Make({.commonName = "Asha Verma", .email = "asha@example.in", .issuer = &ca});
    Configure(Json::array({StandardSlot()}));
    ASSERT_TRUE(runner.LoadModule(PV_MOCK_MODULE).success);
}

Json TokenFixture::CertObject(const TestCerts::Cert& cert, const std::string& idBytes) {
    return {{"class", "certificate"},
            {"id_hex", Hex(idBytes)},
            {"value_hex", Codec::HexEncode(cert.der)}};
}

Json TokenFixture::KeyObject(const TestCerts::Cert& cert, const std::string& idBytes) {
    return {{"class", "private_key"},
            {"id_hex", Hex(idBytes)},
            {"key_pem", PrivateKeyPem(cert.key.get())}};
}

Json TokenFixture::StandardSlot(unsigned long id) const {
    using namespace std::string_literals;
    // The s suffix keeps the written zero byte: "signer\0"s has seven bytes, where a plain literal
    // would end at the zero. The certificate and its key carry the same identifier.
    return {{"id", id},
            {"pin", kPin},
            {"objects", Json::array({CertObject(signer, "signer\0"s),
                                     KeyObject(signer, "signer\0"s), CertObject(ca, "ca\0"s)})}};
}

void TokenFixture::Configure(const Json& slots, const Json& faults) {
    mock.Configure(Json{{"slots", slots}, {"faults", faults}});
}

Json TokenFixture::CallsOf(const std::string& fn) { return mock.CallsTo(fn); }

// A failed ASSERT leaves only this function; the calling test goes on unless it checks for the
// failure.
void TokenFixture::OpenAndLogIn() {
    runner.ui.QueuePin(kPin);
    ASSERT_TRUE(runner.tokens.TokenLogin(SecretText()).success);
    ASSERT_EQ(runner.tokens.State(), TOKEN_LOGEDIN);
}
