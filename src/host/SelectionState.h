#pragma once

#include <string>
#include <vector>

#include "token/TokenListing.h"

// What the selection window and the selection flow share: the key identifiers of the listed
// rows, the user's choice and whether the flow is still waiting for it.
class SelectionState {
  public:
    // The token's certificates as the rows were listed from them.
    TokenListing listing;
    std::vector<std::string> SelectCertDisplayListCKA_ID;
    std::string selCKA_ID;
    // The row chosen with OK; -1 after Cancel or without a row. Two rows may share a key
    // identifier (a renewed certificate keeps its key), so the row tells them apart.
    int selRow = -1;
    bool bSelCertUIOpen = false;
    // Whether the list shows the token's certificates, so that a choice can be taken: not
    // while the loading placeholder stands in for them.
    bool bChoiceOffered = false;

    // OK or a double-click on the row at `index`; false, changing nothing, while no choice is
    // offered. A row without a key identifier (no selection, an index beyond the list) records
    // an empty choice, which the flow rejects.
    bool OnOk(int index);
    void OnCancel();
};
