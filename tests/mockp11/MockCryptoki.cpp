/*
 * Plays a PKCS#11 module in memory: a configuration fills the slots, objects and sessions, and the
 * methods answer calls from them. Configure comes first, then Initialize, OpenSession, Login and
 * SignInit, followed by Sign or SignFinal; a search runs through its own three calls. Presence,
 * login and PIN tries belong to the slot, while the active search or signature belongs to the
 * session. Methods check their preconditions in a fixed order and return the first code that
 * applies, so moving a check changes what a caller sees. Those with a record parameter add their
 * outputs to it.
 */
#include "mockp11/MockCryptoki.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "mockp11/MockConfig.h"

namespace pvmock {

namespace {

// Runs before MockConfig::Parse, which adds the same prefix to its own errors, so the prefix has
// to be written here.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("PVMock configuration: cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// PKCS#11 texts are fixed-size fields padded with blanks and not terminated.
template <size_t N>
void PadText(unsigned char (&field)[N], const std::string& text) {
    // Blanks first, then the text over them: "PVMock" in the 16-byte model field leaves 10 blanks.
    // A text longer than the field is cut at N bytes.
    std::memset(field, ' ', N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// Mutex callbacks come all together or not at all.
bool ValidInitArgs(const CK_C_INITIALIZE_ARGS& args) {
    // Each comparison counts as 0 or 1, so the sum is the number of callbacks given; 1 to 3 is an
    // incomplete set.
    const int given = (args.CreateMutex != nullptr) + (args.DestroyMutex != nullptr) +
                      (args.LockMutex != nullptr) + (args.UnlockMutex != nullptr);
    return args.pReserved == nullptr && (given == 0 || given == 4);
}

}  // namespace

// Goes back to a module without slots, sessions or recorded calls, and not initialized.
// configured_ is left alone, so a reset does not by itself bring the environment's configuration
// back.
void MockCryptoki::Reset() {
    initialized_ = false;
    configError_.clear();
    slots_.clear();
    store_ = ObjectStore();
    sessions_ = SessionTable();
    faults_ = FaultPlan();
    delays_.clear();
    slotEvents_ = SlotEvents::Report;
    newTokens_ = NewTokens::AtOnce;
    events_.clear();
    recorder_.Clear();
}

void MockCryptoki::Configure(const std::string& json, const std::filesystem::path& baseDir) {
    // Set before parsing, so that a faulty configuration stays in force as an error and is not
    // replaced by the one from the environment.
    configured_ = true;
    Reset();
    try {
        MockConfig config = MockConfig::Parse(json, baseDir);
        store_ = ObjectStore(config.slots);
        for (const auto& slot : config.slots) {
            SlotState state;
            state.id = slot.id;
            state.pin = slot.pin;
            state.tokenPresent = slot.tokenPresent;
            state.presentWhile = slot.presentWhile;
            state.usbToken = slot.usbToken;
            state.label = slot.label;
            state.serial = slot.serial;
            state.tokenFlags = slot.tokenFlags;
            state.pinTries = slot.pinTries;
            state.pinTriesLeft = slot.pinTriesLeft;
            state.pinMinLen = slot.pinMinLen;
            state.pinMaxLen = slot.pinMaxLen;
            state.pinPad = slot.pinPad;
            // value_or acts only on an absent list. An empty list stays empty, and SignInit then
            // refuses every mechanism.
            state.mechanisms = slot.mechanisms.value_or(MockKey::Mechanisms());
            slots_.push_back(std::move(state));
        }
        faults_ = FaultPlan(std::move(config.faults));
        delays_ = std::move(config.delays);
        slotEvents_ = config.slotEvents;
        newTokens_ = config.newTokens;
    } catch (const std::exception& e) {
        // Drops whatever was filled in before the exception. The message must be stored after
        // this, because Reset clears configError_; Initialize reports it later.
        Reset();
        configError_ = e.what();
    }
}

void MockCryptoki::ConfigureFromEnvironmentOnce() {
    if (configured_) return;
    const char* path = std::getenv("PVMOCK_CONFIG");
    if (path == nullptr || *path == '\0') {
        // Without the variable the module works with its defaults and has no slots.
        Configure("{}", std::filesystem::current_path());
        return;
    }
    try {
        const std::filesystem::path file(path);
        // Names inside the file are relative to its folder. absolute() comes first because the
        // parent path of a bare "mock.json" would be empty.
        Configure(ReadText(file), std::filesystem::absolute(file).parent_path());
    } catch (const std::exception& e) {
        // Configure handles its own errors; this catch is for what comes before it, such as a file
        // that cannot be read.
        Reset();
        configError_ = e.what();
    }
}

void MockCryptoki::SetTokenPresent(CK_SLOT_ID id, bool present) {
    SlotState* slot = Slot(id);
    if (slot == nullptr) {
        std::cerr << "PVMock_SetTokenPresent: no slot " << id << " configured\n";
        return;
    }
    // A token still waiting to show counts as put in. Repeating the present state therefore does
    // nothing, on which FollowPresenceFiles relies: it passes on the state of each file every
    // time, and only a change may queue an event.
    if (present == (slot->tokenPresent || slot->arriving)) return;
    if (!present) {
        // A token still arriving has opened no session, since OpenSession refuses a slot whose
        // token is not present.
        if (slot->tokenPresent) sessions_.TokenRemoved(id);
        // The login goes with the token, so one put back in wants the PIN again.
        slot->loggedIn = false;
        slot->tokenPresent = false;
        slot->arriving = false;
        Notify(id);
        return;
    }
    // The wait applies only between Initialize and Finalize. Before that the token can show at
    // once, as the next Initialize would show it anyway.
    if (newTokens_ == NewTokens::AtInitialize && initialized_) {
        slot->arriving = true;
        return;
    }
    slot->tokenPresent = true;
    Notify(id);
}

void MockCryptoki::SetTokenFilesPresent(CK_SLOT_ID id, bool present) {
    SlotState* slot = Slot(id);
    if (slot == nullptr) {
        std::cerr << "PVMock_SetTokenFilesPresent: no slot " << id << " configured\n";
        return;
    }
    // Only the files move here; the token stays present. What the loss does to the objects is
    // settled when ObjectsUsable next looks.
    slot->filesAway = !present;
}

void MockCryptoki::FollowPresenceFiles() {
    for (const SlotState& slot : slots_) {
        if (!slot.presentWhile) continue;
        // The overload with an error code does not throw: a path that cannot be examined counts as
        // a token that is out.
        std::error_code error;
        SetTokenPresent(slot.id, std::filesystem::exists(*slot.presentWhile, error));
    }
}

// A slot is queued at most once. If the token of slot 3 is taken out and put back before the
// caller asks, it hears of slot 3 a single time and has to look up the state itself. Changes while
// the module is not initialized are not queued.
void MockCryptoki::Notify(CK_SLOT_ID id) {
    if (slotEvents_ != SlotEvents::Report || !initialized_) return;
    if (std::find(events_.begin(), events_.end(), id) == events_.end()) events_.push_back(id);
}

// The loss sticks once it is noticed: a call made while the files are away sets objectsLost, and
// putting them back does not help until the next Initialize. Files that return before any call
// looks do no harm. The id must be that of a configured slot, as the slot of an open session is,
// because the pointer is not checked.
bool MockCryptoki::ObjectsUsable(CK_SLOT_ID id) {
    SlotState* slot = Slot(id);
    if (slot->filesAway) slot->objectsLost = true;
    return !slot->objectsLost;
}

MockCryptoki::SlotState* MockCryptoki::Slot(CK_SLOT_ID id) {
    // The search is written once, in the const overload. Casting const away is valid because this
    // object is not const here.
    return const_cast<SlotState*>(std::as_const(*this).Slot(id));
}

// The pointer goes into slots_, so it must not be kept across Reset or Configure, which clear and
// refill the vector. An unknown id gives null.
const MockCryptoki::SlotState* MockCryptoki::Slot(CK_SLOT_ID id) const {
    auto it = std::find_if(slots_.begin(), slots_.end(),
                           [&](const SlotState& slot) { return slot.id == id; });
    return it == slots_.end() ? nullptr : &*it;
}

// A slot that is not listed gets the same answer as one that does not exist, so callers return
// CKR_SLOT_ID_INVALID for it, while an empty reader that is listed gives CKR_TOKEN_NOT_PRESENT.
const MockCryptoki::SlotState* MockCryptoki::ListedSlot(CK_SLOT_ID id) const {
    const SlotState* slot = Slot(id);
    return slot != nullptr && slot->Listed() ? slot : nullptr;
}

// With 3 tries, 3 left sets no PIN flag, 2 left sets COUNT_LOW, 1 left sets FINAL_TRY and
// COUNT_LOW, and 0 left sets only LOCKED. With a single try in all, 1 left is FINAL_TRY alone.
CK_FLAGS MockCryptoki::SlotState::Flags() const {
    CK_FLAGS flags = tokenFlags;
    if (pinPad) flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
    if (pinTries == 0) return flags;
    if (pinTriesLeft == 0) return flags | CKF_USER_PIN_LOCKED;
    if (pinTriesLeft == 1) flags |= CKF_USER_PIN_FINAL_TRY;
    if (pinTriesLeft < pinTries) flags |= CKF_USER_PIN_COUNT_LOW;
    return flags;
}

bool MockCryptoki::SlotState::Offers(CK_MECHANISM_TYPE mechanism) const {
    return std::find(mechanisms.begin(), mechanisms.end(), mechanism) != mechanisms.end();
}

CK_RV MockCryptoki::SlotState::CheckPin(const unsigned char* pPin, CK_ULONG ulPinLen) {
    // Comes before the comparison, so not even the right PIN opens a locked token.
    if (Locked()) return CKR_PIN_LOCKED;
    CK_RV rv = CKR_OK;
    if (pPin == nullptr) {
        // Only a reader with a keypad takes the PIN from elsewhere; a module reads the PIN from
        // the pointer whatever the length, so a null one is refused.
        if (!pinPad) return CKR_ARGUMENTS_BAD;
        rv = pinPad->rv;
    } else {
        const std::string given(reinterpret_cast<const char*>(pPin), pPin ? ulPinLen : 0);
        rv = given == pin ? CKR_OK : CKR_PIN_INCORRECT;
    }
    // Typed and keypad PINs share this count. Of 3 tries, two wrong PINs leave 1 and a right one
    // then restores 3. Other keypad results, such as a cancelled entry, cost nothing. The test for
    // more than 0 keeps the unsigned counter of a token that does not count from wrapping round.
    if (rv == CKR_OK) pinTriesLeft = pinTries;
    if (rv == CKR_PIN_INCORRECT && pinTriesLeft > 0) --pinTriesLeft;
    return rv;
}

// The start of the methods that work on a session. An uninitialized module is reported ahead of a
// bad handle, and session is null unless the lookup sets it.
CK_RV MockCryptoki::SessionFor(CK_SESSION_HANDLE hSession, MockSession*& session) {
    session = nullptr;
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return sessions_.Lookup(hSession, session);
}

// Login is a state of the slot, so a login through one session holds for all sessions on that
// slot.
bool MockCryptoki::LoggedIn(const MockSession& session) {
    const SlotState* slot = Slot(session.slot);
    return slot != nullptr && slot->loggedIn;
}

CK_RV MockCryptoki::Initialize(CK_VOID_PTR pInitArgs) {
    // Configure has no return value, so its error comes out here, with the text on stderr, and
    // every attempt to initialize fails until a new configuration is accepted.
    if (!configError_.empty()) {
        std::cerr << configError_ << '\n';
        return CKR_GENERAL_ERROR;
    }
    if (initialized_) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (pInitArgs != nullptr && !ValidInitArgs(*static_cast<CK_C_INITIALIZE_ARGS*>(pInitArgs))) {
        return CKR_ARGUMENTS_BAD;
    }
    // SoftHSM cannot start without its token folder.
    for (const SlotState& slot : slots_)
        if (slot.filesAway) return CKR_GENERAL_ERROR;
    // Starting afresh is what makes waiting tokens show and lost objects usable again. The loop
    // runs after all checks, so a refused call changes no slot.
    for (SlotState& slot : slots_) {
        slot.tokenPresent = slot.tokenPresent || slot.arriving;
        slot.arriving = false;
        slot.objectsLost = false;
    }
    // Events left from before the last Finalize are dropped; the caller learns the present state
    // from the slot list.
    events_.clear();
    initialized_ = true;
    return CKR_OK;
}

CK_RV MockCryptoki::Finalize(CK_VOID_PTR pReserved) {
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    sessions_.CloseAll();
    // Only the login ends. pinTriesLeft is kept, so wrong PINs still count after the next
    // Initialize.
    for (auto& slot : slots_) slot.loggedIn = false;
    initialized_ = false;
    return CKR_OK;
}

CK_RV MockCryptoki::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                CK_ULONG_PTR pulCount, Json& record) {
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    std::vector<CK_SLOT_ID> listed;
    for (const auto& slot : slots_) {
        // With CK_FALSE, empty readers are added to the slots that hold a token; a USB token that
        // is out stays missing either way.
        if (slot.tokenPresent || (tokenPresent == CK_FALSE && slot.Listed()))
            listed.push_back(slot.id);
    }
    // The caller's capacity has to be read before the count overwrites it. With 3 slots and room
    // for 2, the caller gets 3 and CKR_BUFFER_TOO_SMALL, and nothing is copied; a null list just
    // asks for the 3.
    const CK_ULONG room = *pulCount;
    *pulCount = listed.size();
    record["countOut"] = listed.size();
    if (pSlotList == nullptr) return CKR_OK;
    if (room < listed.size()) return CKR_BUFFER_TOO_SMALL;
    std::copy(listed.begin(), listed.end(), pSlotList);
    record["slots"] = listed;
    return CKR_OK;
}

CK_RV MockCryptoki::OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_SESSION_HANDLE_PTR phSession,
                                Json& record) {
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
    const SlotState* slot = ListedSlot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (!slot->tokenPresent) return CKR_TOKEN_NOT_PRESENT;
    // The standard requires this flag in every call, as parallel sessions no longer exist.
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    *phSession = sessions_.Open(slotID, flags);
    record["session"] = *phSession;
    return CKR_OK;
}

CK_RV MockCryptoki::CloseSession(CK_SESSION_HANDLE hSession) {
    MockSession* session = nullptr;
    if (const CK_RV rv = SessionFor(hSession, session); rv != CKR_OK) return rv;
    sessions_.Close(hSession);
    return CKR_OK;
}

CK_RV MockCryptoki::GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    const SlotState* slot = ListedSlot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    *pInfo = CK_SLOT_INFO{};
    PadText(pInfo->slotDescription, "PVMock slot " + std::to_string(slotID));
    PadText(pInfo->manufacturerID, "Penvault tests");
    pInfo->flags =
        CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot->tokenPresent ? CKF_TOKEN_PRESENT : 0);
    return CKR_OK;
}

