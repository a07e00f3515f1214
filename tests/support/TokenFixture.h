#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/Json.h"
#include "support/HostRunner.h"
#include "support/MockModule.h"
#include "support/TempWorkDir.h"
#include "support/TestCerts.h"

// A host whose token is the PKCS#11 test module, with a signer certificate (key identifier
// "signer"), a CA certificate that may only sign certificates ("ca") and the signer's key.
class TokenFixture : public ::testing::Test {
  protected:
    static constexpr const char* kPin = "4711";

    void SetUp() override;

    // A certificate object; the identifier is stored as given (add the zero byte yourself).
    static Json CertObject(const TestCerts::Cert& cert, const std::string& idBytes);
    static Json KeyObject(const TestCerts::Cert& cert, const std::string& idBytes);
    // One slot holding the signer, its key and the CA, with the fixture's PIN.
    Json StandardSlot(unsigned long id = 1) const;
    void Configure(const Json& slots, const Json& faults = Json::array());
    // The recorded calls of one entry point, in order.
    Json CallsOf(const std::string& fn);
    // Opens the session and logs in with the fixture's PIN.
    void OpenAndLogIn();

    TempWorkDir dir;
    HostRunner runner;
    MockModule mock;
    TestCerts::Cert ca, signer;
};
