#include "cert/PVX509Decoder.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include "app/PVLog.h"
#include "platform/Codec.h"
#include "platform/X509Certificate.h"

namespace {

constexpr unsigned kEndEntityUsages = 0xF9;
constexpr std::time_t kExpiryGraceSeconds = 1;

std::optional<X509Certificate> Load(const unsigned char* der, unsigned long length,
                                    std::string& error) {
    std::optional<X509Certificate> cert = X509Certificate::FromDer(der, length, error);
    if (!cert) LogTextToFile(error, DEBUG);
    return cert;
}

std::string UtcTimestamp(std::time_t instant) {
    std::tm parts{};
    gmtime_r(&instant, &parts);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

bool IsExpired(const X509Certificate& cert) {
    return cert.NotAfter() + kExpiryGraceSeconds < std::time(nullptr);
}

bool IsNotYetValid(const X509Certificate& cert) { return cert.NotBefore() > std::time(nullptr); }

std::string Card(const X509Certificate& cert) {
    std::string card = "<div style='font-family:verdana;'><span style='color:blue;'><b>";
    card += cert.SubjectCN();
    card += "</b>&nbsp;(";
    card += cert.Email();
    card += ")</span><br>";
    card += cert.SubjectO();
    card += " <br>";
    // A certificate that is not valid yet cannot sign either: it is shown like an expired one,
    // with the date from which it will be.
    if (IsNotYetValid(cert)) {
        card += "<span style='font-size:80%;color:red'><b>Valid from: ";
        card += cert.ValidFromRfc822();
    } else {
        card += IsExpired(cert) ? "<span style='font-size:80%;color:red'><b>Expired: "
                                : "<span style='font-size:80%;'><b>Valid upto: ";
        card += cert.ValidToRfc822();
    }
    card += "</b></span></div>";
    card += "<hr>";
    return card;
}

Json Details(const X509Certificate& cert) {
    Json record = Json::object();
    LogTextToFile("GetX509CertDetails - Load Certificate Success", DEBUG);
    record["SelCertSubject"] = cert.SubjectDN();
    record["CertThumbPrint"] = cert.Sha1Thumbprint();
    record["eMail"] = cert.Email();
    record["ValidFrom"] = UtcTimestamp(cert.NotBefore());
    record["ExpDate"] = cert.ValidToRfc822();
    std::string error;
    std::optional<Bytes> publicKey = cert.PublicKeyDer(error);
    if (!publicKey) {
        LogTextToFile(error, DEBUG);
        record["ErrMsg"] = error;
        return record;
    }
    record["PublicKey"] = Codec::Base64Encode(*publicKey);
    record["Cert"] = Codec::Base64Encode(cert.Der());
    return record;
}

Json FailedDetails(const std::string& error) {
    Json record = Json::object();
    record["ErrMsg"] = error;
    return record;
}

std::string Html(const X509Certificate& cert) {
    LogTextToFile("GetX509CertHTML - Load Certificate Success", DEBUG);
    const unsigned keyUsage = cert.KeyUsage();
    LogTextToFile("Key Usages: " + std::to_string(keyUsage), DEBUG);
    if ((keyUsage & kEndEntityUsages) == 0) return "ChainCert";
    return Card(cert);
}

std::string FailedHtml(const std::string& error) { return "PVHostError: " + error; }

}  // namespace

Json PVX509Decoder::GetX509CertDetails(const unsigned char* der, unsigned long length) const {
    std::string error;
    std::optional<X509Certificate> cert = Load(der, length, error);
    return cert ? Details(*cert) : FailedDetails(error);
}

std::string PVX509Decoder::GetX509CertHTML(const unsigned char* der, unsigned long length) const {
    std::string error;
    std::optional<X509Certificate> cert = Load(der, length, error);
    return cert ? Html(*cert) : FailedHtml(error);
}

std::pair<Json, std::string> PVX509Decoder::GetX509CertDetailsAndHTML(const unsigned char* der,
                                                                      unsigned long length) const {
    std::string error;
    std::optional<X509Certificate> cert = Load(der, length, error);
    if (!cert) return {FailedDetails(error), FailedHtml(error)};
    return {Details(*cert), Html(*cert)};
}