CK_RV MockCryptoki::GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    const SlotState* slot = ListedSlot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (!slot->tokenPresent) return CKR_TOKEN_NOT_PRESENT;
    *pInfo = CK_TOKEN_INFO{};
    PadText(pInfo->label, slot->label);
    PadText(pInfo->manufacturerID, "Penvault tests");
    PadText(pInfo->model, "PVMock");
    PadText(pInfo->serialNumber, slot->serial);
    // Computed in each call, so a wrong PIN shows in the flags the next time the caller asks.
    pInfo->flags = slot->Flags();
    pInfo->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
    pInfo->ulMaxPinLen = slot->pinMaxLen;
    pInfo->ulMinPinLen = slot->pinMinLen;
    pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    return CKR_OK;
}

CK_RV MockCryptoki::GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                     CK_ULONG_PTR pulCount, Json& record) {
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    const SlotState* slot = Slot(slotID);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (!slot->tokenPresent) return CKR_TOKEN_NOT_PRESENT;
    // The same exchange as in GetSlotList: read the room, report the number needed, then copy only
    // if it fits.
    const CK_ULONG room = *pulCount;
    *pulCount = slot->mechanisms.size();
    record["countOut"] = slot->mechanisms.size();
    if (pMechanismList == nullptr) return CKR_OK;
    if (room < slot->mechanisms.size()) return CKR_BUFFER_TOO_SMALL;
    std::copy(slot->mechanisms.begin(), slot->mechanisms.end(), pMechanismList);
    return CKR_OK;
}

