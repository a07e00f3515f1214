#include "token/TokenManager.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "app/PVLog.h"
#include "cert/PVX509Decoder.h"
#include "platform/CertificateKey.h"
#include "platform/Codec.h"
#include "platform/X509Certificate.h"
#include "token/SignMechanism.h"
#include "token/TokenInfo.h"

namespace {

constexpr CK_ULONG kSignatureBufferBytes = 1024;
constexpr const char* kPinRequired = "Token User PIN required for Token Login, but given empty.";

std::runtime_error Error(const std::string& text) { return std::runtime_error(text); }

// CKA_ID values are key identifiers held as text: the text ends at the first zero byte.
std::string ZeroTerminatedText(const Bytes& value) {
    const char* begin = reinterpret_cast<const char*>(value.data());
    return std::string(begin, strnlen(begin, value.size()));
}

// PKCS#11 wants a buffer for a message or value even when it is empty: modules refuse a null
// pointer with CKR_ARGUMENTS_BAD whatever the length, and an empty vector's data() may be null.
CK_BYTE* BufferPointer(const Bytes& data) {
    static CK_BYTE emptyMessage = 0;
    return data.empty() ? &emptyMessage : const_cast<CK_BYTE*>(data.data());
}

CK_MECHANISM_TYPE SignDataMechanism(const std::string& hashAlgo) {
    bool known = false;
    return SignMechanism::ForData(KeyDescription::Type::Rsa, hashAlgo, known);
}

std::string LowerHex(const Bytes& bytes) {
    std::string hex = Codec::HexEncode(bytes);
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

std::optional<X509Certificate> CertificateOf(const std::string& base64) {
    std::optional<Bytes> der = Codec::Base64Decode(base64);
    std::string error;
    if (!der || der->empty()) return std::nullopt;
    return X509Certificate::FromDer(der->data(), der->size(), error);
}

// The key types to search for the certificate's key: its own, or both when it is not known.
std::vector<CK_KEY_TYPE> KeyTypesFor(const std::string& certificateB64) {
    std::optional<KeyDescription> key = CertificateKey::Of(certificateB64);
    const KeyDescription::Type type = key ? key->type : KeyDescription::Type::Other;
    if (type == KeyDescription::Type::Rsa) return {CKK_RSA};
    if (type == KeyDescription::Type::Ec) return {CKK_EC};
    return {CKK_RSA, CKK_EC};
}

// A search that a failing call leaves open would make every later C_FindObjectsInit of the
// session fail with CKR_OPERATION_ACTIVE; this ends it on the way out. A C_FindObjectsFinal that
// failed is tried once more here, as the module may still hold the search.
class SearchGuard {
  public:
    SearchGuard(Pkcs11Module& module, CK_SESSION_HANDLE session)
        : module_(module), session_(session) {}
    SearchGuard(const SearchGuard&) = delete;
    SearchGuard& operator=(const SearchGuard&) = delete;
    ~SearchGuard() {
        if (active_) module_.F_FindObjectsFinal(session_);
    }
    void Release() { active_ = false; }

  private:
    Pkcs11Module& module_;
    CK_SESSION_HANDLE session_;
    bool active_ = true;
};

}  // namespace

OpResult TokenManager::LoadTokenDrivers(const std::string& path) { return module_.Load(path); }

void TokenManager::CheckResult(CK_RV rvRet, const char* PKCSFunction) {
    if (rvRet == CKR_OK) {
        char text[255];
        std::snprintf(text, sizeof text, "PKCS11 Operation [OK] %s", PKCSFunction);
        LogTextToFile(text, DEBUG);
        return;
    }
    const std::string text = FailureText(rvRet, PKCSFunction);
    LogTextToFile(text, DEBUG);
    throw std::runtime_error(text);
}

std::string TokenManager::FailureText(CK_RV rvRet, const char* PKCSFunction) {
    char text[255];
    std::snprintf(text, sizeof text, "[CKR_ERROR in %s] ErrCode = 0x%08X.", PKCSFunction,
                  static_cast<unsigned>(rvRet & 0xFFFFFFFFUL));
    return text;
}

void TokenManager::Check(CK_RV rvRet, const char* PKCSFunction) {
    if (TokenState >= TOKEN_SESSION_OPEN && TokenIsGone(rvRet)) ForgetToken();
    CheckResult(rvRet, PKCSFunction);
}

// A handle that the token's own search gave is invalid only when the token's objects have gone
// from under the session: SoftHSM, whose token files went away, keeps the session but has lost
// the objects until it is initialised again.
bool TokenManager::TokenIsGone(CK_RV rv) {
    return rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT ||
           rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
           rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_KEY_HANDLE_INVALID;
}

// A pulled token leaves the session dead: start again from nothing on the next request, so
// that a reinserted token is opened, listed and logged in afresh.
void TokenManager::ForgetToken() {
    CloseSession();
    ForgetCertificateList();
}

void TokenManager::ForgetCertificateList() {
    TokenCertList = Json::array();
    tokenCertIds_.clear();
    ++listGeneration_;
}

void TokenManager::SetCertList(Json records, std::vector<Bytes> ids) {
    TokenCertList = std::move(records);
    tokenCertIds_ = std::move(ids);
    ++listGeneration_;
}

OpResult TokenManager::TokenOpenSession() {
    LogTextToFile("Entering TokenOpenSession()", DEBUG);
    if (!module_.Loaded()) return {false, "No Token driver loaded."};
    bool initialised = false;
    try {
        Check(module_.F_Initialize(nullptr), "C_Initialize");
        initialised = true;
        CK_ULONG count = 0;
        LogTextToFile("Trying to Get Token Slot List", DEBUG);
        Check(module_.F_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
        if (count == 0) {
            TokenState = TOKEN_NOT_FOUND;
            module_.F_Finalize(nullptr);
            LogTextToFile(kNoToken, DEBUG);
            return {false, kNoToken};
        }
        TokenState = TOKEN_PLUGGED;
        LogTextToFile("Found slots with the token attached.", DEBUG);
        std::vector<CK_SLOT_ID> slots(count);
        LogTextToFile("Get the slots list.", DEBUG);
        Check(module_.F_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
        if (count == 0) throw Error(kNoToken);
        slots.resize(count);
        tokenSlots_ = slots;
        const CK_SLOT_ID slot = SlotToOpen(slots);
        Check(module_.F_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                    &hTokenSession),
              "C_OpenSession");
        sessionSlot_ = slot;
        TokenState = TOKEN_SESSION_OPEN;
        LogTextToFile("Exiting Method TokenOpenSession()", DEBUG);
        return {true, "SUCCESS"};
    } catch (const std::runtime_error& e) {
        LogTextToFile(std::string("Error  in TokenOpenSession(): ") + e.what(), EXCEPTION);
        // Left initialised, the module would refuse every later open with
        // CKR_CRYPTOKI_ALREADY_INITIALIZED until the browser restarts the host.
        if (initialised) module_.F_Finalize(nullptr);
        return {false, e.what()};
    } catch (const std::bad_alloc&) {
        if (initialised) module_.F_Finalize(nullptr);
        return {false, "Can't allocate enough memory"};
    }
}

CK_SLOT_ID TokenManager::SlotToOpen(const std::vector<CK_SLOT_ID>& slots) const {
    if (!slotWanted_) return slots[0];
    // The certificate chosen is on that token: another token in its place must not sign.
    if (std::find(slots.begin(), slots.end(), *slotWanted_) == slots.end()) throw Error(kNoToken);
    return *slotWanted_;
}

OpResult TokenManager::TokenLogin(SecretText strUserPin, const std::string& cka_id) {
    SecretText typed;
    return UserLogin(std::move(strUserPin), cka_id, typed);
}

OpResult TokenManager::UserLogin(SecretText pin, const std::string& cka_id, SecretText& typed) {
    try {
        if (TokenState != TOKEN_SESSION_OPEN) {
            OpResult session = TokenOpenSession();
            if (!session.success) return session;
        }
        const PinLogin login = [this](const SecretText& given, const PinPrompt& prompt) {
            return Login(CKU_USER, given, prompt);
        };
        if (!pin.Empty()) {
            Check(login(pin, PinPrompt()), "C_Login");
        } else {
            CheckTokenAnswers();
            if (!LogInAsking(DescribeLogin(cka_id), cka_id, typed, login))
                return {false, kPinRequired};
        }
        TokenState = TOKEN_LOGEDIN;
        LogTextToFile("Exiting Method TokenLogin()", DEBUG);
        return {true, "SUCCESS"};
    } catch (const std::runtime_error& e) {
        LogTextToFile(std::string("Error  in TokenLogin(): ") + e.what(), EXCEPTION);
        return {false, e.what()};
    }
}

bool TokenManager::LogInAsking(PinPrompt prompt, const std::string& cka_id, SecretText& pin,
                               const PinLogin& login) {
    CK_RV failed = CKR_OK;
    for (;;) {
        const bool onReader = OnReader(prompt);
        if (pin.Empty() && !onReader) {
            pin = AskPin(prompt);
            if (pin.Empty()) return Cancelled(prompt, failed);
        }
        failed = login(pin, prompt);
        if (failed != CKR_PIN_INCORRECT || onReader) {
            Check(failed, "C_Login");
            return true;
        }
        pin.Clear();
        LogTextToFile(FailureText(failed, "C_Login"), DEBUG);
        LogTextToFile("Wrong PIN; the PIN dialog asks for it again", INFO);
        prompt = AfterWrongPin(prompt, cka_id);
    }
}

bool TokenManager::Cancelled(const PinPrompt& prompt, CK_RV failed) {
    if (prompt.Locked()) failed = CKR_PIN_LOCKED;
    if (failed == CKR_OK) return false;
    throw Error(FailureText(failed, "C_Login"));
}

PinPrompt TokenManager::AfterWrongPin(const PinPrompt& last, const std::string& cka_id) const {
    PinPrompt prompt = DescribeLogin(cka_id);
    prompt.thisSignatureOnly = last.thisSignatureOnly;
    prompt.retry = PinPrompt::Retry::WrongPin;
    return prompt;
}

// A PIN the token cannot have would only cost the user a try, or lock the token.
SecretText TokenManager::AskPin(PinPrompt& prompt) {
    for (;;) {
        SecretText pin = ui_.PromptPin(prompt);
        if (pin.Empty() || prompt.LengthAllowed(pin.Value().size())) return pin;
        LogTextToFile("The PIN typed is not of a length the token allows; it was not sent", INFO);
        prompt.retry = PinPrompt::Retry::WrongLength;
    }
}

// Asking for a PIN that can no longer reach a token only makes the user type it for nothing: a
// call on the session first, which a token that is gone fails.
void TokenManager::CheckTokenAnswers() { FirstCertificate("TokenLogin"); }

CK_OBJECT_HANDLE TokenManager::FirstCertificate(const std::string& caller) {
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &certClass, sizeof certClass}};
    return FindFirstObject(search, 1, caller);
}

