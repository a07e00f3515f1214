/*
 * Keeps the open sessions by handle and makes a pulled token show up once per session:
 * TokenRemoved only marks the sessions, and the next Lookup reports CKR_DEVICE_REMOVED and erases
 * the entry.
 */
#include "mockp11/SessionTable.h"

namespace pvmock {

CK_SESSION_HANDLE SessionTable::Open(CK_SLOT_ID slot, CK_FLAGS flags) {
    const CK_SESSION_HANDLE handle = next_++;
    // operator[] creates the entry, with no search or signature under way.
    MockSession& session = sessions_[handle];
    session.slot = slot;
    session.flags = flags;
    return handle;
}

CK_RV SessionTable::Lookup(CK_SESSION_HANDLE handle, MockSession*& session) {
    session = nullptr;
    auto it = sessions_.find(handle);
    if (it == sessions_.end()) return CKR_SESSION_HANDLE_INVALID;
    if (it->second.tokenRemoved) {
        sessions_.erase(it);
        return CKR_DEVICE_REMOVED;
    }
    // The pointer holds until this session is erased, as std::map does not move its elements.
    session = &it->second;
    return CKR_OK;
}

void SessionTable::TokenRemoved(CK_SLOT_ID slot) {
    for (auto& [handle, session] : sessions_) {
        if (session.slot == slot) session.tokenRemoved = true;
    }
}

void SessionTable::CloseAll() { sessions_.clear(); }

const MockSession* SessionTable::Peek(CK_SESSION_HANDLE handle) const {
    auto it = sessions_.find(handle);
    return it == sessions_.end() ? nullptr : &it->second;
}

}  // namespace pvmock