// A call that blocks would hold the module's one lock until the event, and no test needs one.
CK_RV MockCryptoki::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved,
                                     Json& record) {
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    // A module without this function refuses it whatever the arguments, so this comes before they
    // are checked.
    if (slotEvents_ == SlotEvents::Unsupported) return CKR_FUNCTION_NOT_SUPPORTED;
    if (pSlot == nullptr || pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    if ((flags & CKF_DONT_BLOCK) == 0) return CKR_FUNCTION_NOT_SUPPORTED;
    // Each call hands out one slot, oldest change first; a caller repeats it until CKR_NO_EVENT to
    // learn of them all.
    if (events_.empty()) return CKR_NO_EVENT;
    *pSlot = events_.front();
    events_.pop_front();
    record["slotOut"] = *pSlot;
    return CKR_OK;
}

// Gives the time without waiting itself. Entries for the same function add up: 100 and 50 make 150
// ms.
unsigned MockCryptoki::DelayMs(const std::string& fn) const {
    unsigned ms = 0;
    for (const DelayConfig& delay : delays_)
        if (delay.fn == fn) ms += delay.ms;
    return ms;
}

// Tells how long the keypad would take, without touching the session. It is 0 where nobody would
// type: the caller passes a PIN, the reader has no keypad, or the token is locked and refuses at
// once.
unsigned MockCryptoki::PinPadDelayMs(CK_SESSION_HANDLE hSession, const unsigned char* pPin) const {
    if (!initialized_ || pPin != nullptr) return 0;
    const MockSession* session = sessions_.Peek(hSession);
    const SlotState* slot = session ? Slot(session->slot) : nullptr;
    if (slot == nullptr || !slot->pinPad || slot->Locked()) return 0;
    return slot->pinPad->delayMs;
}

CK_RV MockCryptoki::Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType,
                          const unsigned char* pPin, CK_ULONG ulPinLen) {
    MockSession* session = nullptr;
    if (const CK_RV rv = SessionFor(hSession, session); rv != CKR_OK) return rv;
    if (pPin == nullptr && ulPinLen != 0) return CKR_ARGUMENTS_BAD;
    // Branches off before the login state is tested, because a context login is made while the
    // user is already logged in and leaves that state as it is.
    if (userType == CKU_CONTEXT_SPECIFIC) return ContextLogin(*session, pPin, ulPinLen);
    if (userType != CKU_USER) return CKR_USER_TYPE_INVALID;
    SlotState* slot = Slot(session->slot);
    // Tested before loggedIn, so lost files give a general error even to a user who is logged in,
    // and no PIN try is spent.
    if (!ObjectsUsable(session->slot)) return CKR_GENERAL_ERROR;
    if (slot->loggedIn) return CKR_USER_ALREADY_LOGGED_IN;
    if (const CK_RV rv = slot->CheckPin(pPin, ulPinLen); rv != CKR_OK) return rv;
    slot->loggedIn = true;
    return CKR_OK;
}