// The first object that matches the template, or 0; the caller's name labels each call's log line.
CK_OBJECT_HANDLE TokenManager::FindFirstObject(CK_ATTRIBUTE* search, CK_ULONG count,
                                               const std::string& caller) {
    Check(module_.F_FindObjectsInit(hTokenSession, search, count),
          (caller + " - C_FindObjectsInit").c_str());
    SearchGuard guard(module_, hTokenSession);
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG found = 0;
    Check(module_.F_FindObjects(hTokenSession, &object, 1, &found),
          (caller + " - C_FindObjects").c_str());
    Check(module_.F_FindObjectsFinal(hTokenSession), (caller + " - C_FindObjectsFinal").c_str());
    guard.Release();
    return found == 0 ? 0 : object;
}

std::vector<CertCard> TokenManager::BuildTokenCertList(
    std::vector<std::string>& SelectCertDisplayListCKA_ID) {
    return CertCards::Make(BuildTokenCertRows(SelectCertDisplayListCKA_ID));
}

std::vector<CertCards::Row> TokenManager::BuildTokenCertRows(
    std::vector<std::string>& SelectCertDisplayListCKA_ID) {
    ForgetCertificateList();
    SelectCertDisplayListCKA_ID.clear();
    std::vector<CertCards::Row> rows;
    try {
        CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE certType = CKC_X_509;
        CK_BBOOL onToken = CK_TRUE;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &certClass, sizeof certClass},
                                 {CKA_CERTIFICATE_TYPE, &certType, sizeof certType},
                                 {CKA_TOKEN, &onToken, sizeof onToken}};
        Check(module_.F_FindObjectsInit(hTokenSession, search, 3),
              "BuildTokenCertList - C_FindObjectsInit");
        SearchGuard guard(module_, hTokenSession);
        size_t count = 0;
        for (;;) {
            CK_OBJECT_HANDLE object = 0;
            CK_ULONG found = 0;
            Check(module_.F_FindObjects(hTokenSession, &object, 1, &found),
                  "BuildTokenCertList - C_FindObjects");
            if (found != 1) {
                Check(module_.F_FindObjectsFinal(hTokenSession),
                      "BuildTokenCertList - C_FindObjectsFinal");
                guard.Release();
                break;
            }
            AddCertificate(object, rows, SelectCertDisplayListCKA_ID);
            ++count;
        }
        if (count == 0) LogTextToFile("Can't find X.509 Certificate in Token", INFO);
    } catch (const std::runtime_error& e) {
        std::string text = std::string("Error  in GetTokenCertList(): ") + e.what();
        LogTextToFile(text, EXCEPTION);
        throw std::runtime_error(e.what());
    }
    return rows;
}

