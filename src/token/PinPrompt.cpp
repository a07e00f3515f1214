/*
 * Turns the fields a caller has set into the lines of the PIN dialog. No method changes a field,
 * so each text reflects the fields at the moment of the call, and an empty string means there is
 * no line to show.
 */
#include "token/PinPrompt.h"

std::string PinPrompt::TokenLine() const { return token.empty() ? "" : "Token: " + token; }

std::string PinPrompt::CertificateLine() const {
    return certificate.empty() ? "" : "Certificate: " + certificate;
}

std::string PinPrompt::TriesText() const {
    switch (tries) {
        case Tries::CountLow:
            return kCountLowText;
        case Tries::FinalTry:
            return kFinalTryText;
        case Tries::Locked:
            return kLockedText;
        case Tries::NotReported:
            break;
    }
    return "";
}

std::string PinPrompt::RetryText() const {
    switch (retry) {
        case Retry::WrongPin:
            return kWrongPinText;
        case Retry::WrongLength:
            return LengthText();
        case Retry::None:
            break;
    }
    return "";
}

bool PinPrompt::LengthAllowed(std::size_t length) const {
    // Both ends are inclusive: with 4 and 8, a length of 3 is refused and 8 passes. A maximum of 0
    // lets the minimum go unchecked.
    return maxPinLength == 0 || (length >= minPinLength && length <= maxPinLength);
}

// Said in characters, as the user counts; the token counts bytes, the same for the digits and
// letters that PINs are made of.
std::string PinPrompt::LengthText() const {
    const std::string max = std::to_string(maxPinLength);
    std::string allowed;
    // Limits 6 and 6 give "6", 0 and 8 give "at most 8", 4 and 8 give "4 to 8".
    if (minPinLength == maxPinLength)
        allowed = max;
    else if (minPinLength == 0)
        allowed = "at most " + max;
    else
        allowed = std::to_string(minPinLength) + " to " + max;
    return "The PIN must be " + allowed +
           " characters long; the one typed was not sent to the token.";
}
