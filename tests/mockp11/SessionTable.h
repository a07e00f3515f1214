#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <map>
#include <optional>
#include <vector>

namespace pvmock {

struct FindState {
    std::vector<CK_OBJECT_HANDLE> matches;
    std::size_t next = 0;
};

struct SignState {
    CK_MECHANISM_TYPE mechanism = 0;
    CK_OBJECT_HANDLE key = 0;
    // A key with CKA_ALWAYS_AUTHENTICATE signs only after a CKU_CONTEXT_SPECIFIC login for
    // this operation.
    bool needsContextLogin = false;
    bool contextLoggedIn = false;
};

struct MockSession {
    CK_SLOT_ID slot = 0;
    CK_FLAGS flags = 0;
    bool tokenRemoved = false;
    std::optional<FindState> find;
    std::optional<SignState> sign;
};

// Open sessions. A session whose token was pulled answers its next call with CKR_DEVICE_REMOVED
// and is then gone, as a real module closes the sessions of a removed token.
class SessionTable {
  public:
    CK_SESSION_HANDLE Open(CK_SLOT_ID slot, CK_FLAGS flags);
    // CKR_OK with the session, CKR_DEVICE_REMOVED or CKR_SESSION_HANDLE_INVALID.
    CK_RV Lookup(CK_SESSION_HANDLE handle, MockSession*& session);
    // The session, without the side effects of Lookup; null for a handle that is not open.
    const MockSession* Peek(CK_SESSION_HANDLE handle) const;
    void Close(CK_SESSION_HANDLE handle) { sessions_.erase(handle); }
    void TokenRemoved(CK_SLOT_ID slot);
    void CloseAll();

  private:
    std::map<CK_SESSION_HANDLE, MockSession> sessions_;
    // Handles are not reused, so that a stale handle stays invalid after a reinitialisation.
    CK_SESSION_HANDLE next_ = 1;
};

}  // namespace pvmock
