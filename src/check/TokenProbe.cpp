/*
 * Loads a PKCS#11 module and describes in JSON what it shows without a login. Probe loads and
 * initialises the module, then Slots lists the slots, Token opens a session on each one with a
 * token, and Certificates and Certificate read what it holds; Probe finalises at the end. PKCS#11
 * failures are thrown as runtime errors and caught at the probe or token level, where they become
 * an "error" text, so one bad token does not hide the others. The steps share the loaded module,
 * three entry points looked up from its handle and the mechanism list, so nothing below Probe may
 * run before the load.
 */
#include "check/TokenProbe.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "cert/PVX509Decoder.h"
#include "platform/Codec.h"
#include "platform/X509Certificate.h"
#include "token/SignMechanism.h"
#include "token/TokenManager.h"

namespace {

// PKCS#11 texts are blank-padded fixed fields.
template <size_t N>
std::string FieldText(const unsigned char (&field)[N]) {
    std::string text(reinterpret_cast<const char*>(field), N);
    // Only the padding at the end goes; blanks inside stay. "My Token" followed by 24 blanks gives
    // "My Token", and a field of blanks alone gives an empty text.
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

Json FlagWords(CK_FLAGS flags) {
    static const std::pair<CK_FLAGS, const char*> kWords[] = {
        {CKF_LOGIN_REQUIRED, "login required"},
        {CKF_PROTECTED_AUTHENTICATION_PATH, "PIN-pad"},
        {CKF_USER_PIN_COUNT_LOW, "PIN count low"},
        {CKF_USER_PIN_FINAL_TRY, "final try"},
        {CKF_USER_PIN_LOCKED, "locked"},
        {CKF_USER_PIN_TO_BE_CHANGED, "PIN to be changed"},
        {CKF_WRITE_PROTECTED, "write-protected"},
    };
    Json words = Json::array();
    for (const auto& [flag, word] : kWords)
        if (flags & flag) words.push_back(word);
    // These two work the other way round from the table: the word is added when the flag is
    // missing.
    if (!(flags & CKF_TOKEN_INITIALIZED)) words.push_back("not initialised");
    if (!(flags & CKF_USER_PIN_INITIALIZED)) words.push_back("no user PIN set");
    return words;
}

// What the host's key identifier text is: the bytes up to the first zero byte.
std::string KeyIdText(const Bytes& id) {
    std::string text(id.begin(), id.end());
    // The bytes 41 42 00 43 give "AB". Without a zero byte, find returns npos and the whole text
    // is kept.
    return text.substr(0, text.find('\0'));
}

bool IsElf(const std::string& path) {
    // Zeroed first, so a file that cannot be opened or is shorter than four bytes fails the
    // comparison.
    char magic[4] = {};
    std::ifstream(path, std::ios::binary).read(magic, sizeof magic);
    // The literal is in two parts because a hex escape takes every hex digit that follows: in one
    // piece, the E of "ELF" would become part of the escape.
    return std::memcmp(magic,
                       "\x7f"
                       "ELF",
                       sizeof magic) == 0;
}

}  // namespace

Json TokenProbe::Probe(const std::string& path) {
    Json probe = {{"path", path}};
    OpResult loaded = module_.Load(path);
    probe["loads"] = loaded.success;
    // "error" keeps the loader's own text, while "reason" is worked out afresh by LoadFailure in
    // plain words.
    if (!loaded.success) {
        probe["error"] = loaded.text;
        probe["reason"] = LoadFailure(path);
        return probe;
    }
    // Pointers from an earlier probe would belong to another library, so they are looked up again
    // after each load, before any slot is read.
    ResolveInfoEntryPoints();
    mechanisms_.Forget();
    try {
        TokenManager::CheckResult(module_.F_Initialize(nullptr), "C_Initialize");
    } catch (const std::runtime_error& e) {
        // Nothing was initialised, so there is nothing to finalise. "loads" stays true and "slots"
        // is absent, which readers of the probe must allow for.
        probe["error"] = e.what();
        return probe;
    }
    // The error is caught here, not passed on, so that the finalising below also runs after a
    // failed listing.
    try {
        probe["slots"] = Slots();
    } catch (const std::runtime_error& e) {
        probe["error"] = e.what();
    }
    module_.F_Finalize(nullptr);
    return probe;
}

std::string TokenProbe::LoadFailure(const std::string& path) {
    // A bare name is for the loader to find, as the host leaves it.
    const bool named = path.find('/') == std::string::npos;
    if (!named) {
        struct stat info {};
        // stat follows symbolic links, so a link to a library passes and a dangling one is
        // reported as no such file.
        if (stat(path.c_str(), &info) != 0)
            return errno == ENOENT ? "there is no such file"
                                   : std::string("it cannot be looked at: ") + std::strerror(errno);
        if (!S_ISREG(info.st_mode)) return "it is not a file";
        // Tested before the loader is asked, so that a text file or a script gets this plain
        // answer and not the loader's message.
        if (!IsElf(path)) return "it is not a shared library (not an ELF file)";
    }
    // If the loader accepts the file now, the earlier load must have failed over its entry points.
    // The handle served only for this question and is closed at once.
    if (void* handle = dlopen(path.c_str(), RTLD_LAZY)) {
        dlclose(handle);
        return "it is a shared library without the PKCS#11 entry points (neither "
               "C_GetInterface, nor C_GetFunctionList, nor the functions the host calls)";
    }
    // Has to be read straight after the failed dlopen: dlerror tells of the latest failure once,
    // then returns null until the next one.
    const char* why = dlerror();
    return std::string(named ? "the loader finds no library of that name: "
                             : "it is a library that this computer cannot load: ") +
           (why ? why : "");
}

// A module need not export these by name, and dlsym then gives null. Each use tests for that and
// does without: fewer details, or no explicit close of the session.
void TokenProbe::ResolveInfoEntryPoints() {
    getSlotInfo_ = reinterpret_cast<CK_C_GetSlotInfo>(dlsym(module_.handle, "C_GetSlotInfo"));
    getTokenInfo_ = reinterpret_cast<CK_C_GetTokenInfo>(dlsym(module_.handle, "C_GetTokenInfo"));
    closeSession_ = reinterpret_cast<CK_C_CloseSession>(dlsym(module_.handle, "C_CloseSession"));
}

Json TokenProbe::Slots() {
    CK_ULONG count = 0;
    // The usual PKCS#11 pair of calls: a null list asks for the count, the second call fills the
    // list. The count may shrink in between, hence the resize after it.
    TokenManager::CheckResult(module_.F_GetSlotList(CK_FALSE, nullptr, &count), "C_GetSlotList");
    std::vector<CK_SLOT_ID> all(count);
    TokenManager::CheckResult(module_.F_GetSlotList(CK_FALSE, all.data(), &count), "C_GetSlotList");
    all.resize(count);
    // The second list holds only slots with a token. It is kept in the module's order, because its
    // first entry decides "firstWithToken".
    CK_ULONG present = 0;
    TokenManager::CheckResult(module_.F_GetSlotList(CK_TRUE, nullptr, &present), "C_GetSlotList");
    std::vector<CK_SLOT_ID> withToken(present);
    TokenManager::CheckResult(module_.F_GetSlotList(CK_TRUE, withToken.data(), &present),
                              "C_GetSlotList");
    withToken.resize(present);
    Json slots = Json::array();
    // With slots 0, 1, 2 and tokens in 1 and 2, all three get an entry, 1 and 2 get a "token", and
    // only 1 is marked as the first.
    for (CK_SLOT_ID slot : all) {
        Json entry = Slot(slot);
        bool hasToken = std::find(withToken.begin(), withToken.end(), slot) != withToken.end();
        entry["tokenPresent"] = hasToken;
        // The host opens the first slot that the module lists with a token.
        entry["firstWithToken"] = !withToken.empty() && withToken.front() == slot;
        if (hasToken) entry["token"] = Token(slot);
        slots.push_back(std::move(entry));
    }
    return slots;
}

Json TokenProbe::Slot(CK_SLOT_ID slot) {
    Json entry = {{"id", slot}};
    if (getSlotInfo_ == nullptr) return entry;
    CK_SLOT_INFO info{};
    // A refusal here is not an error of the probe: the slot is still listed, with its id alone.
    if (getSlotInfo_(slot, &info) == CKR_OK) {
        entry["description"] = FieldText(info.slotDescription);
        entry["manufacturer"] = FieldText(info.manufacturerID);
    }
    return entry;
}

Json TokenProbe::Token(CK_SLOT_ID slot) {
    Json token = Json::object();
    try {
        // Without this entry point, the token has no "initialized" key and the session is tried
        // anyway; HoldsToken takes the missing key as true.
        if (getTokenInfo_ != nullptr) {
            CK_TOKEN_INFO info{};
            TokenManager::CheckResult(getTokenInfo_(slot, &info), "C_GetTokenInfo");
            token["label"] = FieldText(info.label);
            token["serial"] = FieldText(info.serialNumber);
            token["manufacturer"] = FieldText(info.manufacturerID);
            token["model"] = FieldText(info.model);
            token["flags"] = FlagWords(info.flags);
            // An empty token (SoftHSM always adds one) refuses sessions and holds nothing.
            token["initialized"] = (info.flags & CKF_TOKEN_INITIALIZED) != 0;
            if (!token["initialized"].get<bool>()) return token;
        }
        CK_SESSION_HANDLE session = 0;
        // Read-only: looking changes nothing on the token.
        TokenManager::CheckResult(
            module_.F_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
            "C_OpenSession");
        // An inner try, so that a failure while reading certificates still reaches the close
        // below. The outer one covers the token information and the opening of the session, where
        // there is no session to close.
        try {
            token["certificates"] = Certificates(slot, session);
        } catch (const std::runtime_error& e) {
            token["error"] = e.what();
        }
        // The result is ignored, as the findings are already complete. Without the entry point,
        // the session is left to the finalising in Probe.
        if (closeSession_ != nullptr) closeSession_(session);
    } catch (const std::runtime_error& e) {
        token["error"] = e.what();
    }
    return token;
}

Json TokenProbe::Certificates(CK_SLOT_ID slot, CK_SESSION_HANDLE session) {
    CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE certType = CKC_X_509;
    CK_BBOOL onToken = CK_TRUE;
    // The template points at the locals above, which must live until the search has begun. Objects
    // that exist only in a session are left out by CKA_TOKEN.
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &certClass, sizeof certClass},
                             {CKA_CERTIFICATE_TYPE, &certType, sizeof certType},
                             {CKA_TOKEN, &onToken, sizeof onToken}};
    TokenManager::CheckResult(module_.F_FindObjectsInit(session, search, 3),
                              "BuildTokenCertList - C_FindObjectsInit");
    std::vector<CK_OBJECT_HANDLE> objects;
    try {
        // Fetches one handle at a time; a successful call that finds none marks the end.
        for (;;) {
            CK_OBJECT_HANDLE object = 0;
            CK_ULONG found = 0;
            TokenManager::CheckResult(module_.F_FindObjects(session, &object, 1, &found),
                                      "BuildTokenCertList - C_FindObjects");
            if (found != 1) break;
            objects.push_back(object);
        }
    } catch (const std::runtime_error&) {
        // A session allows one search at a time, so it is ended on failure too. Its result is
        // dropped to let the first error be the one reported.
        module_.F_FindObjectsFinal(session);
        throw;
    }
    TokenManager::CheckResult(module_.F_FindObjectsFinal(session),
                              "BuildTokenCertList - C_FindObjectsFinal");
    Json certificates = Json::array();
    // The attributes are read only after the search has ended. If one certificate throws, the
    // whole list is given up and the token gets an "error" instead.
    for (CK_OBJECT_HANDLE object : objects)
        certificates.push_back(Certificate(slot, session, object));
    return certificates;
}