// The PIN once more, for the one operation that has just been started. As SoftHSM has it, only
// an operation whose key wants it takes the login, and only once: before the operation starts,
// after it ended, for a key without CKA_ALWAYS_AUTHENTICATE and a second time the answer is
// CKR_OPERATION_NOT_INITIALIZED. A wrong PIN keeps the operation waiting for the right one.
CK_RV MockCryptoki::ContextLogin(MockSession& session, const unsigned char* pPin,
                                 CK_ULONG ulPinLen) {
    const bool waiting =
        session.sign && session.sign->needsContextLogin && !session.sign->contextLoggedIn;
    if (!waiting) return CKR_OPERATION_NOT_INITIALIZED;
    if (!LoggedIn(session)) return CKR_USER_NOT_LOGGED_IN;
    // Uses the slot's own counter, so wrong PINs given here can lock the token for an ordinary
    // Login as well.
    if (const CK_RV rv = Slot(session.slot)->CheckPin(pPin, ulPinLen); rv != CKR_OK) return rv;
    session.sign->contextLoggedIn = true;
    return CKR_OK;
}

CK_RV MockCryptoki::FindObjectsInit(CK_SESSION_HANDLE hSession, const CK_ATTRIBUTE* pTemplate,
                                    CK_ULONG ulCount, Json& record) {
    MockSession* session = nullptr;
    if (const CK_RV rv = SessionFor(hSession, session); rv != CKR_OK) return rv;
    // One operation at a time per session: a search and a signature exclude each other.
    if (session->find || session->sign) return CKR_OPERATION_ACTIVE;
    if (pTemplate == nullptr && ulCount != 0) return CKR_ARGUMENTS_BAD;
    // The template is checked as a whole before the search, which can then rely on a pointer
    // wherever a length is given.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        if (pTemplate[i].pValue == nullptr && pTemplate[i].ulValueLen != 0) {
            return CKR_ARGUMENTS_BAD;
        }
    }
    FindState find;
    // Lost objects do not make the search fail: it starts normally and finds nothing.
    if (ObjectsUsable(session->slot))
        find.matches = store_.Search(session->slot, LoggedIn(*session), pTemplate, ulCount);
    record["matches"] = find.matches;
    // The matches are fixed now. A login during the search adds no private objects to it; that
    // takes a new search.
    session->find = std::move(find);
    return CKR_OK;
}

