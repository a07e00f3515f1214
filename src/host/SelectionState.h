#pragma once

#include <string>
#include <vector>

// What the selection window and the selection flow share: the key identifiers of the listed
// rows, the user's choice and whether the flow is still waiting for it.
class SelectionState {
  public:
    std::vector<std::string> SelectCertDisplayListCKA_ID;
    std::string selCKA_ID;
    // The row chosen, which tells apart certificates of two tokens with the same key identifier.
    int selRow = -1;
    bool bSelCertUIOpen = false;

    // OK or a double-click on the row at `index`. A row without a key identifier (no
    // selection, the loading placeholder) records an empty choice, which the flow rejects.
    void OnOk(int index);
    void OnCancel();
};
