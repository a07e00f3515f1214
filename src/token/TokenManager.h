#pragma once

#include <p11-kit/pkcs11.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cert/CertCard.h"
#include "cert/CertCards.h"
#include "platform/Bytes.h"
#include "platform/Json.h"
#include "platform/OpResult.h"
#include "platform/SecretText.h"
#include "platform/X509Certificate.h"
#include "token/MechanismList.h"
#include "token/Pkcs11Module.h"
#include "token/TokenStates.h"
#include "token/TokenUi.h"

struct KeyLookup {
    bool found = false;
    std::string text;
    CK_OBJECT_HANDLE hKey = 0;
};

// The one way to the token: session, login, certificate list, key lookup and signing. Its state
// belongs to the thread that calls it, the token worker in the host; only ListGeneration may be
// read from another thread.
class TokenManager {
  public:
    // The answer when no slot holds a token.
    static constexpr const char* kNoToken = "No slot with token attached.";

    explicit TokenManager(TokenUi& ui) : ui_(ui) {}

    OpResult LoadTokenDrivers(const std::string& path);

    // Returns on CKR_OK; otherwise logs and throws std::runtime_error with the error text.
    static void CheckResult(CK_RV rvRet, const char* PKCSFunction);

    OpResult TokenOpenSession();
    // Without a PIN, asks for it (naming the certificate of key identifier cka_id), on the
    // reader's keypad when the token has one. A wrong PIN typed in the dialog is asked for again
    // at once until the token takes one, the user cancels or the token locks; Cancel then
    // answers as the last C_Login did, and a locked PIN as C_Login answers a locked PIN.
    OpResult TokenLogin(SecretText strUserPin, const std::string& cka_id = "");

    // Rebuilds TokenCertList and the rows' key identifiers; returns the cards to offer.
    // Throws std::runtime_error when a token call fails.
    std::vector<CertCard> BuildTokenCertList(std::vector<std::string>& SelectCertDisplayListCKA_ID);
    // The same, with the certificates of the rows in place of their cards, for a list whose
    // cards are made with those of other tokens.
    std::vector<CertCards::Row> BuildTokenCertRows(
        std::vector<std::string>& SelectCertDisplayListCKA_ID);

    // The key whose CKA_ID is cka_id's text and its zero byte; when none has that, the key whose
    // CKA_ID is exactly certificateId (the certificate object's own CKA_ID bytes), if given.
    // certificateB64, the certificate whose key is wanted, gives the key's type (an RSA or an EC
    // key; either when it is not given) and is the one the PIN dialog names.
    KeyLookup GetTokenPvtKey(const std::string& cka_id, const Bytes* certificateId = nullptr,
                             const std::string& certificateB64 = "");
    OpResult TokenSignData(CK_OBJECT_HANDLE hPriKey, const Bytes& ContentToSign,
                           const std::string& hashAlgo);
    // An EC key signs a digest the host made (CKM_ECDSA): (true, Base64 of the token's r||s).
    OpResult TokenSignDigest(CK_OBJECT_HANDLE hPriKey, const Bytes& digest);
    // Whether the token offers the mechanism (C_GetMechanismList, read once per session; true
    // when the module cannot tell). Opens the session when none is open; logs nobody in.
    bool OffersMechanism(CK_MECHANISM_TYPE type);
    // The signature bytes; empty when the token did not sign.
    Bytes TokenSignHash(CK_OBJECT_HANDLE hPriKey, const Bytes& hashToSign);

    // Finalises the module, so that the next request opens a fresh session and logs in again.
    void CloseSession();
    // Wipes the PIN kept from the login for the first signature of a key that wants the PIN for
    // each signature: it serves the request it was typed in only.
    void ForgetLoginPin();
    const Pkcs11Module& Module() const { return module_; }

    TokenStates State() const { return TokenState; }
    // The slot of the open session.
    CK_SLOT_ID SessionSlot() const { return sessionSlot_; }
    // The slot to open instead of the first one that holds a token; only set when every slot
    // is offered (TokenSlots).
    void WantSlot(std::optional<CK_SLOT_ID> slot) { slotWanted_ = slot; }

    // The records of the last listing, and the CKA_ID bytes of each, in the same order.
    const Json& CertList() const { return TokenCertList; }
    const std::vector<Bytes>& CertIds() const { return tokenCertIds_; }
    // Takes the place of the last listing (the records of every token, with every slot offered).
    void SetCertList(Json records, std::vector<Bytes> ids);
    // Drops the certificate list, so that the next request that shows the window reads the token
    // again.
    void ForgetCertificateList();
    // Counts the listings made and forgotten: a copy of a listing is current while it stays the
    // same. Safe to read from any thread.
    std::uint64_t ListGeneration() const { return listGeneration_.load(); }

