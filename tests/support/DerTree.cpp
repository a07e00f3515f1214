/*
 * Reads one DER element into a tree whose nodes each copy their own full encoding, so that a
 * subtree needs neither its parent nor the input. Parse starts at the first byte, and ParseAt
 * calls itself for the content of constructed elements. They share one cursor, which each call
 * leaves just behind its element.
 */
#include "support/DerTree.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <memory>
#include <stdexcept>

namespace {

constexpr int kParseError = 0x80;
constexpr int kIndefinite = 0x01;
// Tag number 31 announces a tag of several bytes, which would not fit the one octet in tag_.
constexpr int kHighestLowTag = 30;

struct ObjectFree {
    void operator()(ASN1_OBJECT* object) const { ASN1_OBJECT_free(object); }
};

}  // namespace

DerTree DerTree::Parse(const Bytes& der) {
    const unsigned char* cursor = der.data();
    DerTree tree = ParseAt(cursor, static_cast<long>(der.size()));
    if (cursor != der.data() + der.size()) throw std::runtime_error("DerTree: trailing bytes");
    return tree;
}

DerTree DerTree::ParseAt(const unsigned char*& cursor, long available) {
    const unsigned char* const start = cursor;
    long length = 0;
    int tag = 0;
    int tagClass = 0;
    const int flags = ASN1_get_object(&cursor, &length, &tag, &tagClass, available);
    if ((flags & kParseError) || (flags & kIndefinite) || tag > kHighestLowTag) {
        throw std::runtime_error("DerTree: malformed element");
    }
    const bool constructed = (flags & V_ASN1_CONSTRUCTED) != 0;
    DerTree tree;
    // For a SEQUENCE, class 0, 0x20 and tag number 16 give 0x30.
    tree.tag_ = static_cast<unsigned char>(tagClass | (constructed ? 0x20 : 0) | tag);
    tree.headerLength_ = static_cast<size_t>(cursor - start);
    const unsigned char* const end = cursor + length;
    while (constructed && cursor < end) tree.children_.push_back(ParseAt(cursor, end - cursor));
    // Skips the content of a primitive element; after the loop over children the cursor is already
    // here.
    cursor = end;
    tree.encoding_.assign(start, end);
    return tree;
}

Bytes DerTree::Content() const {
    return Bytes(encoding_.begin() + static_cast<std::ptrdiff_t>(headerLength_), encoding_.end());
}

std::string DerTree::OidText() const {
    const unsigned char* cursor = encoding_.data();
    std::unique_ptr<ASN1_OBJECT, ObjectFree> object(
        d2i_ASN1_OBJECT(nullptr, &cursor, static_cast<long>(encoding_.size())));
    if (!object) throw std::runtime_error("DerTree: not an object identifier");
    char text[128];
    // The final 1 asks for dotted digits even where OpenSSL knows a name.
    OBJ_obj2txt(text, sizeof text, object.get(), 1);
    return text;
}
