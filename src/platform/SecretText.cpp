#include "platform/SecretText.h"

#include <openssl/crypto.h>

SecretText::SecretText(std::string value) : value_(std::move(value)) {}

SecretText::SecretText(const SecretText& other) : value_(other.value_) {}

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        Clear();
        value_ = other.value_;
    }
    return *this;
}

SecretText::~SecretText() { Clear(); }

void SecretText::Clear() {
    // Wipe the whole capacity: a shorter value may sit in a buffer that held a longer one.
    if (value_.capacity() > 0) OPENSSL_cleanse(value_.data(), value_.capacity());
    value_.clear();
}
