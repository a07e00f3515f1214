#pragma once

#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "platform/OpResult.h"
#include "token/TokenListing.h"
#include "token/TokenManager.h"

// Every slot that holds a token, for "AllSlots": the certificates of all of them in one list,
// each card naming its token, and the session moved to the token of the certificate chosen
// before its key is looked up, so that the login and the PIN dialog are that token's. The
// session stays on one token at a time: choosing a certificate of another token closes it and
// asks for that token's PIN.
class TokenSlots {
  public:
    explicit TokenSlots(TokenManager& tokens) : tokens_(tokens) {}

    // Fills TokenCertList with the records of every token and displayIds with the rows' key
    // identifiers, and gives the cards. A slot whose token cannot be read is left out and
    // logged; (false, why) when no slot holds a token, and the error of the last slot thrown as
    // std::runtime_error when none could be read.
    OpResult BuildAllSlotsCertList(std::vector<CertCard>& cards,
                                   std::vector<std::string>& displayIds);
    // The certificates to offer: of every token when Enabled, else of the first slot that holds
    // one (opening its session first). (false, why) when no session can be opened; a token
    // error is thrown as std::runtime_error.
    OpResult ReadListing(TokenListing& listing);
    // The next key lookup and signing use the token in `slot`.
    void UseSlot(CK_SLOT_ID slot);
    // The slots of the tokens the last listing read, for seeing them go; none while the module
    // holds no session (it may not even be initialised).
    std::vector<CK_SLOT_ID> ListedSlots() const;

    bool Enabled = false;

  private:
    std::vector<CK_SLOT_ID> SlotsWithToken() const;
    // Opens a session on the slot, closing one on another slot first.
    OpResult MoveTo(CK_SLOT_ID slot);
    void ReadSlot(CK_SLOT_ID slot, Json& records, std::vector<Bytes>& ids,
                  std::vector<CertCards::Row>& rows, std::vector<std::string>& displayIds);
    std::string TokenName(CK_SLOT_ID slot) const;

    TokenManager& tokens_;
    // The slot of each record of TokenCertList. Rows are the records that are not chain
    // certificates, in list order, as with one slot.
    std::vector<CK_SLOT_ID> recordSlots_;
};