void TokenManager::AddCertificate(CK_OBJECT_HANDLE object, std::vector<CertCards::Row>& rows,
                                  std::vector<std::string>& displayIds) {
    CK_ATTRIBUTE sizes[] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
    CK_RV rv = module_.F_GetAttributeValue(hTokenSession, object, sizes, 2);
    // An object without CKA_ID has no key to sign with; the rest of the token stays usable.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID && sizes[1].ulValueLen == CK_UNAVAILABLE_INFORMATION &&
        sizes[0].ulValueLen != CK_UNAVAILABLE_INFORMATION) {
        LogCertificateWithoutId(object);
        return;
    }
    Check(rv, "BuildTokenCertList - C_GetAttributeValue for Sizing");
    Bytes value(sizes[0].ulValueLen, 0);
    // One spare zero byte, so the identifier always reads as a terminated text.
    Bytes id(sizes[1].ulValueLen + 1, 0);
    CK_ATTRIBUTE values[] = {{CKA_VALUE, value.data(), sizes[0].ulValueLen},
                             {CKA_ID, id.data(), sizes[1].ulValueLen}};
    Check(module_.F_GetAttributeValue(hTokenSession, object, values, 2),
          "BuildTokenCertList - C_GetAttributeValue");
    value.resize(values[0].ulValueLen);
    id.resize(values[1].ulValueLen);
    std::string ckaId = ZeroTerminatedText(id);
    LogTextToFile("CKA_ID: " + ckaId, DEBUG);

    auto [record, card] = PVX509Decoder().GetX509CertDetailsAndHTML(value.data(), value.size());
    LogTextToFile(card, DEBUG);
    bool chain = card == "ChainCert";
    if (chain) {
        LogHiddenCertificate(value);
    } else {
        rows.push_back({value, ""});
        displayIds.push_back(ckaId);
    }
    record["ChainCert"] = chain;
    record["CKA_ID"] = ckaId;
    // The bytes themselves, which the text cannot carry for a binary identifier.
    record["CKA_IDHex"] = LowerHex(id);
    if (LogEnabled(DEBUG))
        LogTextToFile(record.dump(-1, ' ', false, Json::error_handler_t::replace), DEBUG);
    TokenCertList.push_back(std::move(record));
    tokenCertIds_.push_back(std::move(id));
}

