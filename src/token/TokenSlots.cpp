/*
 * Reads the certificates of every token by moving the token manager's one session from slot to
 * slot, and later moves it to the slot of a chosen certificate. A listing runs from SlotsWithToken
 * through MoveTo and ReadSlot into shared lists, which end in the token manager and in
 * recordSlots_. Records, ids and recordSlots_ run in parallel, one entry per record, while rows
 * and displayIds leave out chain certificates. The wanted slot stays set in the token manager
 * between calls.
 */
#include "token/TokenSlots.h"

#include <algorithm>
#include <stdexcept>

#include "app/PVLog.h"

namespace {

// PKCS#11 pads its fixed-width text fields with blanks and ends them with no zero byte, hence the
// explicit size. "AB" padded to 32 has its last non-blank at 1, so two characters are kept; an
// all-blank field gives "".
std::string Trimmed(const unsigned char* field, size_t size) {
    std::string text(reinterpret_cast<const char*>(field), size);
    size_t end = text.find_last_not_of(' ');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

}  // namespace

OpResult TokenSlots::BuildAllSlotsCertList(std::vector<CertCard>& cards,
                                           std::vector<std::string>& displayIds) {
    // A slot wanted by an earlier MoveTo or UseSlot would otherwise decide which token is opened
    // here.
    tokens_.WantSlot(std::nullopt);
    if (tokens_.State() < TOKEN_SESSION_OPEN) {
        OpResult session = tokens_.TokenOpenSession();
        if (!session.success) return session;
    }
    const std::vector<CK_SLOT_ID> slots = SlotsWithToken();
    Json records = Json::array();
    std::vector<Bytes> ids;
    std::vector<CertCards::Row> rows;
    recordSlots_.clear();
    displayIds.clear();
    std::string lastError;
    size_t read = 0;
    for (CK_SLOT_ID slot : slots) {
        try {
            OpResult open = MoveTo(slot);
            // Thrown so that a slot that will not open takes the same way out as one that fails
            // while being read: logged, left out, and the loop goes on.
            if (!open.success) throw std::runtime_error(open.text);
            ReadSlot(slot, records, ids, rows, displayIds);
            ++read;
        } catch (const std::runtime_error& e) {
            lastError = e.what();
            LogTextToFile("Slot " + std::to_string(slot) + " left out: " + lastError, INFO);
        }
    }
    // Each slot's reading replaced the manager's list with that slot's records alone, so the
    // joined list is put back last. It is set before the throw below, so that a total failure
    // leaves an empty list.
    tokens_.SetCertList(std::move(records), std::move(ids));
    // Counts slots read, not certificates: a token that holds none still makes the listing
    // succeed.
    if (read == 0) throw std::runtime_error(lastError);
    // Made together, so that one person's certificates on two tokens tell themselves apart too.
    cards = CertCards::Make(rows);
    return {true, ""};
}

std::vector<CK_SLOT_ID> TokenSlots::SlotsWithToken() const {
    const Pkcs11Module& module = tokens_.Module();
    CK_ULONG count = 0;
    TokenManager::CheckResult(module.F_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
    std::vector<CK_SLOT_ID> slots(count);
    TokenManager::CheckResult(module.F_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
    // The second call sets count to the slots it filled. If a token was pulled out between the
    // calls, say 3 counted and 2 filled, the leftover zero would pass for slot 0.
    slots.resize(count);
    return slots;
}

OpResult TokenSlots::MoveTo(CK_SLOT_ID slot) {
    tokens_.WantSlot(slot);
    if (tokens_.State() >= TOKEN_SESSION_OPEN && tokens_.SessionSlot() == slot)
        return {true, "SUCCESS"};
    // The wanted slot only takes effect when a session is opened, so one open on another slot has
    // to be closed first.
    if (tokens_.State() >= TOKEN_SESSION_OPEN) tokens_.CloseSession();
    return tokens_.TokenOpenSession();
}

void TokenSlots::ReadSlot(CK_SLOT_ID slot, Json& records, std::vector<Bytes>& ids,
                          std::vector<CertCards::Row>& rows, std::vector<std::string>& displayIds) {
    std::vector<std::string> rowIds;
    std::vector<CertCards::Row> slotRows = tokens_.BuildTokenCertRows(rowIds);
    const std::string name = TokenName(slot);
    // Taken after BuildTokenCertRows, which rebuilds both lists for this slot.
    const Json& list = tokens_.CertList();
    const std::vector<Bytes>& listIds = tokens_.CertIds();
    LogTextToFile("Certificates of slot " + std::to_string(slot) + " (" + name +
                      "): " + std::to_string(list.size()),
                  DEBUG);
    // Runs behind i, as only records that are not chain certificates have a row: for leaf, chain,
    // leaf, the third record (i = 2) takes row 1, while all three get a slot and an id.
    size_t row = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].value("ChainCert", false) && row < slotRows.size()) {
            // The token's name on the card's last line.
            rows.push_back({std::move(slotRows[row].der), name});
            displayIds.push_back(rowIds[row]);
            ++row;
        }
        recordSlots_.push_back(slot);
        records.push_back(list[i]);
        // A missing id becomes an empty one, so that ids keeps the length of records.
        ids.push_back(i < listIds.size() ? listIds[i] : Bytes());
    }
}