  private:
    // The text CheckResult throws for a failed call.
    static std::string FailureText(CK_RV rvRet, const char* PKCSFunction);
    // CheckResult, and on a code that means the token, its session or the objects it listed are
    // gone, a return to TOKEN_NOT_FOUND first.
    void Check(CK_RV rvRet, const char* PKCSFunction);
    static bool TokenIsGone(CK_RV rv);
    void ForgetToken();
    // The first slot that holds a token, or the one wanted when it still holds one.
    CK_SLOT_ID SlotToOpen(const std::vector<CK_SLOT_ID>& slots) const;
    void AddCertificate(CK_OBJECT_HANDLE object, std::vector<CertCards::Row>& rows,
                        std::vector<std::string>& displayIds);
    void LogCertificateWithoutId(CK_OBJECT_HANDLE object);
    static void LogHiddenCertificate(const Bytes& value);
    // The key of one type whose CKA_ID is cka_id's text and its zero byte, else certificateId.
    CK_OBJECT_HANDLE FindKeyOfType(const std::string& cka_id, const Bytes* certificateId,
                                   CK_KEY_TYPE keyType);
    // The first private key of that type on the token whose CKA_ID is exactly `id`; 0 when
    // none.
    CK_OBJECT_HANDLE FindPrivateKey(const Bytes& id, CK_KEY_TYPE keyType);
    CK_OBJECT_HANDLE FindFirstObject(CK_ATTRIBUTE* search, CK_ULONG count,
                                     const std::string& caller);
    // A call the token must answer before the user is asked for the PIN; throws when it fails,
    // and a token found gone takes the state back to TOKEN_NOT_FOUND.
    void CheckTokenAnswers();
    // The first certificate on the token, or 0.
    CK_OBJECT_HANDLE FirstCertificate(const std::string& caller);

    Bytes Sign(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE hPriKey, const Bytes& data);
    // The signature as Base64, or the failure as "Error  in <operation>(): ..."; `kind` names
    // the signature in the DEBUG line.
    OpResult SignAsBase64(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE hPriKey, const Bytes& data,
                          const char* operation, const char* kind);
    // What the PIN dialog says of the token, its PIN counter and the certificate; read afresh
    // for every prompt, so that it shows the state that the last wrong PIN left.
    PinPrompt DescribeLogin(const std::string& cka_id) const;
    bool LabelShared(const std::string& label) const;
    std::string CertificateName(const std::string& cka_id) const;
    // Whether another offered record has the certificate's subject.
    bool SubjectShared(const X509Certificate& cert) const;
    static bool OnReader(const PinPrompt& prompt) { return prompt.pinPad && !prompt.Locked(); }
    // TokenLogin; `typed` gets the PIN the user typed in the dialog, if any.
    OpResult UserLogin(SecretText pin, const std::string& cka_id, SecretText& typed);
    // One try of a login with the PIN the user gave (empty: on the reader's keypad).
    using PinLogin = std::function<CK_RV(const SecretText& pin, const PinPrompt& prompt)>;
    // Tries `pin`, or asks for one, until `login` succeeds; false when the user cancelled
    // before any PIN was tried. A wrong PIN from the dialog is asked for again, with the token's
    // state read afresh; the keypad is tried once, as its reader has its own way to try again.
    // Throws the failure of C_Login, also when the user cancels after one, and CKR_PIN_LOCKED's
    // when the dialog for a locked PIN is closed. Leaves the PIN that succeeded in `pin`.
    bool LogInAsking(PinPrompt prompt, const std::string& cka_id, SecretText& pin,
                     const PinLogin& login);
    // Cancel answers that no PIN was given (false), unless the token is locked or a login
    // failed, whose failure it throws.
    static bool Cancelled(const PinPrompt& prompt, CK_RV failed);
    // The prompt for the next PIN: the token's state read afresh, and what went wrong.
    PinPrompt AfterWrongPin(const PinPrompt& last, const std::string& cka_id) const;
    // The PIN from the dialog, asked for again while its length is not one the token allows;
    // empty when the user cancelled.
    SecretText AskPin(PinPrompt& prompt);
    // C_Login with the PIN, or with none on the reader's keypad when the PIN is empty.
    CK_RV Login(CK_USER_TYPE user, const SecretText& pin, const PinPrompt& prompt);
    CK_RV LoginOnReader(const PinPrompt& prompt, CK_USER_TYPE user);
    // CKA_ALWAYS_AUTHENTICATE: the key signs only after the PIN was given for that signature.
    bool WantsPinPerSignature(CK_OBJECT_HANDLE hPriKey);
    // C_SignInit, C_Login for the operation and C_Sign.
    CK_RV SignWithContextLogin(CK_MECHANISM& mechanism, CK_OBJECT_HANDLE hPriKey, const Bytes& data,
                               Bytes& signature, CK_ULONG& length);
    // The PIN kept from the login when it was typed for this key; none is kept afterwards.
    SecretText TakeLoginPin(CK_OBJECT_HANDLE hPriKey);
    void FinishSigning(const Bytes& data, CK_ULONG needed);

    TokenUi& ui_;
    Pkcs11Module module_;
    TokenStates TokenState = TOKEN_NOT_FOUND;
    CK_SESSION_HANDLE hTokenSession = 0;
    Json TokenCertList = Json::array();
    std::vector<Bytes> tokenCertIds_;
    std::atomic<std::uint64_t> listGeneration_{0};
    std::optional<CK_SLOT_ID> slotWanted_;
    CK_SLOT_ID sessionSlot_ = 0;
    // The slots that held a token when the session was opened, for telling tokens of the same
    // label apart.
    std::vector<CK_SLOT_ID> tokenSlots_;
    // The key the last lookup found, and the key identifier of its certificate.
    CK_OBJECT_HANDLE foundKey_ = 0;
    std::string foundKeyId_;
    // The certificate whose key the last lookup looked for, which the PIN dialog names: a
    // renewal shares its key identifier with the certificate it renews.
    std::string keyCertificate_;
    std::string keyCertificateId_;
    // The PIN typed for the login of this request, kept for the first signature of the key it
    // was typed for when that key wants the PIN for each signature: the user types it once.
    SecretText loginPin_;
    CK_OBJECT_HANDLE loginPinKey_ = 0;
    MechanismList mechanisms_;
};
