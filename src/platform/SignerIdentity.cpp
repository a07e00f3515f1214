/*
 * Cuts the issuer name and the serial number out of a DER certificate without decoding their
 * contents. DerWalker reads one header at a time and returns offsets into the whole buffer, so the
 * end of one element is where the next is read. FromDer first has ReadCertificateShell check the
 * outer structure, then steps through the tbsCertificate fields in their fixed order. The first
 * failure writes the error text and ends the walk with no value.
 */
#include "platform/SignerIdentity.h"

#include <cstdio>

namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kVersionTag = 0xA0;
constexpr unsigned char kHighTagNumber = 0x1F;
// Four octets fit even a 32-bit size_t, so building the length in Read cannot overflow.
constexpr size_t kMaxLengthOctets = 4;

// Offsets count from the start of the buffer: the header is [start, contentStart) and the content
// [contentStart, end).
struct Element {
    unsigned char tag = 0;
    size_t start = 0;
    size_t contentStart = 0;
    size_t end = 0;
};

std::string Hex2(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// Reads TLV headers inside [offset, limit) of one buffer; every check happens before the byte
// it protects is read, so a hostile length never leads outside the buffer.
class DerWalker {
  public:
    // Only references are kept, so the buffer and the error text must outlive the walker.
    DerWalker(const Bytes& der, std::string& error) : der_(der), error_(error) {}

    std::optional<Element> Read(size_t offset, size_t limit, const char* what) {
        // The first test keeps limit - offset from wrapping below zero; tag and length take at
        // least two bytes.
        if (offset >= limit || limit - offset < 2) return Fail(what, offset, "is truncated");
        Element element{der_[offset], offset, offset + 2, 0};
        // Five set bits mean that the tag number goes on in further octets.
        if ((element.tag & kHighTagNumber) == kHighTagNumber) {
            return Fail(what, offset, "has an unsupported multi-octet tag");
        }
        size_t length = der_[offset + 1];
        if (length & 0x80) {
            const size_t octets = length & 0x7F;
            // The octet 0x80 alone means the content runs up to an end marker, which DER does not
            // allow.
            if (octets == 0) return Fail(what, offset, "has an indefinite length");
            if (octets > kMaxLengthOctets) return Fail(what, offset, "has an oversized length");
            if (limit - element.contentStart < octets) return Fail(what, offset, "is truncated");
            // For 30 82 01 2C the two length octets give 1 * 256 + 44 = 300, and the content
            // starts 4 bytes after the element's start.
            length = 0;
            for (size_t i = 0; i < octets; ++i) length = (length << 8) | der_[offset + 2 + i];
            element.contentStart += octets;
        }
        // contentStart is at most limit here, so the subtraction cannot wrap, whereas contentStart
        // + length could with a 32-bit size_t.
        if (length > limit - element.contentStart) {
            return Fail(what, offset, "runs past the end of its container");
        }
        element.end = element.contentStart + length;
        return element;
    }

    std::optional<Element> Expect(size_t offset, size_t limit, unsigned char tag,
                                  const char* what) {
        std::optional<Element> element = Read(offset, limit, what);
        if (element && element->tag != tag) {
            return Fail(what, offset, "has tag " + Hex2(element->tag) + ", expected " + Hex2(tag));
        }
        return element;
    }

    // The remaining fields need not be understood, but they must tile their container.
    bool SkipTo(size_t offset, size_t limit, const char* what) {
        // Each element takes at least its two header bytes, so the loop ends, and Read refuses one
        // that passes limit, so success means ending exactly there.
        while (offset < limit) {
            std::optional<Element> element = Read(offset, limit, what);
            if (!element) return false;
            offset = element->end;
        }
        return true;
    }

    // Takes the header along with the content, so the result is a complete element that can be
    // placed in another structure.
    Bytes Copy(const Element& element) const {
        return Bytes(der_.begin() + static_cast<std::ptrdiff_t>(element.start),
                     der_.begin() + static_cast<std::ptrdiff_t>(element.end));
    }

    // The nullopt result lets a caller record the problem and give up in one return statement.
    std::nullopt_t Fail(const char* what, size_t offset, const std::string& problem) {
        error_ = std::string("Certificate DER: ") + what + " at offset " + std::to_string(offset) +
                 " " + problem;
        return std::nullopt;
    }

  private:
    const Bytes& der_;
    std::string& error_;
};

// Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }, and nothing
// else inside or after it.
std::optional<Element> ReadCertificateShell(DerWalker& walker, size_t size) {
    std::optional<Element> cert = walker.Expect(0, size, kSequence, "Certificate");
    if (!cert) return std::nullopt;
    // Read has already refused an end beyond size, so a difference here means bytes after the
    // certificate.
    if (cert->end != size) return walker.Fail("Certificate", 0, "is followed by extra bytes");
    std::optional<Element> tbs =
        walker.Expect(cert->contentStart, cert->end, kSequence, "tbsCertificate");
    if (!tbs) return std::nullopt;
    std::optional<Element> algorithm =
        walker.Expect(tbs->end, cert->end, kSequence, "signatureAlgorithm");
    if (!algorithm) return std::nullopt;
    std::optional<Element> signature =
        walker.Expect(algorithm->end, cert->end, kBitString, "signatureValue");
    if (!signature) return std::nullopt;
    // Each field was read from the end of the one before, so a surplus can only stand after the
    // last.
    if (signature->end != cert->end) {
        return walker.Fail("signatureValue", signature->start, "is followed by extra bytes");
    }
    return tbs;
}

}  // namespace

std::optional<SignerIdentity> SignerIdentity::FromDer(const Bytes& der, std::string& error) {
    if (der.empty()) {
        error = "Certificate DER: the buffer is empty";
        return std::nullopt;
    }
    DerWalker walker(der, error);
    std::optional<Element> tbs = ReadCertificateShell(walker, der.size());
    if (!tbs) return std::nullopt;
    std::optional<Element> first = walker.Read(tbs->contentStart, tbs->end, "tbsCertificate field");
    if (!first) return std::nullopt;
    // The version is optional: when the first field is not [0], it must itself be the serial
    // number and is read again from its start. With the tbsCertificate content at offset 8 and the
    // version A0 03 02 01 02, the serial number is at 13.
    const size_t serialAt = first->tag == kVersionTag ? first->end : first->start;
    std::optional<Element> serial = walker.Expect(serialAt, tbs->end, kInteger, "serialNumber");
    if (!serial) return std::nullopt;
    std::optional<Element> algorithm =
        walker.Expect(serial->end, tbs->end, kSequence, "signature AlgorithmIdentifier");
    if (!algorithm) return std::nullopt;
    std::optional<Element> issuer = walker.Expect(algorithm->end, tbs->end, kSequence, "issuer");
    if (!issuer) return std::nullopt;
    // Nothing after the issuer is kept, but a field there with a broken header or length still
    // rejects the certificate.
    if (!walker.SkipTo(issuer->end, tbs->end, "tbsCertificate field")) return std::nullopt;
    // Issuer and serial number keep the certificate's exact bytes, since encoding them anew could
    // change them.
    return SignerIdentity{der, walker.Copy(*issuer), walker.Copy(*serial)};
}