// The token's label and serial, which tells apart two tokens of the same make; the slot's
// number when the module cannot tell.
std::string TokenSlots::TokenName(CK_SLOT_ID slot) const {
    CK_C_GetTokenInfo getTokenInfo = tokens_.Module().F_GetTokenInfo;
    CK_TOKEN_INFO info{};
    if (getTokenInfo == nullptr || getTokenInfo(slot, &info) != CKR_OK)
        return "slot " + std::to_string(slot);
    std::string label = Trimmed(info.label, sizeof info.label);
    std::string serial = Trimmed(info.serialNumber, sizeof info.serialNumber);
    if (label.empty()) return serial.empty() ? "slot " + std::to_string(slot) : serial;
    // Label "Card" with serial "0042" gives "Card (0042)".
    return serial.empty() ? label : label + " (" + serial + ")";
}

// Opens nothing itself: after a close, the wanted slot is used by the next call that opens a
// session.
void TokenSlots::UseSlot(CK_SLOT_ID slot) {
    tokens_.WantSlot(slot);
    // Another token's session would sign with the wrong key, or find none.
    if (tokens_.State() >= TOKEN_SESSION_OPEN && tokens_.SessionSlot() != slot)
        tokens_.CloseSession();
}

// Each slot once, in listing order: records from slots 4, 4 and 7 give 4 and 7.
std::vector<CK_SLOT_ID> TokenSlots::ListedSlots() const {
    std::vector<CK_SLOT_ID> slots;
    if (tokens_.State() < TOKEN_SESSION_OPEN) return slots;
    for (CK_SLOT_ID slot : recordSlots_)
        if (std::find(slots.begin(), slots.end(), slot) == slots.end()) slots.push_back(slot);
    // A token without certificates is listed too, and can go as well.
    if (slots.empty()) slots.push_back(tokens_.SessionSlot());
    return slots;
}

OpResult TokenSlots::ReadListing(TokenListing& listing) {
    std::vector<CertCard> cards;
    std::vector<std::string> rowIds;
    if (Enabled) {
        OpResult read = BuildAllSlotsCertList(cards, rowIds);
        if (!read.success) return read;
    } else {
        if (tokens_.State() < TOKEN_SESSION_OPEN) {
            OpResult session = tokens_.TokenOpenSession();
            if (!session.success) return session;
        }
        cards = tokens_.BuildTokenCertList(rowIds);
        // With one slot read, every record belongs to the session's slot.
        recordSlots_.assign(tokens_.CertList().size(), tokens_.SessionSlot());
    }
    listing.records = tokens_.CertList();
    listing.ids = tokens_.CertIds();
    listing.slots = recordSlots_;
    listing.cards = std::move(cards);
    listing.rowIds = std::move(rowIds);
    // Read after the list was built, so that the number belongs to the copies above.
    listing.generation = tokens_.ListGeneration();
    return {true, ""};
}
