/*
 * Makes signatures with the token's private key for a chosen certificate and wraps them for the
 * receiving side. The key type read from the certificate selects the mechanism; refusals come
 * before the key lookup, and the result is verified against the certificate before it is handed
 * on. The PKCS#7 and CMS paths both go through SignData, then embed its signature with an
 * algorithm identifier derived from the same key type and hash name. Failures travel as an
 * OpResult with a text, though an unsupported hash name can also surface as std::runtime_error.
 */
#include "host/TokenSigner.h"

#include <stdexcept>

#include "app/PVLog.h"
#include "cert/PVTools.h"
#include "host/SignedDataBuilder.h"
#include "platform/CertificateKey.h"
#include "platform/Codec.h"
#include "platform/Digest.h"
#include "platform/EcdsaSignature.h"
#include "platform/PrivateFile.h"
#include "platform/SignatureCheck.h"
#include "token/SignMechanism.h"

namespace {

Bytes CertificateDer(const std::string& CertB64) {
    std::optional<Bytes> der = Codec::Base64Decode(CertB64);
    if (!der || der->empty()) throw std::runtime_error("The certificate is not valid Base64.");
    return *der;
}

SignerIdentity ReadSigner(const std::string& CertB64) {
    Bytes der = CertificateDer(CertB64);
    std::string error;
    std::optional<SignerIdentity> signer = SignerIdentity::FromDer(der, error);
    if (!signer) throw std::runtime_error("The certificate could not be read: " + error);
    return *signer;
}

Bytes DecodeSignature(const std::string& base64) {
    std::optional<Bytes> signature = Codec::Base64Decode(base64);
    if (!signature || signature->empty())
        throw std::runtime_error("The token returned no signature.");
    return *signature;
}

// Debug copies of the finished structures, for comparing with what the receiving side saw.
void WriteDebugFile(const char* name, const std::string& text) {
    if (AppLogLevel != DEBUG) return;
    PrivateFile::Replace(name, text);
}

OpResult Finished(const char* debugFile, const Bytes& der) {
    std::string base64 = Codec::Base64Encode(der);
    WriteDebugFile(debugFile, base64);
    return {true, base64};
}

// The key the certificate names; none when the certificate cannot be read, which the signature
// check then reports.
std::optional<KeyDescription> KeyOf(const ChosenCertificate& cert) {
    return CertificateKey::Of(cert.CertB64);
}

// An unreadable key counts as RSA so that the mechanism choice can go on; CannotSign uses the same
// default in its text.
KeyDescription::Type TypeOf(const std::optional<KeyDescription>& key) {
    return key ? key->type : KeyDescription::Type::Rsa;
}

OpResult Refused(const std::string& why) {
    LogTextToFile(why, INFO);
    return {false, why};
}

OpResult BuilderFailure(const char* builder, const std::runtime_error& e) {
    std::string text = std::string("Error  in ") + builder + "(): " + e.what();
    LogTextToFile(text, EXCEPTION);
    return {false, text};
}

}  // namespace

KeyLookup TokenSigner::FindKey(const ChosenCertificate& cert) {
    LogTextToFile("Trying to Get Private Key for CKA_ID: " + cert.KeyID, DEBUG);
    return tokens_.GetTokenPvtKey(cert.KeyID, &cert.ckaId, cert.CertB64);
}

std::optional<std::string> TokenSigner::CannotSign(const std::optional<KeyDescription>& key,
                                                   CK_MECHANISM_TYPE mechanism, bool known) {
    const std::string keyText = key ? key->Text() : "RSA";
    // This test comes first because the mechanism means nothing when there is no known one for the
    // key and hash.
    if (!known)
        return "The chosen certificate has a key of type " + keyText +
               ", which the host cannot sign with; nothing was signed.";
    if (!tokens_.OffersMechanism(mechanism))
        return "The token does not offer " + SignMechanism::Name(mechanism) +
               ", which the chosen certificate's " + keyText +
               " key needs to sign; nothing was signed.";
    return std::nullopt;
}

OpResult TokenSigner::SignEcdsa(CK_OBJECT_HANDLE key, const Bytes& dataBytes,
                                const std::string& hashAlgo) {
    std::optional<Bytes> digest = Digest::Of(hashAlgo, dataBytes);
    if (!digest) return {false, "Unsupported hash algorithm"};
    OpResult raw = tokens_.TokenSignDigest(key, *digest);
    if (!raw.success) return raw;
    // The token returns r and s as two equal halves: for a P-256 key 64 bytes, 32 each. Verifiers
    // of X.509 and CMS signatures expect a DER SEQUENCE of two INTEGERs, so the raw form is
    // converted before SignData checks it.
    std::optional<Bytes> rs = Codec::Base64Decode(raw.text);
    std::optional<Bytes> der = rs ? EcdsaSignature::DerFromRaw(*rs) : std::nullopt;
    // A signature of odd length is no r||s; the check against the certificate refuses it.
    return {true, der ? Codec::Base64Encode(*der) : ""};
}

OpResult TokenSigner::KeyMismatch() {
    LogTextToFile(kKeyMismatch, EXCEPTION);
    // Dropping the list makes the next request pair keys and certificates anew; without it the
    // same wrong pairing could be used again.
    tokens_.ForgetCertificateList();
    return {false, kKeyMismatch};
}