Json TokenProbe::Certificate(CK_SLOT_ID slot, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
    // Null pointers ask only for the lengths, which size the buffers of the second call.
    CK_ATTRIBUTE sizes[] = {{CKA_VALUE, nullptr, 0}, {CKA_ID, nullptr, 0}};
    CK_RV rv = module_.F_GetAttributeValue(session, object, sizes, 2);
    // The host leaves out a certificate without CKA_ID: no key can be found for it.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID && sizes[1].ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return {{"offered", false},
                {"expired", false},
                {"hiddenBecause", "it has no CKA_ID, so no key can be found to sign with"}};
    // Any other failure ends up here, a missing CKA_VALUE included: the test above lets through
    // only the case where the length of CKA_ID is marked unavailable.
    TokenManager::CheckResult(rv, "BuildTokenCertList - C_GetAttributeValue for Sizing");
    Bytes value(sizes[0].ulValueLen, 0);
    Bytes id(sizes[1].ulValueLen, 0);
    CK_ATTRIBUTE values[] = {{CKA_VALUE, value.data(), value.size()},
                             {CKA_ID, id.data(), id.size()}};
    TokenManager::CheckResult(module_.F_GetAttributeValue(session, object, values, 2),
                              "BuildTokenCertList - C_GetAttributeValue");
    // Both forms are given because the text stops at a zero byte: for the bytes 41 00 42 the text
    // is "A", while the hex form covers all three.
    Json entry = {{"keyId", KeyIdText(id)}, {"keyIdHex", Codec::HexEncode(id)}};
    std::string error;
    std::optional<X509Certificate> cert =
        X509Certificate::FromDer(value.data(), value.size(), error);
    if (!cert) {
        // The host offers it all the same, with the decoder's error as its card.
        entry["offered"] = true;
        // No "canSign" is set, so HasSigningCertificate does not count this entry although it is
        // offered.
        entry["error"] = error;
        return entry;
    }
    entry["subject"] = cert->SubjectDN();
    entry["name"] = cert->SubjectCN();
    entry["thumbprint"] = cert->Sha1Thumbprint();
    entry["validTo"] = cert->ValidToRfc822();
    // Kept apart from "canSign", which says nothing about the date; whoever needs a usable
    // certificate must test both. In the very second of its end it is not yet expired.
    entry["expired"] = cert->NotAfter() < std::time(nullptr);
    const KeyDescription key = cert->Key();
    entry["key"] = key.Text();
    std::optional<std::string> hidden = PVX509Decoder::WhyHidden(*cert);
    entry["offered"] = !hidden;
    if (hidden) entry["hiddenBecause"] = *hidden;
    // The token is asked only about certificates that are not hidden, so an entry carries one
    // reason at most: why it is hidden or why it cannot sign.
    std::optional<std::string> cannot = hidden ? std::nullopt : CannotSign(slot, key);
    entry["canSign"] = !hidden && !cannot;
    if (cannot) entry["cannotSignBecause"] = *cannot;
    return entry;
}

