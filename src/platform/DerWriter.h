#pragma once

#include <initializer_list>
#include <string>

#include "platform/Bytes.h"

// Builds DER encodings: definite lengths in their shortest form.
class DerWriter {
public:
    static Bytes Tlv(unsigned char tag, const Bytes& content);
    static Bytes Concat(std::initializer_list<Bytes> parts);
    static Bytes Sequence(std::initializer_list<Bytes> items);
    static Bytes Set(std::initializer_list<Bytes> items);
    // [n] constructed, context-specific.
    static Bytes Context(int n, std::initializer_list<Bytes> items);
    static Bytes Oid(const std::string& dotted);
    static Bytes SmallInteger(unsigned char value);
    static Bytes Null();
    static Bytes OctetString(const Bytes& content);
};
