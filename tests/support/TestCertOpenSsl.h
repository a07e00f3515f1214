#pragma once

#include <string>

// Runs the openssl command-line tool, an implementation independent of the code under test.
class TestCertOpenSsl {
  public:
    struct Result {
        int exitStatus = -1;
        std::string output;  // standard output and standard error together
    };
    // `arguments` follow "openssl " on a shell command line; quote paths as needed.
    static Result Run(const std::string& arguments);
    // openssl dgst: whether the file signatureFile holds an RSA PKCS#1 v1.5 SHA-256 signature
    // over the file dataFile by the private half of the public key in publicKeyPem.
    static Result VerifySha256(const std::string& publicKeyPem, const std::string& signatureFile,
                               const std::string& dataFile);
};
