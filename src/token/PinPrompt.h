#pragma once

#include <cstddef>
#include <string>

// What the PIN dialog tells the user about the login it asks for: which token and certificate,
// how the token's PIN counter stands, and where the PIN is typed.
class PinPrompt {
  public:
    enum class Tries { NotReported, CountLow, FinalTry, Locked };
    // Why the dialog asks again within the same request.
    enum class Retry { None, WrongPin, WrongLength };

    static constexpr const char* kAskText = "Please Enter Token PIN";
    static constexpr const char* kCountLowText =
        "A wrong PIN was entered before: few tries are left.";
    static constexpr const char* kFinalTryText =
        "This is your last try: one more wrong PIN locks the token.";
    static constexpr const char* kLockedText =
        "The PIN of this token is locked: too many wrong PINs were entered. Unblock it with the "
        "token's own PIN tool (with its PUK or SO PIN), or ask the issuer of the token.";
    static constexpr const char* kPinPadText = "Enter your PIN on the reader's keypad";
    static constexpr const char* kThisSignatureText =
        "This key asks for the PIN again for each signature.";
    static constexpr const char* kWrongPinText = "Wrong PIN.";

    // The token's label, with its serial number when another token has the same label; empty
    // when the token does not name itself.
    std::string token;
    // The name of the certificate whose key is to sign; empty when it is not known.
    std::string certificate;
    Tries tries = Tries::NotReported;
    // The token reads the PIN on its reader's own keypad.
    bool pinPad = false;
    // The key wants the PIN again for this one signature.
    bool thisSignatureOnly = false;
    Retry retry = Retry::None;
    // The lengths the token's PIN may have, in bytes as the token counts them; a maximum of 0:
    // the token tells none, and any length is sent.
    std::size_t minPinLength = 0;
    std::size_t maxPinLength = 0;

    bool Locked() const { return tries == Tries::Locked; }
    // "Token: ..." and "Certificate: ..."; empty when there is nothing to name.
    std::string TokenLine() const;
    std::string CertificateLine() const;
    // The warning about the PIN counter; empty when the token reports nothing.
    std::string TriesText() const;
    // What went wrong with the PIN typed before; empty on the first asking.
    std::string RetryText() const;
    // Whether a PIN of `length` bytes may be the token's.
    bool LengthAllowed(std::size_t length) const;

  private:
    std::string LengthText() const;
};
