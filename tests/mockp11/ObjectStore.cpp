/*
 * Turns the configured slots into token objects with PKCS#11 attributes and answers lookups on
 * them. The constructor builds the objects and numbers them; Visible then decides what a slot and
 * login state may see, and Search adds the template match on top. Attribute values are kept as raw
 * bytes, in the form a caller passes them, so matching is a plain byte comparison.
 */
#include "mockp11/ObjectStore.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace pvmock {

namespace {

constexpr CK_OBJECT_HANDLE kFirstHandle = 0x1001;

// Keeps the platform's own width and byte order, since a caller's template points at a CK_ULONG in
// memory.
Bytes UlongBytes(CK_ULONG value) {
    Bytes bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

Bytes BoolBytes(bool value) {
    return Bytes{static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)};
}

}  // namespace

// Null tells a missing attribute from one that is present but empty.
const Bytes* MockObject::Attribute(CK_ATTRIBUTE_TYPE type) const {
    auto it = attributes.find(type);
    return it == attributes.end() ? nullptr : &it->second;
}

// All entries must match, so a count of zero matches any object and leaves pTemplate unread.
bool MockObject::Matches(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) const {
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const Bytes* value = Attribute(pTemplate[i].type);
        if (value == nullptr || value->size() != pTemplate[i].ulValueLen) return false;
        // Lengths are equal by now; an empty value skips memcmp, so pValue may be null for it.
        if (!value->empty() &&
            std::memcmp(value->data(), pTemplate[i].pValue, value->size()) != 0) {
            return false;
        }
    }
    return true;
}

ObjectStore::ObjectStore(const std::vector<SlotConfig>& slots) {
    // Numbering runs on across slots: two objects in the first slot and one in the second get
    // 0x1001, 0x1002 and 0x1003.
    CK_OBJECT_HANDLE next = kFirstHandle;
    for (const auto& slot : slots) {
        for (const auto& entry : slot.objects) objects_.push_back(Build(entry, slot.id, next++));
    }
}

MockObject ObjectStore::Build(const ObjectConfig& entry, CK_SLOT_ID slot, CK_OBJECT_HANDLE handle) {
    MockObject object;
    object.handle = handle;
    object.slot = slot;
    object.isPrivate = entry.kind == ObjectConfig::Kind::PrivateKey;
    auto& attrs = object.attributes;
    attrs[CKA_TOKEN] = BoolBytes(entry.tokenObject);
    attrs[CKA_PRIVATE] = BoolBytes(object.isPrivate);
    // Without a configured id or label the attribute is absent, and a template naming it does not
    // match.
    if (entry.id) attrs[CKA_ID] = *entry.id;
    if (entry.label) attrs[CKA_LABEL] = Bytes(entry.label->begin(), entry.label->end());
    if (object.isPrivate) {
        // Throws when the PEM text holds no usable key; copies of the object share the one parsed
        // key.
        object.key = std::make_shared<const MockKey>(entry.keyPem);
        // A token's CKA_KEY_TYPE always tells the key it holds.
        if (entry.subtype != ObjectConfig::kKeyTypeOfKey && entry.subtype != object.key->Type())
            throw std::runtime_error("\"key_type\" " + std::to_string(entry.subtype) +
                                     " is not the type of the key");
        attrs[CKA_CLASS] = UlongBytes(CKO_PRIVATE_KEY);
        attrs[CKA_KEY_TYPE] = UlongBytes(object.key->Type());
        attrs[CKA_SIGN] = BoolBytes(true);
        attrs[CKA_SENSITIVE] = BoolBytes(true);
        attrs[CKA_EXTRACTABLE] = BoolBytes(false);
        attrs[CKA_ALWAYS_AUTHENTICATE] = BoolBytes(entry.alwaysAuthenticate);
    } else {
        attrs[CKA_CLASS] = UlongBytes(CKO_CERTIFICATE);
        // The subtype is a certificate type here, but a key type in the branch above.
        attrs[CKA_CERTIFICATE_TYPE] = UlongBytes(entry.subtype);
        attrs[CKA_VALUE] = entry.certificateDer;
    }
    return object;
}

const MockObject* ObjectStore::Find(CK_OBJECT_HANDLE handle) const {
    auto it = std::find_if(objects_.begin(), objects_.end(),
                           [&](const MockObject& object) { return object.handle == handle; });
    return it == objects_.end() ? nullptr : &*it;
}

// An unknown handle, another slot's object and a private object before login all give the same
// null.
const MockObject* ObjectStore::Visible(CK_OBJECT_HANDLE handle, CK_SLOT_ID slot,
                                       bool loggedIn) const {
    const MockObject* object = Find(handle);
    if (object == nullptr || object->slot != slot || (object->isPrivate && !loggedIn)) {
        return nullptr;
    }
    return object;
}

std::vector<CK_OBJECT_HANDLE> ObjectStore::Search(CK_SLOT_ID slot, bool loggedIn,
                                                  const CK_ATTRIBUTE* pTemplate,
                                                  CK_ULONG ulCount) const {
    std::vector<CK_OBJECT_HANDLE> found;
    for (const auto& object : objects_) {
        // Going through Visible keeps the login and slot rules in one place; results come in
        // configuration order.
        if (Visible(object.handle, slot, loggedIn) && object.Matches(pTemplate, ulCount)) {
            found.push_back(object.handle);
        }
    }
    return found;
}

}  // namespace pvmock