CK_RV MockCryptoki::FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount,
                                Json& record) {
    MockSession* session = nullptr;
    if (const CK_RV rv = SessionFor(hSession, session); rv != CKR_OK) return rv;
    if (!session->find) return CKR_OPERATION_NOT_INITIALIZED;
    if (phObject == nullptr || pulObjectCount == nullptr) return CKR_ARGUMENTS_BAD;
    FindState& find = *session->find;
    // With 5 matches, 3 already given and room for 10, this call gives 2. The next gives 0 with
    // CKR_OK, which tells the caller that the search is through; it stays active until
    // FindObjectsFinal.
    const std::size_t count =
        std::min<std::size_t>(ulMaxObjectCount, find.matches.size() - find.next);
    const auto first = find.matches.begin() + static_cast<std::ptrdiff_t>(find.next);
    std::copy(first, first + static_cast<std::ptrdiff_t>(count), phObject);
    find.next += count;
    *pulObjectCount = count;
    record["count"] = count;
    record["handles"] = std::vector<CK_OBJECT_HANDLE>(phObject, phObject + count);
    return CKR_OK;
}

CK_RV MockCryptoki::FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    MockSession* session = nullptr;
    if (const CK_RV rv = SessionFor(hSession, session); rv != CKR_OK) return rv;
    if (!session->find) return CKR_OPERATION_NOT_INITIALIZED;
    session->find.reset();
    return CKR_OK;
}

