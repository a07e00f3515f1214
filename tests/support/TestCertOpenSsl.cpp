/*
 * Runs openssl through the shell, collects its output from a pipe and turns the wait status into
 * an exit status.
 */
#include "support/TestCertOpenSsl.h"

#include <sys/wait.h>

#include <cstdio>
#include <memory>

namespace {

// A unique_ptr drops what its deleter returns, so the status of pclose goes out through a pointer.
struct PipeClose {
    int* status;
    void operator()(FILE* pipe) const { *status = pclose(pipe); }
};

}  // namespace

TestCertOpenSsl::Result TestCertOpenSsl::Run(const std::string& arguments) {
    Result result;
    int status = -1;
    {
        // The inner block closes the pipe, which waits for the command; only then is `status` set.
        std::unique_ptr<FILE, PipeClose> pipe(
            popen(("openssl " + arguments + " 2>&1").c_str(), "r"), PipeClose{&status});
        if (!pipe) return result;
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) {
            result.output.append(buffer, n);
        }
    }
    // A failed start or death by a signal leaves exitStatus at -1.
    if (status != -1 && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

TestCertOpenSsl::Result TestCertOpenSsl::VerifySha256(const std::string& publicKeyPem,
                                                      const std::string& signatureFile,
                                                      const std::string& dataFile) {
    return Run("dgst -sha256 -verify '" + publicKeyPem + "' -signature '" + signatureFile + "' '" +
               dataFile + "'");
}
