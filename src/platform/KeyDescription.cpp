/*
 * Names a key by its type with size or curve, and by its algorithm when it is neither RSA nor EC.
 */
#include "platform/KeyDescription.h"

std::string KeyDescription::Text() const {
    switch (type) {
        case Type::Rsa:
            return "RSA " + std::to_string(bits);
        case Type::Ec:
            return "EC " + curve;
        case Type::Other:
            break;
    }
    return algorithm.empty() ? "an unknown key type" : algorithm;
}
