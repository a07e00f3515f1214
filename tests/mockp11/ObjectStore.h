#pragma once

#include <p11-kit/pkcs11.h>

#include <map>
#include <memory>
#include <vector>

#include "mockp11/Hex.h"
#include "mockp11/MockConfig.h"
#include "mockp11/MockKey.h"

namespace pvmock {

struct MockObject {
    CK_OBJECT_HANDLE handle = 0;
    CK_SLOT_ID slot = 0;
    bool isPrivate = false;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
    // Private keys only.
    std::shared_ptr<const MockKey> key;

    const Bytes* Attribute(CK_ATTRIBUTE_TYPE type) const;
    // Every attribute of the template present with exactly the same bytes and length.
    bool Matches(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const;
};

// The objects of every slot, under handles that are unique across slots and never look like
// session handles, so that mixing the two up fails.
class ObjectStore {
  public:
    ObjectStore() = default;
    // Throws std::runtime_error for a key that cannot be loaded.
    explicit ObjectStore(const std::vector<SlotConfig>& slots);

    // The object as a session on slot sees it: private objects only after login.
    const MockObject* Visible(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot, bool loggedIn) const;
    // Any object, visible or not.
    const MockObject* Find(CK_OBJECT_HANDLE handle) const;
    std::vector<CK_OBJECT_HANDLE> Search(CK_SLOT_ID slot, bool loggedIn,
                                         const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const;

  private:
    static MockObject Build(const ObjectConfig& entry, CK_SLOT_ID slot, CK_OBJECT_HANDLE handle);

    std::vector<MockObject> objects_;
};

}  // namespace pvmock
