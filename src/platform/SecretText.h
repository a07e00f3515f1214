#pragma once

#include <string>

// A text that holds a secret (the token PIN): its memory is wiped when it is replaced or
// destroyed, and it is never formatted into logs.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string value);
    SecretText(const SecretText& other);
    SecretText& operator=(const SecretText& other);
    ~SecretText();

    const std::string& Value() const { return value_; }
    bool Empty() const { return value_.empty(); }
    void Clear();

  private:
    std::string value_;
};