// One attribute of C_GetAttributeValue: a length query, a copy, or the reason for neither.
CK_RV MockCryptoki::CopyAttribute(const Bytes* value, CK_ATTRIBUTE& attribute) {
    if (value == nullptr) {
        attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (attribute.pValue != nullptr) {
        // A 20-byte value does not go into 10 bytes in part: nothing is copied, and the length
        // says unavailable and not 20. The size comes from a query with a null pValue.
        if (attribute.ulValueLen < value->size()) {
            attribute.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            return CKR_BUFFER_TOO_SMALL;
        }
        // The data pointer of an empty vector may be null, which memcpy must not be given even for
        // 0 bytes.
        if (!value->empty()) std::memcpy(attribute.pValue, value->data(), value->size());
    }
    attribute.ulValueLen = value->size();
    return CKR_OK;
}

CK_RV MockCryptoki::GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                      CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, Json& record) {
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pTemplate == nullptr) return CKR_ARGUMENTS_BAD;
    MockSession* session = nullptr;
    if (const CK_RV rv = SessionFor(hSession, session); rv != CKR_OK) return rv;
    const MockObject* object = store_.Visible(hObject, session->slot, LoggedIn(*session));
    // An object the session may not see and one whose files are lost look the same to the caller:
    // the handle is invalid.
    if (object == nullptr || !ObjectsUsable(session->slot)) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV result = CKR_OK;
    Json lengths = Json::array();
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_RV rv = CopyAttribute(object->Attribute(pTemplate[i].type), pTemplate[i]);
        // The first error is kept, but the loop goes on. If the first of three attributes is
        // missing, the other two are still filled in and the call returns
        // CKR_ATTRIBUTE_TYPE_INVALID.
        if (result == CKR_OK) result = rv;
        lengths.push_back(pTemplate[i].ulValueLen);
    }
    record["lenOut"] = lengths;
    return result;
}

