/*
 * Makes a SoftHSM token in a temporary folder with the demo script, reads back what the script put
 * there, and points SOFTHSM2_CONF of this process at it until destruction. Pull and Reinsert
 * imitate removing the token by renaming its folder. The suite fixture shares one token among its
 * tests, keeps the reason when making it fails, and puts a pulled token back after each test. The
 * environment variable is process-wide, so tokens that overlap must be destroyed in reverse order
 * of making.
 */
#include "support/SoftHsmToken.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace {

std::string ShellQuote(const std::string& text) {
    // For example, it's becomes 'it'\''s', which the shell reads back as one word.
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Hands the exit status out of the unique_ptr, which would otherwise drop what pclose returns.
struct PipeCloser {
    int* status;
    void operator()(FILE* pipe) const { *status = pclose(pipe); }
};

// The command's standard output and standard error, and whether it exited with status 0.
bool RunCommand(const std::string& command, std::string& output) {
    int status = -1;
    {
        // The inner block ends before status is read, because the pipe is closed, and status set,
        // only there. If popen fails the closer does not run.
        std::unique_ptr<FILE, PipeCloser> pipe(popen((command + " 2>&1").c_str(), "r"),
                                               PipeCloser{&status});
        if (!pipe) return false;
        std::array<char, 4096> buffer{};
        std::size_t got = 0;
        while ((got = fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) {
            output.append(buffer.data(), got);
        }
    }
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::filesystem::path MakeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pv-softhsm-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory from " + pattern);
    }
    return pattern;
}

std::optional<std::string> Environment(const char* name) {
    const char* value = getenv(name);
    // Copied at once, since a later setenv may invalidate the pointer; an unset variable stays
    // distinct from an empty one.
    return value ? std::optional<std::string>(value) : std::nullopt;
}

SoftHsmCert ParseCert(const nlohmann::json& entry) {
    SoftHsmCert cert;
    cert.label = entry.at("label").get<std::string>();
    if (entry.contains("cka_id_hex") && !entry.at("cka_id_hex").is_null()) {
        const std::string hex = entry.at("cka_id_hex").get<std::string>();
        Bytes raw;
        // Takes two digits at a time: "616200" gives the bytes 61 62 00, so ckaId becomes "ab"
        // while ckaIdRaw keeps the zero. An odd last digit is ignored.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            raw.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        cert.ckaId = std::string(raw.begin(), std::find(raw.begin(), raw.end(), 0));
        cert.ckaIdRaw = raw;
    } else if (!entry.at("cka_id").is_null()) {
        cert.ckaId = entry.at("cka_id").get<std::string>();
    }
    cert.certDer = entry.at("cert_der").get<std::string>();
    cert.certPem = entry.at("cert_pem").get<std::string>();
    if (!entry.at("key").is_null()) cert.key = entry.at("key").get<std::string>();
    cert.ca = entry.at("ca").get<bool>();
    return cert;
}

}  // namespace

Bytes SoftHsmCert::CkaIdBytes() const {
    // Raw bytes are returned unchanged, with no zero added; only an identifier given as text gets
    // one.
    if (ckaIdRaw) return *ckaIdRaw;
    Bytes id(ckaId.begin(), ckaId.end());
    id.push_back(0);
    return id;
}

Bytes SoftHsmCert::Der() const {
    std::ifstream in(certDer, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + certDer.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

SoftHsmToken::SoftHsmToken(const std::string& pin, bool realLayout)
    : dir_(MakeTempDir()), pin_(pin), previousConf_(Environment("SOFTHSM2_CONF")) {
    try {
        MakeToken(realLayout);
        ReadDescription();
    } catch (...) {
        // A constructor that throws gets no destructor call, so the folder is removed here. The
        // environment is still untouched at this point.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        throw;
    }
    setenv("SOFTHSM2_CONF", ConfPath().c_str(), 1);
}

SoftHsmToken::~SoftHsmToken() {
    if (previousConf_) {
        setenv("SOFTHSM2_CONF", previousConf_->c_str(), 1);
    } else {
        // The variable was not set before, so it is removed rather than left empty.
        unsetenv("SOFTHSM2_CONF");
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void SoftHsmToken::MakeToken(bool realLayout) const {
    const std::string script = std::string(PV_SOURCE_DIR) + "/scripts/make-demo-token.sh";
    std::string output;
    if (!RunCommand(ShellQuote(script) + (realLayout ? " --real " : " ") +
                        ShellQuote(dir_.string()) + " " + ShellQuote(pin_),
                    output)) {
        throw std::runtime_error("make-demo-token.sh failed:\n" + output);
    }
}

void SoftHsmToken::ReadDescription() {
    std::ifstream in(dir_ / "token.json");
    if (!in) throw std::runtime_error("make-demo-token.sh wrote no token.json");
    const nlohmann::json description = nlohmann::json::parse(in);
    label_ = description.at("token_label").get<std::string>();
    for (const auto& entry : description.at("certificates")) certs_.push_back(ParseCert(entry));
}

const SoftHsmCert& SoftHsmToken::Certificate(const std::string& label) const {
    for (const auto& cert : certs_) {
        if (cert.label == label) return cert;
    }
    // An unknown label throws, so the returned reference always belongs to certs_ and lives as
    // long as the token.
    throw std::out_of_range("the demo token has no certificate labelled " + label);
}

void SoftHsmToken::Pull() {
    if (pulled_) return;
    std::filesystem::rename(dir_ / "tokens", dir_ / "tokens.pulled");
    // Set after the rename, so if that throws the flag still matches the disk and Reinsert does
    // nothing.
    pulled_ = true;
}

void SoftHsmToken::Reinsert() {
    if (!pulled_) return;
    std::filesystem::rename(dir_ / "tokens.pulled", dir_ / "tokens");
    pulled_ = false;
}

std::unique_ptr<SoftHsmToken> SoftHsmSuite::token_;
std::string SoftHsmSuite::error_;

void SoftHsmSuite::MakeSuiteToken(bool realLayout) {
    error_.clear();
    try {
        token_ = std::make_unique<SoftHsmToken>("123456", realLayout);
    } catch (const std::exception& e) {
        // Kept rather than thrown, so that SetUp can fail each test with the reason.
        error_ = e.what();
    }
}

// Destroys the token at the end of the suite, which also restores SOFTHSM2_CONF for the next one.
void SoftHsmSuite::TearDownTestSuite() { token_.reset(); }

void SoftHsmSuite::SetUp() {
    if (!token_) FAIL() << "no SoftHSM token: " << error_;
}

// A test that pulled the token must not leave the next test of the suite without one.
void SoftHsmSuite::TearDown() {
    // GoogleTest calls TearDown even after SetUp has failed, so there may be no token here.
    if (token_) token_->Reinsert();
}
