#include "host/PVNativeMessagingHost.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "app/PVLog.h"
#include "cert/PVTools.h"
#include "cert/PVX509Decoder.h"
#include "host/RequestParser.h"
#include "host/RequesterText.h"
#include "platform/CertificateChain.h"
#include "platform/Codec.h"
#include "platform/X509Certificate.h"

namespace {

// A member's text, taken out of the request: a GST text may be as large as the request, and a
// copy would hold it twice.
std::string TakeText(Json& request, const char* name) {
    auto member = request.find(name);
    if (member != request.end() && member->is_string())
        return std::move(member->get_ref<std::string&>());
    return JsonText(request, name);
}

// Built in the text's own buffer, which the body's framing leaves room for in front.
std::string EchoOf(Json& request) {
    std::string echo = TakeText(request, "text");
    echo.insert(0, "echo: ");
    return echo;
}

// The reference extension adds the origin that the browser gives for the page's port; only a
// text counts.
std::string OriginOf(const Json& request) {
    if (!request.is_object()) return "";
    auto origin = request.find("origin");
    return origin != request.end() && origin->is_string() ? origin->get<std::string>() : "";
}

OpResult Failure(const char* operation, const std::string& message) {
    std::string text = std::string("Error  in ") + operation + "(): " + message;
    LogTextToFile(text, EXCEPTION);
    return {false, text};
}

// A digest from the browser: an empty or garbled text must never be signed as if it were one.
std::optional<Bytes> DecodeDigest(const std::string& base64) {
    std::optional<Bytes> digest = Codec::Base64Decode(base64);
    if (digest && digest->empty()) return std::nullopt;
    return digest;
}

constexpr const char* kBadDigest = "The hash is empty or not valid Base64; nothing was signed.";

// A digest of another length than its algorithm's can never verify: refuse it before any window
// or PIN. An unknown name is left to the signing step, which reports it.
std::optional<std::string> DigestLengthError(const Bytes& digest, const std::string& hashAlgo) {
    size_t expected = PVTools::GetHashLength(hashAlgo);
    if (expected == 0 || digest.size() == expected) return std::nullopt;
    return "A " + hashAlgo + " hash is " + std::to_string(expected) +
           " bytes long, but this one is " + std::to_string(digest.size()) +
           " bytes; nothing was signed.";
}
constexpr const char* kSigningText = "Signing with your token...";
constexpr const char* kNoCertificate =
    "The certificate could not be read from the token; nothing was signed.";

// The CA certificates on the token that chain the certificate towards its root: they are among
// the certificates that are not offered.
std::vector<Bytes> ChainOf(const std::string& certB64, const Json& list) {
    std::vector<Bytes> authorities;
    for (const Json& record : list) {
        if (!record.value("ChainCert", false)) continue;
        std::optional<Bytes> der = Codec::Base64Decode(JsonText(record, "Cert"));
        if (der && !der->empty()) authorities.push_back(std::move(*der));
    }
    std::optional<Bytes> signer = Codec::Base64Decode(certB64);
    if (authorities.empty() || !signer) return {};
    return CertificateChain::Intermediates(*signer, authorities);
}

// A thumbprint reaches every record, those the window does not offer included: a certificate
// that cannot sign must not sign a document either.
std::optional<std::string> NotOffered(const Json& record) {
    if (!record.value("ChainCert", false)) return std::nullopt;
    std::optional<Bytes> der = Codec::Base64Decode(JsonText(record, "Cert"));
    std::string error;
    std::optional<X509Certificate> cert =
        der ? X509Certificate::FromDer(der->data(), der->size(), error) : std::nullopt;
    std::optional<std::string> why = cert ? PVX509Decoder::WhyHidden(*cert) : std::nullopt;
    return "The certificate is not offered for signing: " + why.value_or("it cannot sign") +
           "; nothing was signed.";
}

std::string EmitResponse(bool success, std::string result, const std::string& nonce) {
    Json response = Json::object();
    response["status_cd"] = success ? 1 : 0;
    response["result"] = std::move(result);
    response["nonce"] = nonce;
    // Texts from the browser or the token may hold invalid UTF-8; never fail on them.
    return response.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The bytes that an answer writes for a text of valid UTF-8: the quote, the backslash and the
// control characters are escaped. Nothing for a text that is not, which the writer repairs.
std::optional<std::size_t> WrittenSize(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    std::size_t size = 0;
    while (p != end) {
        const unsigned char c = *p;
        if (c >= 0x80) {
            const std::size_t length = RequestParser::SequenceLength(p, end);
            if (length == 0) return std::nullopt;
            size += length;
            p += length;
            continue;
        }
        const bool short_escape =
            c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
        size += short_escape ? 2 : c < 0x20 ? 6 : 1;
        ++p;
    }
    return size;
}

// A text too large for any answer is counted instead of written, so that the answer the
// browser would refuse is never built.
std::optional<std::size_t> CountedSize(const std::string& text) {
    if (text.size() <= MessageChannel::kMaxResponseBytes) return std::nullopt;
    return WrittenSize(text);
}

// The failure that replaces an answer over the browser's limit, under the request's nonce
// when that fits: a frame the browser refuses closes the port and ends the host, so a nonce
// too large to go back is left out, and the caller matches the answer by its order.
std::string OversizeFailure(const std::string& error, const std::string& nonce) {
    if (nonce.size() <= MessageChannel::kMaxResponseBytes) {
        std::string body = EmitResponse(false, error, nonce);
        if (body.size() <= MessageChannel::kMaxResponseBytes) return body;
    }
    LogTextToFile("The request's nonce of " + std::to_string(nonce.size()) +
                      " bytes was left out of the answer: it does not fit in one.",
                  INFO);
    return EmitResponse(false, error, "");
}

}  // namespace

PVNativeMessagingHost::PVNativeMessagingHost(HostUi& ui, TokenUiRelay& relay, TokenManager& tokens,
                                             SelectionState& selection, std::FILE* in,
                                             std::FILE* out)
    : ui_(ui),
      selection_(selection),
      channel_(in, out),
      slots_(tokens),
      signer_(tokens),
      access_(ui, relay, tokens, selection, [this] { return BrowserGone(); }),
      flow_(ui, access_, slots_, watch_, selection, [this] { return BrowserGone(); }) {}

OpResult PVNativeMessagingHost::LoadTokenDrivers(const std::string& path) {
    return access_.Call([&path](TokenManager& tokens) { return tokens.LoadTokenDrivers(path); });
}

void PVNativeMessagingHost::CheckForInwordMsgFromBrowser() {
    LogTextToFile("In CheckForInwordMsgFromBrowser", DEBUG);
    // A failed write means the browser no longer reads: nothing more can be answered.
    while (!outputFailed_) {
        Request request = ReadStdin();
        if (request.status == MessageChannel::FrameStatus::EndOfInput) break;
        if (request.status == MessageChannel::FrameStatus::Oversize) {
            ReturnResult({false, "Request of " + std::to_string(request.announced) +
                                     " bytes exceeds the limit of " +
                                     std::to_string(MessageChannel::kMaxRequestBytes) +
                                     " bytes; it was not read."},
                         "");
            continue;
        }
        // Taken out, not copied: a nonce may be as large as the request.
        std::string nonce = TakeText(request.body, "nonce");
        // A request may be as large as the browser allows: the action takes its texts over.
        OpResult result = ProcessInMessage(std::move(request.body));
        // The window the request showed is off the screen before the answer goes out, and
        // before the host blocks waiting for the next request.
        ui_.Settle();
        LogTextToFile("ProcessInMessage Returned.", DEBUG);
        if (LogEnabled(DEBUG)) LogTextToFile(result.text, DEBUG);
        ReturnResult(std::move(result), std::move(nonce));
    }
    if (outputFailed_) LogTextToFile("Standard Output Closed by the Browser.", INFO);
    LogTextToFile("Exiting ReadStdin Loop and Closing Host Application.", INFO);
    if (!access_.Stop()) {
        // A call that the user gave up on (Cancel while the list loaded) still runs in the
        // module; nothing can end it, and the browser has gone.
        LogTextToFile("The Token is still Busy, Exiting Penvault Extension Host without it.", INFO);
        ui_.EndProcess();
    }
    ui_.CloseSelectionWindow();
    ui_.Yield();
}

PVNativeMessagingHost::Request PVNativeMessagingHost::ReadStdin() {
    Request request;
    LogTextToFile("In ReadStdin()", DEBUG);
    try {
        if (!channel_.InputWaiting()) ui_.WaitForInput(channel_.InputDescriptor());
        MessageChannel::Frame frame = channel_.ReadFrame();
        request.status = frame.status;
        request.announced = frame.announced;
        if (frame.status == MessageChannel::FrameStatus::Ok)
            request.body = RequestParser::Parse(std::move(frame.body));
    } catch (const std::exception& e) {
        LogTextToFile(std::string("Error  in ReadStdin(): ") + e.what(), EXCEPTION);
        request.status = MessageChannel::FrameStatus::EndOfInput;
    }
    return request;
}

void PVNativeMessagingHost::ReturnResult(OpResult RespData, std::string nonce) {
    std::string result = std::move(RespData.text);
    const std::string prefix = RespData.success ? "" : "PVHost Error: ";
    if (!RespData.success && LogEnabled(DEBUG)) LogTextToFile(prefix + result, DEBUG);
    try {
        const std::optional<std::size_t> resultSize = CountedSize(result);
        const std::optional<std::size_t> nonceSize = CountedSize(nonce);
        if (resultSize) result.clear();
        result.insert(0, prefix);
        static const std::string kNone;
        std::string body =
            EmitResponse(RespData.success, std::move(result), nonceSize ? kNone : nonce);
        const std::size_t size = body.size() + resultSize.value_or(0) + nonceSize.value_or(0);
        if (size > MessageChannel::kMaxResponseBytes) {
            std::string error = "PVHost Error: Response of " + std::to_string(size) +
                                " bytes exceeds the browser's limit of " +
                                std::to_string(MessageChannel::kMaxResponseBytes) + " bytes.";
            LogTextToFile(error, INFO);
            body = OversizeFailure(error, nonce);
        }
        if (!channel_.WriteFrame(body)) {
            outputFailed_ = true;
            throw std::runtime_error(std::string("write to standard output failed: ") +
                                     std::strerror(errno));
        }
    } catch (const std::exception& e) {
        LogTextToFile(std::string("Error  in ReturnResult(): ") + e.what(), EXCEPTION);
    }
}

std::string PVNativeMessagingHost::NormaliseHashAlgorithm(std::string name) {
    if (name.empty()) return "SHA256";
    std::erase(name, '-');
    return name;
}

OpResult PVNativeMessagingHost::ProcessInMessage(Json InData) {
    try {
        ui_.SetRequester(RequesterText::For(OriginOf(InData)));
        std::string action = TakeText(InData, "action");
        std::string hash = TakeText(InData, "hash");
        std::string CertThumbPrint = TakeText(InData, "certThumbPrint");
        std::string HashAlgorithm = NormaliseHashAlgorithm(TakeText(InData, "hashAlgorithm"));
        std::string authtoken = TakeText(InData, "authToken");
        std::string PAN = TakeText(InData, "PAN");
        std::string XmlSignParms = TakeText(InData, "xmlSignParms");
        std::string XmlDoc = TakeText(InData, "xmlDoc");

        // The texts are handed on, not copied: a GST text may be as large as the request.
        if (action == "GetSelCertFromToken") return GetSelCertFromToken();
        if (action == "GSTReturnSign")
            return GetGSTReturnSignature(std::move(hash), std::move(HashAlgorithm));
        if (action == "ITReturnSign")
            return GetITReturnSignature(std::move(hash), std::move(PAN), std::move(HashAlgorithm));
        if (action == "PdfSignFromToken")
            return GetPdfSignature(std::move(hash), CertThumbPrint.c_str(),
                                   std::move(HashAlgorithm));
        if (action == "SignAuthToken")
            return SignAuthToken(std::move(authtoken), std::move(HashAlgorithm));
        if (action == "SignXML") return SignXML(std::move(XmlDoc), std::move(XmlSignParms));
        return {false, EchoOf(InData)};
    } catch (const std::exception& e) {
        std::string text = std::string("Error  in ProcessInMessage(): ") + e.what();
        LogTextToFile(text, EXCEPTION);
        return {false, text};
    }
}

std::optional<size_t> PVNativeMessagingHost::FindRecord(const char* name,
                                                        const std::string& value) {
    const Json& list = access_.Listing().records;
    for (size_t i = 0; i < list.size(); ++i) {
        auto it = list[i].find(name);
        if (it != list[i].end() && it->is_string() && it->get_ref<const std::string&>() == value)
            return i;
    }
    return std::nullopt;
}

std::optional<size_t> PVNativeMessagingHost::ChosenRecord() {
    const Json& list = access_.Listing().records;
    int row = selection_.selRow;
    for (size_t i = 0; i < list.size() && row >= 0; ++i) {
        if (list[i].value("ChainCert", false)) continue;
        if (row-- > 0) continue;
        if (JsonText(list[i], "CKA_ID") == selection_.selCKA_ID) return i;
        break;
    }
    // Rows and records are built together; should they ever differ, the identifier decides.
    return FindRecord("CKA_ID", selection_.selCKA_ID);
}

std::optional<ChosenCertificate> PVNativeMessagingHost::CertificateOf(size_t record,
                                                                      std::string KeyID) {
    const TokenListing& listing = access_.Listing();
    std::string cert = JsonText(listing.records[record], "Cert");
    if (cert.empty()) return std::nullopt;
    Bytes ckaId = record < listing.ids.size() ? listing.ids[record] : Bytes();
    CK_SLOT_ID slot = record < listing.slots.size() ? listing.slots[record] : 0;
    std::vector<Bytes> chain = ChainOf(cert, listing.records);
    return ChosenCertificate{std::move(KeyID), std::move(ckaId), std::move(cert), slot,
                             std::move(chain)};
}

std::optional<ChosenCertificate> PVNativeMessagingHost::ChosenCertificateOf(const char* operation,
                                                                            OpResult& failure) {
    std::optional<size_t> record = ChosenRecord();
    std::optional<ChosenCertificate> cert;
    if (record) cert = CertificateOf(*record, selection_.selCKA_ID);
    if (!cert) failure = Failure(operation, kNoCertificate);
    return cert;
}

OpResult PVNativeMessagingHost::Sign(
    const ChosenCertificate& cert,
    const std::function<OpResult(TokenSigner&, const ChosenCertificate&)>& how) {
    return access_.Call(
        [&](TokenManager& tokens) {
            if (slots_.Enabled) slots_.UseSlot(cert.slot);
            // A PIN kept from this request's login for its signature goes with the request,
            // whether the signature was made or not.
            try {
                OpResult signature = how(signer_, cert);
                tokens.ForgetLoginPin();
                return signature;
            } catch (...) {
                tokens.ForgetLoginPin();
                throw;
            }
        },
        kSigningText);
}

OpResult PVNativeMessagingHost::ShowSelectCertDialog() { return flow_.ShowSelectCertDialog(); }

OpResult PVNativeMessagingHost::GetSelCertFromToken() {
    try {
        OpResult choice = ShowSelectCertDialog();
        if (!choice.success) return choice;
        std::optional<size_t> record = ChosenRecord();
        if (!record)
            return {false,
                    "GetSelCertFromToken - Selected Key ID Not Found in Certificates List: " +
                        selection_.selCKA_ID};
        return {true, access_.Listing().records[*record].dump(-1, ' ', false,
                                                              Json::error_handler_t::replace)};
    } catch (const std::runtime_error& e) {
        return Failure("GetSelCertFromToken", e.what());
    }
}

OpResult PVNativeMessagingHost::GetGSTReturnSignature(std::string hash, std::string hashAlgo) {
    try {
        OpResult choice = ShowSelectCertDialog();
        if (!choice.success) return choice;
        OpResult failure;
        std::optional<ChosenCertificate> cert =
            ChosenCertificateOf("GetGSTReturnSignature", failure);
        if (!cert) return failure;
        return Sign(*cert, [&](TokenSigner& signer, const ChosenCertificate& chosen) {
            return signer.GenCMSSign(hash, hashAlgo, chosen);
        });
    } catch (const std::runtime_error& e) {
        return Failure("GetGSTReturnSignature", e.what());
    }
}

OpResult PVNativeMessagingHost::GetITReturnSignature(std::string hash, std::string PAN,
                                                     std::string hashAlgo) {
    (void)PAN;
    try {
        std::optional<Bytes> digest = DecodeDigest(hash);
        if (!digest) return Failure("GetITReturnSignature", kBadDigest);
        if (auto error = DigestLengthError(*digest, hashAlgo))
            return Failure("GetITReturnSignature", *error);
        OpResult choice = ShowSelectCertDialog();
        if (!choice.success) return choice;
        OpResult failure;
        std::optional<ChosenCertificate> cert =
            ChosenCertificateOf("GetITReturnSignature", failure);
        if (!cert) return failure;
        return Sign(*cert, [&](TokenSigner& signer, const ChosenCertificate& chosen) {
            return signer.SignHash(chosen, *digest, hashAlgo);
        });
    } catch (const std::runtime_error& e) {
        return Failure("GetITReturnSignature", e.what());
    }
}

OpResult PVNativeMessagingHost::GetPdfSignature(std::string pdfHash, const char* certThumbPrint,
                                                std::string hashAlgo) {
    try {
        std::optional<Bytes> digest = DecodeDigest(pdfHash);
        if (!digest) return Failure("GetPDFSignature", kBadDigest);
        if (auto error = DigestLengthError(*digest, hashAlgo))
            return Failure("GetPDFSignature", *error);
        std::optional<size_t> record = FindRecord("CertThumbPrint", certThumbPrint);
        if (!record)
            return {false, std::string(
                               "GetPdfSignature - Certificate Thumbprint Not Found in Certificates "
                               "List: ") +
                               certThumbPrint};
        if (auto why = NotOffered(access_.Listing().records[*record]))
            return Failure("GetPDFSignature", *why);
        std::optional<ChosenCertificate> cert =
            CertificateOf(*record, JsonText(access_.Listing().records[*record], "CKA_ID"));
        if (!cert) return Failure("GetPDFSignature", kNoCertificate);
        return Sign(*cert, [&](TokenSigner& signer, const ChosenCertificate& chosen) {
            return signer.GenPkcs7Sign(pdfHash, hashAlgo, chosen);
        });
    } catch (const std::runtime_error& e) {
        return Failure("GetPDFSignature", e.what());
    }
}

OpResult PVNativeMessagingHost::SignAuthToken(std::string authToken, std::string hashAlgo) {
    try {
        // Checked before the window: the signature must use the algorithm the caller verifies.
        std::string hash = PVTools::CanonicalHashName(hashAlgo);
        OpResult choice = ShowSelectCertDialog();
        if (!choice.success) return choice;
        OpResult failure;
        std::optional<ChosenCertificate> cert = ChosenCertificateOf("SignAuthToken", failure);
        if (!cert) return failure;
        return Sign(*cert, [&](TokenSigner& signer, const ChosenCertificate& chosen) {
            return signer.SignData(chosen, BytesOf(authToken), hash);
        });
    } catch (const std::runtime_error& e) {
        return Failure("SignAuthToken", e.what());
    }
}

OpResult PVNativeMessagingHost::SignXML(std::string xmlDoc, std::string xmlSignParms) {
    (void)xmlDoc;
    (void)xmlSignParms;
    return {false, "Not Implimented."};
}