CK_RV MockCryptoki::CheckMechanism(const MockSession& session, const CK_MECHANISM* pMechanism) {
    if (!MockKey::Known(pMechanism->mechanism)) return CKR_MECHANISM_INVALID;
    // A mechanism the token does not list, it does not do.
    if (!Slot(session.slot)->Offers(pMechanism->mechanism)) return CKR_MECHANISM_INVALID;
    // None of the mechanisms takes a parameter here, so a pointer or a length alone is enough to
    // refuse. SignInit has already made sure that pMechanism is not null.
    if (pMechanism->pParameter != nullptr || pMechanism->ulParameterLen != 0) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    return CKR_OK;
}

// A mechanism of the other key type is refused here, as the standard has it; SoftHSM takes it
// and fails the C_Sign that follows.
CK_RV MockCryptoki::CheckSignKey(const MockSession& session, CK_OBJECT_HANDLE hKey,
                                 CK_MECHANISM_TYPE mechanism) {
    // SoftHSM's code for a key whose files it has lost.
    if (!ObjectsUsable(session.slot)) return CKR_OBJECT_HANDLE_INVALID;
    const MockObject* key = store_.Find(hKey);
    // Find does not look at the login, so a key that is still private gets CKR_USER_NOT_LOGGED_IN
    // below and not a bad handle. A key of another slot, or an object that holds no key, ends
    // here.
    if (key == nullptr || key->slot != session.slot || !key->key) return CKR_KEY_HANDLE_INVALID;
    if (!LoggedIn(session)) return CKR_USER_NOT_LOGGED_IN;
    return key->key->Signs(mechanism) ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;
}

