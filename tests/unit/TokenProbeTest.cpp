// What penvault-check says of each certificate: its key, whether the host offers it, and whether
// the host can sign with it on that token.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/TokenProbe.h"
#include "platform/Codec.h"
#include "support/MockModule.h"
#include "support/TempWorkDir.h"
#include "support/TestCerts.h"

namespace {

// Builds one certificate for each answer the probe can give and puts a chosen set of them on a
// mock token.
class TokenProbeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Made first, because the other certificates point to it as their issuer. Key usage 0x06
        // is keyCertSign with cRLSign, with no right to sign data.
        root =
            TestCerts::Make({.commonName = "Root", .keyUsage = 0x06, .isCa = true, .keyIndex = 1});
        rsa = TestCerts::Make({.commonName = "RSA Signer", .issuer = &root});
        ec = TestCerts::Make(
            {.commonName = "EC Signer", .key = TestCerts::EcKey("P-256"), .issuer = &root});
        // 0x86 adds digitalSignature (0x80) to the CA bits, so key usage alone would allow
        // signing; only being a CA can hide this one.
        authority = TestCerts::Make(
            {.commonName = "Signing Authority", .keyUsage = 0x86, .isCa = true, .issuer = &root});
        encryption =
            TestCerts::Make({.commonName = "Encryption Only", .keyUsage = 0x20, .issuer = &root});
    }
    // The token offers every mechanism but CKM_ECDSA.
    Json Probe(const std::vector<const TestCerts::Cert*>& certs) {
        // No private key is put on the token, so `canSign` follows from the certificate and the
        // mechanisms on offer. The ids "id0", "id1" and so on follow the order of `certs`.
        MockConfigBuilder config;
        config.Slot(1).Mechanisms({CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                                   CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS});
        for (size_t i = 0; i < certs.size(); ++i)
            config.Certificate(certs[i]->der, CkaIdOf("id" + std::to_string(i)));
        // The module must be configured before the probe loads it, since the probe reads whatever
        // token is set up then.
        mock.Configure(config.Build());
        Json probe = TokenProbe().Probe(MockModule::Path());
        EXPECT_TRUE(probe["loads"].get<bool>()) << probe.dump();
        return probe;
    }
    // The tests rely on the probe listing certificates in the order they were passed in.
    static Json Certificates(const Json& probe) {
        return probe["slots"][0]["token"]["certificates"];
    }

    // Members are built in this order and destroyed in reverse, so the work directory exists
    // before the mock and outlives it.
    TempWorkDir dir;
    MockModule mock;
    TestCerts::Cert root, rsa, ec, authority, encryption;
};

TEST_F(TokenProbeTest, SaysOfEachCertificateItsKeyAndWhetherTheHostCanSignWithIt) {
    const Json probe = Probe({&rsa, &ec, &authority, &encryption, &root});
    const Json certs = Certificates(probe);
    ASSERT_EQ(certs.size(), 5u);
    EXPECT_EQ(certs[0]["key"], "RSA 2048");
    EXPECT_TRUE(certs[0]["offered"].get<bool>());
    EXPECT_TRUE(certs[0]["canSign"].get<bool>());
    EXPECT_EQ(certs[1]["key"], "EC P-256");
    // Being offered and being able to sign are separate answers: the EC certificate is listed
    // although the token lacks its mechanism.
    EXPECT_TRUE(certs[1]["offered"].get<bool>()) << "the window shows it";
    EXPECT_FALSE(certs[1]["canSign"].get<bool>());
    EXPECT_EQ(certs[1]["cannotSignBecause"],
              "the token does not offer CKM_ECDSA, which its EC P-256 key needs");
    EXPECT_FALSE(certs[2]["offered"].get<bool>());
    EXPECT_NE(certs[2]["hiddenBecause"].get<std::string>().find("basicConstraints CA:TRUE"),
              std::string::npos);
    EXPECT_FALSE(certs[3]["offered"].get<bool>());
    EXPECT_NE(certs[3]["hiddenBecause"].get<std::string>().find("(keyEncipherment) has neither"),
              std::string::npos);
    EXPECT_FALSE(certs[4]["canSign"].get<bool>());
    EXPECT_TRUE(TokenProbe::HasSigningCertificate(probe));
}

// The launcher's --probe and the report's verdict count only what the host can sign with.
TEST_F(TokenProbeTest, CertificateTheHostCannotSignWithDoesNotCount) {
    // The EC certificate is offered and still does not count. Adding the RSA one below flips the
    // answer, so one usable certificate among unusable ones is enough.
    EXPECT_FALSE(TokenProbe::HasSigningCertificate(Probe({&ec, &authority, &encryption})));
    EXPECT_TRUE(TokenProbe::HasSigningCertificate(Probe({&ec, &rsa})));
}

}  // namespace
