/*
 * Builds a further token by running command-line tools one after another: a self-signed
 * certificate and key, their DER and public key forms, a new token, then the import of both
 * objects. The tools find the token store through the environment they inherit, so the base token
 * must be alive during construction and Remove. Each step needs the files of the one before, and
 * the first failure throws.
 */
#include "support/SoftHsmExtraToken.h"

#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace {

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    // A quote cannot be escaped inside single quotes, so it closes them, adds \' and opens them
    // again.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string HexOf(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string hex;
    // Unsigned, because a negative char would index before the digits; "A" (0x41) gives "41".
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 0xF];
    }
    return hex;
}

}  // namespace

std::string SoftHsmExtraToken::Run(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
    std::array<char, 4096> buffer{};
    size_t got = 0;
    while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), got);
    int status = pclose(pipe);
    // A tool that was killed by a signal counts as failed too, and its output goes into the
    // exception.
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(command + " failed: " + output);
    return output;
}

SoftHsmExtraToken::SoftHsmExtraToken(const SoftHsmToken& base, const std::string& label,
                                     const std::string& pin, const std::string& ckaId,
                                     const std::string& commonName, bool alwaysAuthenticate)
    : label_(label), pin_(pin), ckaId_(ckaId) {
    const std::filesystem::path dir = base.Dir() / ("extra-" + label);
    std::filesystem::create_directories(dir);
    const std::string key = (dir / "key.pem").string();
    const std::string der = (dir / "cert.der").string();
    certPem_ = dir / "cert.pem";
    publicKeyPem_ = dir / "pub.pem";
    // The key is written without a passphrase, so the import below can read it unattended.
    Run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + Quoted(key) + " -out " +
        Quoted(certPem_.string()) + " -days 365 -subj " + Quoted("/CN=" + commonName) +
        " -addext 'keyUsage=critical,digitalSignature,nonRepudiation'" +
        " -addext 'basicConstraints=critical,CA:FALSE'");
    Run("openssl x509 -in " + Quoted(certPem_.string()) + " -outform DER -out " + Quoted(der));
    Run("openssl x509 -in " + Quoted(certPem_.string()) + " -pubkey -noout -out " +
        Quoted(publicKeyPem_.string()));
    Run("softhsm2-util --init-token --free --label " + Quoted(label) + " --pin " + Quoted(pin) +
        " --so-pin 12345678");
    // The identifier as the makers' tools write it: the text and one zero byte.
    const std::string common = "pkcs11-tool --module " + Quoted(base.ModulePath()) +
                               " --token-label " + Quoted(label) + " --login --pin " + Quoted(pin) +
                               " --id " + HexOf(ckaId) + "00 --label " + Quoted(ckaId);
    // The label picks the token, so it must be unique in the store. For ckaId "ab" the --id is
    // 616200, the same for certificate and key, which pairs them.
    Run(common + " --write-object " + Quoted(der) + " --type cert");
    Run(common + " --write-object " + Quoted(key) + " --type privkey" +
        (alwaysAuthenticate ? " --always-auth" : ""));
}

void SoftHsmExtraToken::Remove() const {
    Run("softhsm2-util --delete-token --token " + Quoted(label_));
}
