#pragma once

#include <initializer_list>
#include <string>

#include "platform/Bytes.h"

// Builds DER encodings: definite lengths in their shortest form.
class DerWriter {
  public:
    // An item of a constructed value, referred to rather than copied: a signed text of several
    // hundred KiB is nested six levels deep, and each level should copy it only once.
    class Part {
      public:
        // Implicit, so that callers write {a, b}.
        Part(const Bytes& bytes) : bytes_(&bytes) {}
        const Bytes& bytes() const { return *bytes_; }

      private:
        const Bytes* bytes_;
    };
    using Parts = std::initializer_list<Part>;

    static Bytes Tlv(unsigned char tag, const Bytes& content);
    static Bytes Concat(Parts parts);
    static Bytes Sequence(Parts items);
    static Bytes Set(Parts items);
    // [n] constructed, context-specific.
    static Bytes Context(int n, Parts items);
    static Bytes Oid(const std::string& dotted);
    static Bytes SmallInteger(unsigned char value);
    // The INTEGER of an unsigned big-endian magnitude of any length, leading zero octets dropped.
    static Bytes UnsignedInteger(const Bytes& magnitude);
    static Bytes Null();
    static Bytes OctetString(const Bytes& content);
};