void TokenManager::LogCertificateWithoutId(CK_OBJECT_HANDLE object) {
    CK_ATTRIBUTE size = {CKA_VALUE, nullptr, 0};
    Check(module_.F_GetAttributeValue(hTokenSession, object, &size, 1),
          "BuildTokenCertList - C_GetAttributeValue for Sizing");
    Bytes value(size.ulValueLen, 0);
    CK_ATTRIBUTE read = {CKA_VALUE, value.data(), size.ulValueLen};
    Check(module_.F_GetAttributeValue(hTokenSession, object, &read, 1),
          "BuildTokenCertList - C_GetAttributeValue");
    std::string error;
    std::optional<X509Certificate> cert =
        X509Certificate::FromDer(value.data(), value.size(), error);
    LogTextToFile("Certificate without CKA_ID left out of the list: " +
                      (cert ? cert->SubjectDN() : "(not readable: " + error + ")"),
                  INFO);
}

// A certificate that is not offered: the log says why, as penvault-check does.
void TokenManager::LogHiddenCertificate(const Bytes& value) {
    std::string error;
    std::optional<X509Certificate> cert =
        X509Certificate::FromDer(value.data(), value.size(), error);
    std::optional<std::string> why = cert ? PVX509Decoder::WhyHidden(*cert) : std::nullopt;
    if (why) LogTextToFile("Certificate not offered, " + *why + ": " + cert->SubjectDN(), INFO);
}

