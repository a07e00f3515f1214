/*
 * Parses a DER certificate and turns it into a JSON record, an HTML card or both. Each public
 * instance method runs Load, then branches: a parsed certificate goes on to Details or Html, a
 * parse error to FailedDetails or FailedHtml, so a failure comes back as an ordinary value of the
 * same type. Html asks WhyHidden before it draws a card. No state is kept between calls.
 */
#include "cert/PVX509Decoder.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include "app/PVLog.h"
#include "cert/CertCards.h"
#include "platform/Codec.h"
#include "platform/X509Certificate.h"

namespace {

// The key usages that make signatures: digitalSignature and nonRepudiation.
constexpr unsigned kSigningUsages = 0xC0;
// The key usages of a certificate authority's own certificate: keyCertSign and cRLSign.
constexpr unsigned kAuthorityUsages = 0x06;

// Ordered like the mask bits from 0x80 down to 0x01. UsageNames indexes it by that order, so
// moving an entry would put the wrong name in a reason.
constexpr const char* kUsageNames[] = {"digitalSignature", "nonRepudiation", "keyEncipherment",
                                       "dataEncipherment", "keyAgreement",   "keyCertSign",
                                       "cRLSign",          "encipherOnly"};

// Tests the bits from the highest down: 0x30 has the bits of index 2 and 3 and gives
// "keyEncipherment, dataEncipherment". Bits above 0x80 are not looked at, and a mask with none of
// the eight gives "none".
std::string UsageNames(unsigned keyUsage) {
    std::string names;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if ((keyUsage & (0x80u >> bit)) == 0) continue;
        names += (names.empty() ? "" : ", ") + std::string(kUsageNames[bit]);
    }
    return names.empty() ? "none" : names;
}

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
    // The struct counts years from 1900 and months from 0, hence the two additions: instant 0
    // gives "1970-01-01T00:00:00Z".
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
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
    // A certificate whose key cannot be encoded still returns the fields filled so far, with
    // ErrMsg added and without PublicKey and Cert.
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
    if (PVX509Decoder::WhyHidden(cert)) return "ChainCert";
    return CertCards::Card(cert).html;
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

std::optional<std::string> PVX509Decoder::WhyHidden(const X509Certificate& cert) {
    const unsigned keyUsage = cert.KeyUsage();
    const bool hasKeyUsage = cert.HasKeyUsage();
    // A zero mask would also pass the last test, so it is excluded here and left to the final
    // check. 0x06 matches; 0x86 does not, as 0x80 remains after the mask.
    if (hasKeyUsage && keyUsage != 0 && (keyUsage & ~kAuthorityUsages) == 0)
        return "its key usage only signs certificates and revocation lists (a certificate "
               "authority's certificate)";
    // Catches the authorities that the first test lets through, such as one with 0x86 or with no
    // key usage.
    if (cert.IsCa())
        return "it is a certificate authority's certificate (basicConstraints CA:TRUE), made to "
               "sign certificates, whatever its key usage says";
    // Without the hasKeyUsage test, a certificate that has no key usage would be hidden here.
    if (hasKeyUsage && (keyUsage & kSigningUsages) == 0)
        return "its key usage (" + UsageNames(keyUsage) +
               ") has neither digitalSignature nor nonRepudiation, so it cannot sign";
    return std::nullopt;
}
