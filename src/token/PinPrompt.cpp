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