std::optional<std::string> TokenProbe::CannotSign(CK_SLOT_ID slot, const KeyDescription& key) {
    bool known = false;
    // The mechanism of the requests that name no hash algorithm.
    const CK_MECHANISM_TYPE mechanism = SignMechanism::ForData(key.type, "SHA256", known);
    // Must come before the mechanism is used: when the key type is not known, the value returned
    // with it means nothing.
    if (!known) return "its key (" + key.Text() + ") is of a type the host cannot sign with";
    if (!mechanisms_.Offers(module_, slot, mechanism))
        return "the token does not offer " + SignMechanism::Name(mechanism) + ", which its " +
               key.Text() + " key needs";
    return std::nullopt;
}

bool TokenProbe::HoldsToken(const Json& slot) {
    // The order matters: "token" exists only where "tokenPresent" is true, and reading a missing
    // key of a constant Json is undefined.
    return slot.value("tokenPresent", false) && slot["token"].value("initialized", true);
}

bool TokenProbe::HasSigningCertificate(const Json& probe) {
    for (const Json& slot : probe.value("slots", Json::array())) {
        if (!slot.contains("token")) continue;
        // Missing keys count against the certificate: no "canSign" reads as false and no "expired"
        // as true. A probe without slots, or a token with only an "error", therefore gives false.
        for (const Json& cert : slot["token"].value("certificates", Json::array()))
            if (cert.value("canSign", false) && !cert.value("expired", true)) return true;
    }
    return false;
}
