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
};