KeyLookup TokenManager::GetTokenPvtKey(const std::string& cka_id, const Bytes* certificateId,
                                       const std::string& certificateB64) {
    keyCertificate_ = certificateB64;
    keyCertificateId_ = cka_id;
    ForgetLoginPin();
    SecretText typed;
    try {
        if (TokenState != TOKEN_LOGEDIN) {
            OpResult login = UserLogin(SecretText(), cka_id, typed);
            if (!login.success) throw std::runtime_error(login.text);
        }
        CK_OBJECT_HANDLE key = 0;
        for (CK_KEY_TYPE type : KeyTypesFor(certificateB64)) {
            key = FindKeyOfType(cka_id, certificateId, type);
            if (key != 0) break;
        }
        if (key == 0) {
            LogTextToFile("Private Key NOT Found", INFO);
            // The key of a certificate the token listed, on a token that holds no certificate
            // any more: its objects went from under the session, and a module may not see them
            // again in it even once they are back (SoftHSM's token files). The next request
            // starts again from C_Initialize.
            if (FirstCertificate("GetTokenPvtKey") == 0) {
                LogTextToFile(
                    "The Token holds no Certificate any more; it is opened afresh next time", INFO);
                ForgetToken();
            }
            return {false, "Private Key NOT Found", 0};
        }
        foundKey_ = key;
        foundKeyId_ = cka_id;
        if (!typed.Empty() && WantsPinPerSignature(key)) {
            loginPin_ = typed;
            loginPinKey_ = key;
        }
        return {true, "", key};
    } catch (const std::runtime_error& e) {
        std::string text = std::string("Error in GetTokenPvtKey(): ") + e.what();
        LogTextToFile(text, EXCEPTION);
        return {false, text, 0};
    }
}

CK_OBJECT_HANDLE TokenManager::FindKeyOfType(const std::string& cka_id, const Bytes* certificateId,
                                             CK_KEY_TYPE keyType) {
    // The identifier is matched with its terminating zero byte, as it was stored.
    Bytes text(cka_id.begin(), cka_id.end());
    text.push_back(0);
    CK_OBJECT_HANDLE key = FindPrivateKey(text, keyType);
    // Many tokens hold binary identifiers, or texts without the zero byte: the certificate's
    // own bytes find those.
    if (key == 0 && certificateId && *certificateId != text)
        key = FindPrivateKey(*certificateId, keyType);
    return key;
}

CK_OBJECT_HANDLE TokenManager::FindPrivateKey(const Bytes& id, CK_KEY_TYPE keyType) {
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_BBOOL onToken = CK_TRUE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                             {CKA_KEY_TYPE, &keyType, sizeof keyType},
                             {CKA_TOKEN, &onToken, sizeof onToken},
                             {CKA_ID, BufferPointer(id), id.size()}};
    return FindFirstObject(search, 4, "GetTokenPvtKey");
}

OpResult TokenManager::TokenSignData(CK_OBJECT_HANDLE hPriKey, const Bytes& ContentToSign,
                                     const std::string& hashAlgo) {
    return SignAsBase64(SignDataMechanism(hashAlgo), hPriKey, ContentToSign, "TokenSignData",
                        "RSA");
}

OpResult TokenManager::TokenSignDigest(CK_OBJECT_HANDLE hPriKey, const Bytes& digest) {
    return SignAsBase64(CKM_ECDSA, hPriKey, digest, "TokenSignDigest", "ECDSA");
}

OpResult TokenManager::SignAsBase64(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE hPriKey,
                                    const Bytes& data, const char* operation, const char* kind) {
    try {
        std::string base64 = Codec::Base64Encode(Sign(type, hPriKey, data));
        LogTextToFile(std::string(operation) + "() " + kind + " Signature: " + base64, DEBUG);
        return {true, base64};
    } catch (const std::runtime_error& e) {
        std::string text = std::string("Error  in ") + operation + "(): " + e.what();
        LogTextToFile(text, EXCEPTION);
        return {false, text};
    }
}

bool TokenManager::OffersMechanism(CK_MECHANISM_TYPE type) {
    if (TokenState < TOKEN_SESSION_OPEN && !TokenOpenSession().success) return true;
    return mechanisms_.Offers(module_, sessionSlot_, type);
}

