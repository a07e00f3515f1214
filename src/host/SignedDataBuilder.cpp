/*
 * Assembles nested DER by building the inner elements first and wrapping them outward, with no
 * state kept between calls. A detached signature takes two calls: the attribute set is built for
 * signing, then built again when the signature is wrapped, so both calls must get the same digest.
 * The two SignedData forms differ in their signer info and in whether the content is carried, and
 * meet in one shared outer wrapper.
 */
#include "host/SignedDataBuilder.h"

#include <stdexcept>

#include "platform/DerWriter.h"

namespace {

constexpr const char* kIdData = "1.2.840.113549.1.7.1";
constexpr const char* kIdSignedData = "1.2.840.113549.1.7.2";
constexpr const char* kIdContentType = "1.2.840.113549.1.9.3";
constexpr const char* kIdMessageDigest = "1.2.840.113549.1.9.4";
constexpr const char* kRsaEncryption = "1.2.840.113549.1.1.1";
constexpr const char* kEcdsaWithSha1 = "1.2.840.10045.4.1";
constexpr const char* kEcdsaWithSha256 = "1.2.840.10045.4.3.2";
constexpr const char* kEcdsaWithSha384 = "1.2.840.10045.4.3.3";
constexpr const char* kEcdsaWithSha512 = "1.2.840.10045.4.3.4";
constexpr unsigned char kSignedDataVersion = 1;
// Version 1 goes with naming the signer by issuer and serial number, as IssuerAndSerialNumber
// does.
constexpr unsigned char kSignerInfoVersion = 1;
constexpr unsigned char kAttributesTag = 0xA0;

Bytes AlgorithmWithNull(const std::string& oid) {
    return DerWriter::Sequence({DerWriter::Oid(oid), DerWriter::Null()});
}

Bytes ContentTypeAttribute() {
    return DerWriter::Sequence(
        {DerWriter::Oid(kIdContentType), DerWriter::Set({DerWriter::Oid(kIdData)})});
}

Bytes MessageDigestAttribute(const Bytes& digest) {
    return DerWriter::Sequence(
        {DerWriter::Oid(kIdMessageDigest), DerWriter::Set({DerWriter::OctetString(digest)})});
}

Bytes IssuerAndSerialNumber(const SignerIdentity& signer) {
    return DerWriter::Sequence({signer.issuer, signer.serialNumber});
}

const char* EcdsaOid(const std::string& hashAlgo) {
    if (hashAlgo == "SHA1") return kEcdsaWithSha1;
    if (hashAlgo == "SHA256") return kEcdsaWithSha256;
    if (hashAlgo == "SHA384") return kEcdsaWithSha384;
    if (hashAlgo == "SHA512") return kEcdsaWithSha512;
    throw std::runtime_error("Unsupported hash algorithm");
}

// The signer's certificate first, then the CA certificates that chain it towards its root.
Bytes Certificates(const SignerIdentity& signer, const std::vector<Bytes>& chain) {
    if (chain.empty()) return DerWriter::Context(0, {signer.certificate});
    Bytes all = signer.certificate;
    // DER elements carry their own lengths, so certificates laid end to end stay separable within
    // the one [0] field.
    for (const Bytes& cert : chain) all.insert(all.end(), cert.begin(), cert.end());
    return DerWriter::Context(0, {all});
}

Bytes SignedDataContentInfo(const std::string& hashOid, const Bytes& encapsulated,
                            const SignerIdentity& signer, const std::vector<Bytes>& chain,
                            const Bytes& signerInfo) {
    const Bytes signedData = DerWriter::Sequence({
        DerWriter::SmallInteger(kSignedDataVersion),
        DerWriter::Set({AlgorithmWithNull(hashOid)}),
        encapsulated,
        Certificates(signer, chain),
        DerWriter::Set({signerInfo}),
    });
    return DerWriter::Sequence(
        {DerWriter::Oid(kIdSignedData), DerWriter::Context(0, {signedData})});
}

}  // namespace

Bytes SignedDataBuilder::SignatureAlgorithm(KeyDescription::Type key, const std::string& hashAlgo) {
    // Key types other than Ec take this path, and hashAlgo is then not looked at.
    if (key != KeyDescription::Type::Ec) return RsaEncryption();
    return DerWriter::Sequence({DerWriter::Oid(EcdsaOid(hashAlgo))});
}

Bytes SignedDataBuilder::RsaEncryption() { return AlgorithmWithNull(kRsaEncryption); }

// With a 32-byte SHA-256 hash the algorithm SEQUENCE takes 13 bytes and the OCTET STRING 34, so
// the whole is 49 bytes; a NULL would make it 51.
Bytes SignedDataBuilder::DigestInfo(const std::string& hashOid, const Bytes& hash) {
    return DerWriter::Sequence(
        {DerWriter::Sequence({DerWriter::Oid(hashOid)}), DerWriter::OctetString(hash)});
}

Bytes SignedDataBuilder::AuthenticatedAttributesSet(const Bytes& digest) {
    // DER wants the elements of a SET OF in ascending order of their encodings. The first starts
    // 30 18 and the second, with a 20-byte digest, 30 23, so they are listed in that order.
    return DerWriter::Set({ContentTypeAttribute(), MessageDigestAttribute(digest)});
}

Bytes SignedDataBuilder::Pkcs7Detached(const std::string& hashOid, const SignerIdentity& signer,
                                       const Bytes& digest, const Bytes& signature,
                                       const std::vector<Bytes>& chain,
                                       const Bytes& signatureAlgorithm) {
    // Built from the very SET that was signed, re-tagged, so the two can never drift apart.
    Bytes attributes = AuthenticatedAttributesSet(digest);
    // The SET tag 0x31 becomes the implicit [0] tag 0xA0 that the signer info calls for; length
    // and content stay. A verifier puts 0x31 back before it checks the signature, so the token
    // must sign the SET form.
    attributes[0] = kAttributesTag;
    const Bytes signerInfo = DerWriter::Sequence({
        DerWriter::SmallInteger(kSignerInfoVersion),
        IssuerAndSerialNumber(signer),
        AlgorithmWithNull(hashOid),
        attributes,
        signatureAlgorithm,
        DerWriter::OctetString(signature),
    });
    // Without the [0] content field the structure says that the data is held elsewhere.
    const Bytes detachedData = DerWriter::Sequence({DerWriter::Oid(kIdData)});
    return SignedDataContentInfo(hashOid, detachedData, signer, chain, signerInfo);
}

Bytes SignedDataBuilder::CmsWithContent(const std::string& hashOid, const SignerIdentity& signer,
                                        const Bytes& content, const Bytes& signature,
                                        const std::vector<Bytes>& chain,
                                        const Bytes& signatureAlgorithm) {
    // With no attributes in between, the signature has to be over the content bytes themselves.
    const Bytes signerInfo = DerWriter::Sequence({
        DerWriter::SmallInteger(kSignerInfoVersion),
        IssuerAndSerialNumber(signer),
        AlgorithmWithNull(hashOid),
        signatureAlgorithm,
        DerWriter::OctetString(signature),
    });
    const Bytes encapsulated = DerWriter::Sequence(
        {DerWriter::Oid(kIdData), DerWriter::Context(0, {DerWriter::OctetString(content)})});
    return SignedDataContentInfo(hashOid, encapsulated, signer, chain, signerInfo);
}