CK_RV MockCryptoki::SignInit(CK_SESSION_HANDLE hSession, const CK_MECHANISM* pMechanism,
                             CK_OBJECT_HANDLE hKey) {
    MockSession* session = nullptr;
    if (const CK_RV rv = SessionFor(hSession, session); rv != CKR_OK) return rv;
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (session->sign || session->find) return CKR_OPERATION_ACTIVE;
    if (const CK_RV rv = CheckMechanism(*session, pMechanism); rv != CKR_OK) return rv;
    if (const CK_RV rv = CheckSignKey(*session, hKey, pMechanism->mechanism); rv != CKR_OK)
        return rv;
    // CheckSignKey has just found the key, so Find cannot give null here. An absent or empty
    // attribute means that no second PIN is wanted.
    const Bytes* always = store_.Find(hKey)->Attribute(CKA_ALWAYS_AUTHENTICATE);
    const bool needsContextLogin = always != nullptr && !always->empty() && (*always)[0] != 0;
    // Every operation starts without a context login, so one PIN entry never covers two
    // signatures.
    session->sign = SignState{pMechanism->mechanism, hKey, needsContextLogin, false};
    return CKR_OK;
}

// The single-part ending shared by C_Sign and C_SignFinal: a length query or a too-small buffer
// keeps the operation going, anything else ends it.
CK_RV MockCryptoki::FinishSign(MockSession& session, const Bytes& data, CK_BYTE_PTR pSignature,
                               CK_ULONG_PTR pulSignatureLen, Json& record) {
    // A copy, because session.sign is reset below while the mechanism and the key are still
    // needed.
    const SignState sign = *session.sign;
    record["mechanism"] = sign.mechanism;
    // Comes before the length query, so asking for the size without the second PIN also ends the
    // operation, and the caller has to begin again with SignInit.
    if (sign.needsContextLogin && !sign.contextLoggedIn) {
        session.sign.reset();
        return CKR_USER_NOT_LOGGED_IN;
    }
    const MockKey& key = *store_.Find(sign.key)->key;
    const CK_ULONG needed = key.SignatureLength();
    // If 256 bytes are needed, a null buffer or room for 100 both report 256 and keep the
    // operation, so that the caller can come back with enough room.
    const CK_ULONG room = *pulSignatureLen;
    *pulSignatureLen = needed;
    record["sigLenOut"] = needed;
    if (pSignature == nullptr) return CKR_OK;
    if (room < needed) return CKR_BUFFER_TOO_SMALL;
    // Reset before signing, so that a failing key ends the operation too.
    session.sign.reset();
    Bytes signature;
    if (const CK_RV rv = key.Sign(sign.mechanism, data, signature); rv != CKR_OK) return rv;
    std::copy(signature.begin(), signature.end(), pSignature);
    *pulSignatureLen = signature.size();
    record["sigLenOut"] = signature.size();
    record["sigHex"] = ToHex(signature);
    return CKR_OK;
}

// Null pointers are refused before the session is looked at, whatever the lengths say, and the
// operation stays active: the caller may still end it with a proper call.
CK_RV MockCryptoki::Sign(CK_SESSION_HANDLE hSession, const unsigned char* pData, CK_ULONG ulDataLen,
                         CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen, Json& record) {
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pData == nullptr || pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
    MockSession* session = nullptr;
    if (const CK_RV rv = SessionFor(hSession, session); rv != CKR_OK) return rv;
    if (!session->sign) return CKR_OPERATION_NOT_INITIALIZED;
    // A length of 0 with a valid pointer is an empty message and is signed like any other.
    const Bytes data(pData, pData + ulDataLen);
    return FinishSign(*session, data, pSignature, pulSignatureLen, record);
}

// The module has no C_SignUpdate, so the message of a multi-part signature is always empty.
CK_RV MockCryptoki::SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                              CK_ULONG_PTR pulSignatureLen, Json& record) {
    if (!initialized_) return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (pulSignatureLen == nullptr) return CKR_ARGUMENTS_BAD;
    MockSession* session = nullptr;
    if (const CK_RV rv = SessionFor(hSession, session); rv != CKR_OK) return rv;
    if (!session->sign) return CKR_OPERATION_NOT_INITIALIZED;
    return FinishSign(*session, Bytes(), pSignature, pulSignatureLen, record);
}

}  // namespace pvmock