OpResult TokenSigner::SignData(const ChosenCertificate& cert, const Bytes& dataBytes,
                               const std::string& hashAlgo) {
    const std::optional<KeyDescription> keyType = KeyOf(cert);
    bool known = false;
    const CK_MECHANISM_TYPE mechanism = SignMechanism::ForData(TypeOf(keyType), hashAlgo, known);
    if (auto why = CannotSign(keyType, mechanism, known)) return Refused(*why);
    KeyLookup key = FindKey(cert);
    if (!key.found) return {false, key.text};
    // The guard spares building the hex text, two characters for each byte, when it would not be
    // logged.
    if (LogEnabled(DEBUG)) LogTextToFile("Sign Data Method:" + Codec::HexEncode(dataBytes), DEBUG);
    // Both branches yield Base64 text, of the DER r and s for EC or of the plain signature for
    // RSA, so the steps below need not tell them apart.
    OpResult signature = TypeOf(keyType) == KeyDescription::Type::Ec
                             ? SignEcdsa(key.hKey, dataBytes, hashAlgo)
                             : tokens_.TokenSignData(key.hKey, dataBytes, hashAlgo);
    if (!signature.success) return signature;
    std::optional<Bytes> bytes = Codec::Base64Decode(signature.text);
    if (!bytes ||
        !SignatureCheck::VerifiesData(CertificateDer(cert.CertB64), hashAlgo, dataBytes, *bytes))
        return KeyMismatch();
    return signature;
}

OpResult TokenSigner::SignHash(const ChosenCertificate& cert, const Bytes& hashBytes,
                               const std::string& hashAlgo) {
    const std::optional<KeyDescription> keyType = KeyOf(cert);
    // An absent key counts as Rsa in TypeOf, so keyType holds a value inside this branch and may
    // be dereferenced.
    if (TypeOf(keyType) != KeyDescription::Type::Rsa)
        return Refused(
            "ITReturnSign makes an RSA signature over a DigestInfo, which the chosen "
            "certificate's " +
            keyType->Text() +
            " key cannot make; choose a certificate with an RSA key. Nothing was "
            "signed.");
    // The mechanism is fixed here, so known is passed as true and the question left is whether the
    // token offers it.
    if (auto why = CannotSign(keyType, CKM_RSA_PKCS, true)) return Refused(*why);
    KeyLookup key = FindKey(cert);
    if (!key.found) return {false, key.text};
    // CKM_RSA_PKCS adds the padding but no hash identifier, so the DigestInfo is built here. The
    // same bytes serve the check below, whose encoding must match what was signed.
    Bytes digestInfo = SignedDataBuilder::DigestInfo(PVTools::GetHashOid(hashAlgo), hashBytes);
    Bytes signature = tokens_.TokenSignHash(key.hKey, digestInfo);
    // An empty vector is how a failed signing shows here, as TokenSignHash returns bytes and no
    // error text.
    if (signature.empty()) {
        LogTextToFile("Empty Response form method TokenSignHash()", DEBUG);
        return {false, "Empty Response form method TokenSignHash()"};
    }
    if (!SignatureCheck::VerifiesDigestInfo(CertificateDer(cert.CertB64), digestInfo, signature))
        return KeyMismatch();
    std::string base64 = Codec::Base64Encode(signature);
    LogTextToFile("SignHash() RSA Signature: " + base64, DEBUG);
    return {true, base64};
}

OpResult TokenSigner::GenPkcs7Sign(const std::string& pdfHash, const std::string& hashAlgo,
                                   const ChosenCertificate& cert) {
    // Looked up outside the try block, so that an unsupported name reaches the caller as an
    // exception and not as a BuilderFailure text.
    const char* hashOID = PVTools::GetHashOid(hashAlgo);
    LogTextToFile("Entered GenPkcs7Sign", DEBUG);
    try {
        // The certificate and the digest are read before SignData, so bad input ends the request
        // without a signature being made.
        SignerIdentity signer = ReadSigner(cert.CertB64);
        std::optional<Bytes> digest = Codec::Base64Decode(pdfHash);
        if (!digest || digest->empty()) throw std::runtime_error("The digest is not valid Base64.");
        // The token signs the attributes, which hold the document digest, and not the digest
        // itself. SignData therefore hashes once more, this time over the attributes.
        Bytes attributes = SignedDataBuilder::AuthenticatedAttributesSet(*digest);
        OpResult signature = SignData(cert, attributes, hashAlgo);
        if (!signature.success) return signature;
        Bytes der = SignedDataBuilder::Pkcs7Detached(
            hashOID, signer, *digest, DecodeSignature(signature.text), cert.chain,
            SignedDataBuilder::SignatureAlgorithm(TypeOf(KeyOf(cert)), hashAlgo));
        return Finished(kPkcs7DebugFile, der);
    } catch (const std::runtime_error& e) {
        return BuilderFailure("GenPkcs7Sign", e);
    }
}

OpResult TokenSigner::GenCMSSign(const std::string& hash, const std::string& hashAlgo,
                                 const ChosenCertificate& cert) {
    const char* hashOID = PVTools::GetHashOid(hashAlgo);
    LogTextToFile("Entered GenCMSSign", DEBUG);
    try {
        // The text of hash is signed and embedded as it stands, without Base64 decoding, unlike
        // pdfHash in GenPkcs7Sign.
        Bytes content = BytesOf(hash);
        SignerIdentity signer = ReadSigner(cert.CertB64);
        if (LogEnabled(DEBUG))
            LogTextToFile("GST SIGN BYTES B4 SIGN: " + Codec::HexEncode(content), DEBUG);
        OpResult signature = SignData(cert, content, hashAlgo);
        if (!signature.success) return signature;
        Bytes der = SignedDataBuilder::CmsWithContent(
            hashOID, signer, content, DecodeSignature(signature.text), cert.chain,
            SignedDataBuilder::SignatureAlgorithm(TypeOf(KeyOf(cert)), hashAlgo));
        return Finished(kCmsDebugFile, der);
    } catch (const std::runtime_error& e) {
        return BuilderFailure("GenCMSSign", e);
    }
}
