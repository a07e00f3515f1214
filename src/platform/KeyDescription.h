#pragma once

#include <string>

// The kind of key a certificate holds: what decides how the token signs with it, and how the
// host names it to people ("RSA 2048", "EC P-256").
struct KeyDescription {
    enum class Type { Rsa, Ec, Other };

    Type type = Type::Other;
    // The modulus size of an RSA key, the order's size of an EC key's curve.
    int bits = 0;
    // An EC key's curve: its NIST name ("P-256") where it has one, else its short name.
    std::string curve;
    // The algorithm's short name, for a key of another type ("ED25519", "DSA").
    std::string algorithm;

    // "RSA 2048", "EC P-256", "ED25519".
    std::string Text() const;
    // The bytes of each of r and s in a token's raw ECDSA signature.
    size_t EcScalarBytes() const { return static_cast<size_t>(bits + 7) / 8; }
};
