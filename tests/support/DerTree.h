#pragma once

#include <string>
#include <vector>

#include "platform/Bytes.h"

// One DER element and, when constructed, its children, read with OpenSSL's own TLV parser so
// that tests examine the builders' output with a decoder that is not the code under test.
class DerTree {
  public:
    // The single element that fills `der`; throws std::runtime_error on malformed input,
    // indefinite lengths or trailing bytes.
    static DerTree Parse(const Bytes& der);

    // The identifier octet (0x30 SEQUENCE, 0xA0 [0] constructed, ...).
    unsigned char Tag() const { return tag_; }
    const Bytes& Encoding() const { return encoding_; }
    Bytes Content() const;
    const std::vector<DerTree>& Children() const { return children_; }
    // Child `index`; throws std::out_of_range when there is none.
    const DerTree& operator[](size_t index) const { return children_.at(index); }
    // The dotted text of an OBJECT IDENTIFIER element.
    std::string OidText() const;

  private:
    static DerTree ParseAt(const unsigned char*& cursor, long available);

    unsigned char tag_ = 0;
    size_t headerLength_ = 0;
    Bytes encoding_;
    std::vector<DerTree> children_;
};