Bytes TokenManager::TokenSignHash(CK_OBJECT_HANDLE hPriKey, const Bytes& hashToSign) {
    Bytes signature;
    try {
        signature = Sign(CKM_RSA_PKCS, hPriKey, hashToSign);
    } catch (const std::runtime_error& e) {
        LogTextToFile(std::string("Error  in TokenSign(): ") + e.what(), EXCEPTION);
        signature.clear();
    }
    LogTextToFile("END TokenSign()", DEBUG);
    return signature;
}

Bytes TokenManager::Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE hPriKey, const Bytes& data) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    Bytes signature(kSignatureBufferBytes, 0);
    CK_ULONG length = kSignatureBufferBytes;
    CK_RV rv = CKR_OK;
    if (WantsPinPerSignature(hPriKey)) {
        rv = SignWithContextLogin(mechanism, hPriKey, data, signature, length);
    } else {
        Check(module_.F_SignInit(hTokenSession, &mechanism, hPriKey), "C_SignInit");
        rv = module_.F_Sign(hTokenSession, BufferPointer(data), data.size(), signature.data(),
                            &length);
    }
    if (rv != CKR_OK)
        FinishSigning(data, rv == CKR_BUFFER_TOO_SMALL ? length : kSignatureBufferBytes);
    Check(rv, "C_Sign");
    signature.resize(std::min<CK_ULONG>(length, kSignatureBufferBytes));
    if (LogEnabled(DEBUG)) {
        LogTextToFile("pSignature:" + ZeroTerminatedText(signature), DEBUG);
        LogTextToFile("Signature Len:" + std::to_string(length), DEBUG);
    }
    return signature;
}

// A too-small buffer leaves the signing operation active, and so does a module that fails C_Sign
// otherwise without ending the operation; every later C_SignInit of the session would then fail.
// Taking the signature into a buffer of its size ends the operation; a module that has ended it
// already answers CKR_OPERATION_NOT_INITIALIZED. Any other answer may leave the operation
// standing, and only a new session clears it.
void TokenManager::FinishSigning(const Bytes& data, CK_ULONG needed) {
    Bytes discarded(std::max<CK_ULONG>(needed, kSignatureBufferBytes), 0);
    CK_ULONG length = discarded.size();
    CK_RV rv =
        module_.F_Sign(hTokenSession, BufferPointer(data), data.size(), discarded.data(), &length);
    // A key that wants its PIN for the operation refuses to sign without it, and that refusal
    // ends the operation as well.
    if (rv == CKR_OK || rv == CKR_OPERATION_NOT_INITIALIZED || rv == CKR_USER_NOT_LOGGED_IN) return;
    LogTextToFile("The signing operation could not be ended; the session is closed.", INFO);
    CloseSession();
}

void TokenManager::CloseSession() {
    ForgetLoginPin();
    TokenState = TOKEN_NOT_FOUND;
    hTokenSession = 0;
    mechanisms_.Forget();
    module_.F_Finalize(nullptr);
}

PinPrompt TokenManager::DescribeLogin(const std::string& cka_id) const {
    PinPrompt prompt;
    prompt.certificate = CertificateName(cka_id);
    std::optional<TokenInfo> info = TokenInfo::Read(module_, sessionSlot_);
    if (!info) return prompt;
    prompt.token = info->label;
    if (!info->label.empty() && !info->serial.empty() && LabelShared(info->label))
        prompt.token += " (serial " + info->serial + ")";
    prompt.pinPad = info->Has(CKF_PROTECTED_AUTHENTICATION_PATH);
    // A minimum above the maximum tells nothing that could be trusted.
    if (info->minPinLen <= info->maxPinLen && info->maxPinLen != CK_UNAVAILABLE_INFORMATION) {
        prompt.minPinLength = info->minPinLen;
        prompt.maxPinLength = info->maxPinLen;
    }
    if (info->Has(CKF_USER_PIN_LOCKED))
        prompt.tries = PinPrompt::Tries::Locked;
    else if (info->Has(CKF_USER_PIN_FINAL_TRY))
        prompt.tries = PinPrompt::Tries::FinalTry;
    else if (info->Has(CKF_USER_PIN_COUNT_LOW))
        prompt.tries = PinPrompt::Tries::CountLow;
    return prompt;
}

bool TokenManager::LabelShared(const std::string& label) const {
    for (CK_SLOT_ID slot : tokenSlots_) {
        if (slot == sessionSlot_) continue;
        std::optional<TokenInfo> other = TokenInfo::Read(module_, slot);
        if (other && other->label == label) return true;
    }
    return false;
}

std::string TokenManager::CertificateName(const std::string& cka_id) const {
    std::optional<X509Certificate> cert;
    if (!cka_id.empty() && cka_id == keyCertificateId_ && !keyCertificate_.empty())
        cert = CertificateOf(keyCertificate_);
    for (const Json& record : TokenCertList) {
        if (cert || cka_id.empty()) break;
        if (JsonText(record, "CKA_ID") != cka_id) continue;
        cert = CertificateOf(JsonText(record, "Cert"));
        if (!cert) return "";
    }
    return cert ? CertCards::Name(*cert, SubjectShared(*cert)) : "";
}

bool TokenManager::SubjectShared(const X509Certificate& cert) const {
    const std::string subject = cert.SubjectDN();
    const std::string thumbprint = cert.Sha1Thumbprint();
    for (const Json& record : TokenCertList) {
        if (record.value("ChainCert", false) || JsonText(record, "CertThumbPrint") == thumbprint)
            continue;
        if (JsonText(record, "SelCertSubject") == subject) return true;
    }
    return false;
}

CK_RV TokenManager::Login(CK_USER_TYPE user, const SecretText& pin, const PinPrompt& prompt) {
    if (pin.Empty()) return LoginOnReader(prompt, user);
    const std::string& text = pin.Value();
    return module_.F_Login(hTokenSession, user,
                           reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(text.data())),
                           text.size());
}

// The reader may wait a minute for the keypad: the call blocks this thread only, while the
// desktop shows the window that asks for the PIN there.
CK_RV TokenManager::LoginOnReader(const PinPrompt& prompt, CK_USER_TYPE user) {
    LogTextToFile("Waiting for the PIN on the reader's keypad", DEBUG);
    ui_.ShowPinPadNotice(prompt);
    const CK_RV rv = module_.F_Login(hTokenSession, user, nullptr, 0);
    ui_.HidePinPadNotice();
    return rv;
}

bool TokenManager::WantsPinPerSignature(CK_OBJECT_HANDLE hPriKey) {
    CK_BBOOL always = CK_FALSE;
    CK_ATTRIBUTE attribute = {CKA_ALWAYS_AUTHENTICATE, &always, sizeof always};
    const CK_RV rv = module_.F_GetAttributeValue(hTokenSession, hPriKey, &attribute, 1);
    // A module that does not know the attribute has no such keys.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) return false;
    Check(rv, "CKA_ALWAYS_AUTHENTICATE - C_GetAttributeValue");
    return always != CK_FALSE;
}

// The operation starts only once the PIN is at hand, so that a user who cancels leaves none
// behind, and starts again for each PIN tried: a module may end it at a wrong PIN.
CK_RV TokenManager::SignWithContextLogin(CK_MECHANISM& mechanism, CK_OBJECT_HANDLE hPriKey,
                                         const Bytes& data, Bytes& signature, CK_ULONG& length) {
    const std::string keyId = hPriKey == foundKey_ ? foundKeyId_ : "";
    PinPrompt prompt = DescribeLogin(keyId);
    prompt.thisSignatureOnly = true;
    SecretText pin = TakeLoginPin(hPriKey);
    const bool given =
        LogInAsking(prompt, keyId, pin, [&](const SecretText& typed, const PinPrompt& shown) {
            Check(module_.F_SignInit(hTokenSession, &mechanism, hPriKey), "C_SignInit");
            const CK_RV login = Login(CKU_CONTEXT_SPECIFIC, typed, shown);
            if (login != CKR_OK) FinishSigning(data, kSignatureBufferBytes);
            return login;
        });
    pin.Clear();
    if (!given) throw Error(kPinRequired);
    return module_.F_Sign(hTokenSession, BufferPointer(data), data.size(), signature.data(),
                          &length);
}

SecretText TokenManager::TakeLoginPin(CK_OBJECT_HANDLE hPriKey) {
    SecretText pin;
    if (hPriKey == loginPinKey_) pin = loginPin_;
    ForgetLoginPin();
    return pin;
}

void TokenManager::ForgetLoginPin() {
    loginPin_.Clear();
    loginPinKey_ = 0;
}
