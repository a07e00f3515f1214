/*
 * Turns the JSON text that describes the test module into a MockConfig. Parse walks down the
 * document: ParseSlot reads a slot and hands its objects to ParseObject and its keypad to
 * ParsePinPad, while faults and delays have parsers of their own. These parsers first reject
 * members they do not know, then take required members with at(), which throws when one is
 * missing, and optional ones with MemberOr. Certificate and key files are read here, so the result
 * holds their bytes. Every std::exception on the way leaves Parse as one std::runtime_error, and
 * no half-filled configuration gets out.
 */
#include "mockp11/MockConfig.h"

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <utility>

namespace pvmock {

namespace {

using nlohmann::json;

// The names that a fault or a delay may give. A new entry point has to be added here before a test
// can make it fail or slow it down; C_GetFunctionList and C_GetInterface are not in the list, so
// neither can be named.
const std::initializer_list<const char*> kKnownFunctions = {"C_Initialize",
                                                            "C_Finalize",
                                                            "C_GetSlotList",
                                                            "C_OpenSession",
                                                            "C_Login",
                                                            "C_GetAttributeValue",
                                                            "C_FindObjectsInit",
                                                            "C_FindObjects",
                                                            "C_FindObjectsFinal",
                                                            "C_SignInit",
                                                            "C_Sign",
                                                            "C_SignFinal",
                                                            "C_GetSlotInfo",
                                                            "C_GetTokenInfo",
                                                            "C_CloseSession",
                                                            "C_GetMechanismList",
                                                            "C_WaitForSlotEvent"};

// An initialised token with a user PIN that must be given before private objects are seen.
constexpr CK_FLAGS kDefaultTokenFlags =
    CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;

// The parsers call this before anything else, so their later find, contains and at work on an
// object and not on an array or a number. The comparison is by text, since item.key() is a
// std::string, and is case-sensitive.
void RequireKnownMembers(const json& object, std::initializer_list<const char*> known,
                         const std::string& where) {
    if (!object.is_object()) throw std::runtime_error(where + " must be a JSON object");
    for (const auto& item : object.items()) {
        const bool isKnown = std::any_of(known.begin(), known.end(),
                                         [&](const char* name) { return item.key() == name; });
        if (!isKnown) throw std::runtime_error(where + ": unknown member \"" + item.key() + "\"");
    }
}

// The fallback serves only for an absent member; one of the wrong type makes get throw. Callers
// name T where the fallback's own type would be the wrong one: from "1234" it would be deduced as
// const char*, not std::string.
template <typename T>
T MemberOr(const json& object, const char* name, T fallback) {
    auto it = object.find(name);
    return it == object.end() ? fallback : it->get<T>();
}

// The whole file as raw bytes, in binary mode so that DER data is not altered. An empty file gives
// empty Bytes and no error.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// With baseDir /t, "a.der" becomes /t/a.der, while /x/a.der stays as it is. The current directory
// thus plays no part as long as baseDir is absolute.
std::filesystem::path Resolve(const std::filesystem::path& baseDir, const std::string& name) {
    std::filesystem::path path(name);
    return path.is_absolute() ? path : baseDir / path;
}

// Exactly one of the two members must be present: the value inline or the file that holds it.
Bytes InlineOrFile(const json& object, const char* inlineName, const char* fileName,
                   const std::filesystem::path& baseDir, bool inlineIsHex) {
    const bool hasInline = object.contains(inlineName);
    // Equal means both present or both absent, so one comparison refuses either mistake.
    if (hasInline == object.contains(fileName)) {
        throw std::runtime_error(std::string("object needs exactly one of \"") + inlineName +
                                 "\" and \"" + fileName + "\"");
    }
    if (!hasInline) return ReadFile(Resolve(baseDir, object.at(fileName).get<std::string>()));
    const auto text = object.at(inlineName).get<std::string>();
    // Only inline text can be hex: a file is taken as it is, and so is inline PEM, which is text
    // already.
    return inlineIsHex ? FromHex(text) : Bytes(text.begin(), text.end());
}

ObjectConfig ParseObject(const json& object, const std::filesystem::path& baseDir) {
    RequireKnownMembers(object,
                        {"class", "id_hex", "label", "token", "certificate_type", "key_type",
                         "value_hex", "value_file", "key_file", "key_pem", "always_authenticate"},
                        "object");
    ObjectConfig entry;
    // The id and the label stay unset when their members are absent, which differs from "id_hex":
    // "", an id that is present but empty.
    if (object.contains("id_hex")) entry.id = FromHex(object.at("id_hex").get<std::string>());
    if (object.contains("label")) entry.label = object.at("label").get<std::string>();
    // The test is for presence, so even "always_authenticate": false is refused on a certificate.
    // A missing "class" is reported by at() either here or below.
    if (object.contains("always_authenticate") && object.at("class") != "private_key")
        throw std::runtime_error("only a private key may have \"always_authenticate\"");
    entry.tokenObject = MemberOr(object, "token", true);
    const auto kind = object.at("class").get<std::string>();
    if (kind == "certificate") {
        entry.kind = ObjectConfig::Kind::Certificate;
        entry.subtype = MemberOr<CK_ULONG>(object, "certificate_type", CKC_X_509);
        entry.certificateDer = InlineOrFile(object, "value_hex", "value_file", baseDir, true);
    } else if (kind == "private_key") {
        entry.kind = ObjectConfig::Kind::PrivateKey;
        // Without "key_type" the type follows the key in the PEM; giving one lets a test announce
        // a type that differs from it.
        entry.subtype = MemberOr<CK_ULONG>(object, "key_type", ObjectConfig::kKeyTypeOfKey);
        const Bytes pem = InlineOrFile(object, "key_pem", "key_file", baseDir, false);
        entry.keyPem.assign(pem.begin(), pem.end());
        entry.alwaysAuthenticate = MemberOr(object, "always_authenticate", false);
    } else {
        throw std::runtime_error("object class must be \"certificate\" or \"private_key\", not \"" +
                                 kind + "\"");
    }
    return entry;
}

// An empty object is enough for a keypad: it answers CKR_OK without a delay.
PinPadConfig ParsePinPad(const json& pinPad) {
    RequireKnownMembers(pinPad, {"delay_ms", "rv"}, "pin_pad");
    PinPadConfig entry;
    entry.delayMs = MemberOr<unsigned>(pinPad, "delay_ms", 0);
    entry.rv = MemberOr<CK_RV>(pinPad, "rv", CKR_OK);
    return entry;
}

SlotConfig ParseSlot(const json& slot, const std::filesystem::path& baseDir) {
    RequireKnownMembers(slot,
                        {"id", "token", "present_while", "usb_token", "pin", "label", "serial",
                         "token_flags", "pin_tries", "pin_tries_left", "pin_min_len", "pin_max_len",
                         "pin_pad", "mechanisms", "objects"},
                        "slot");
    SlotConfig entry;
    entry.id = slot.at("id").get<CK_SLOT_ID>();
    entry.tokenPresent = MemberOr(slot, "token", true);
    if (slot.contains("present_while")) {
        // The file alone decides on presence, so a fixed "token" beside it would contradict it.
        if (slot.contains("token"))
            throw std::runtime_error("a slot has \"token\" or \"present_while\", not both");
        entry.presentWhile = Resolve(baseDir, slot.at("present_while").get<std::string>());
        // The starting state is taken from the file at once, so the first later look at an
        // unchanged file finds no change to report.
        entry.tokenPresent = std::filesystem::exists(*entry.presentWhile);
    }
    entry.usbToken = MemberOr(slot, "usb_token", false);
    entry.pin = MemberOr<std::string>(slot, "pin", "1234");
    // The defaults derive from the id to tell slots apart: slot 7 gets the label "PVMock 7" and
    // the serial "PVM7". The serial's limit of 16 leaves room for 13 digits, so a slot with a
    // longer id must bring its own.
    entry.label = MemberOr<std::string>(slot, "label", "PVMock " + std::to_string(entry.id));
    entry.serial = MemberOr<std::string>(slot, "serial", "PVM" + std::to_string(entry.id));
    // These are the sizes of the fields in CK_TOKEN_INFO. size() counts bytes, so a letter that
    // takes two bytes in UTF-8 counts twice.
    if (entry.label.size() > 32 || entry.serial.size() > 16)
        throw std::runtime_error("a label has at most 32 bytes and a serial at most 16");
    entry.tokenFlags = MemberOr<CK_FLAGS>(slot, "token_flags", kDefaultTokenFlags);
    entry.pinTries = MemberOr<CK_ULONG>(slot, "pin_tries", 0);
    // A token starts with all its tries unless told otherwise. "pin_tries": 3 alone leaves 3;
    // "pin_tries_left": 1 alone is an error, because 1 exceeds the default of 0 tries.
    entry.pinTriesLeft = MemberOr<CK_ULONG>(slot, "pin_tries_left", entry.pinTries);
    if (entry.pinTriesLeft > entry.pinTries)
        throw std::runtime_error("\"pin_tries_left\" exceeds \"pin_tries\"");
    entry.pinMinLen = MemberOr<CK_ULONG>(slot, "pin_min_len", entry.pinMinLen);
    entry.pinMaxLen = MemberOr<CK_ULONG>(slot, "pin_max_len", entry.pinMaxLen);
    if (slot.contains("pin_pad")) entry.pinPad = ParsePinPad(slot.at("pin_pad"));
    // An empty list is kept as a list: the token then offers no mechanism, whereas an absent
    // member leaves the choice to the module.
    if (slot.contains("mechanisms"))
        entry.mechanisms = slot.at("mechanisms").get<std::vector<CK_MECHANISM_TYPE>>();
    for (const auto& object : MemberOr(slot, "objects", json::array())) {
        entry.objects.push_back(ParseObject(object, baseDir));
    }
    return entry;
}

FaultConfig ParseFault(const json& fault) {
    RequireKnownMembers(fault, {"fn", "rv", "after", "times"}, "fault");
    FaultConfig entry;
    entry.fn = fault.at("fn").get<std::string>();
    // A misspelt function would match no call, and the test would pass without its fault; hence
    // the error.
    const bool isKnown = std::any_of(kKnownFunctions.begin(), kKnownFunctions.end(),
                                     [&](const char* name) { return entry.fn == name; });
    if (!isKnown) throw std::runtime_error("fault names an unknown function \"" + entry.fn + "\"");
    // The code is required, as a fault without one would have nothing to return.
    entry.rv = fault.at("rv").get<CK_RV>();
    entry.after = MemberOr<CK_ULONG>(fault, "after", 0);
    entry.times = MemberOr<CK_ULONG>(fault, "times", 0);
    return entry;
}

DelayConfig ParseDelay(const json& delay) {
    RequireKnownMembers(delay, {"fn", "ms"}, "delay");
    DelayConfig entry;
    entry.fn = delay.at("fn").get<std::string>();
    const bool isKnown = std::any_of(kKnownFunctions.begin(), kKnownFunctions.end(),
                                     [&](const char* name) { return entry.fn == name; });
    if (!isKnown) throw std::runtime_error("delay names an unknown function \"" + entry.fn + "\"");
    entry.ms = delay.at("ms").get<unsigned>();
    return entry;
}

// Maps a word to its enum value. The first pair is also the default for an absent member, so the
// order at the call matters and the list must not be empty. Words match exactly; "Report" is not
// "report".
template <typename Mode>
Mode ParseMode(const json& root, const char* name,
               std::initializer_list<std::pair<const char*, Mode>> modes) {
    auto it = root.find(name);
    if (it == root.end()) return modes.begin()->second;
    const auto text = it->get<std::string>();
    for (const auto& [word, mode] : modes)
        if (text == word) return mode;
    throw std::runtime_error(std::string("\"") + name + "\" cannot be \"" + text + "\"");
}

// Slots are looked up by id and the first match is taken, so a second slot with the same id could
// never be reached. Each slot is compared with those after it: for the ids 0, 1, 0 the first
// already finds the third.
void RequireUniqueSlots(const std::vector<SlotConfig>& slots) {
    for (auto it = slots.begin(); it != slots.end(); ++it) {
        const bool repeated = std::any_of(std::next(it), slots.end(), [&](const SlotConfig& other) {
            return other.id == it->id;
        });
        if (repeated) throw std::runtime_error("slot id " + std::to_string(it->id) + " repeated");
    }
}

}  // namespace

MockConfig MockConfig::Parse(const std::string& text, const std::filesystem::path& baseDir) {
    try {
        const json root = json::parse(text);
        RequireKnownMembers(root, {"slots", "faults", "delays", "slot_events", "new_tokens"},
                            "configuration");
        MockConfig config;
        config.slotEvents = ParseMode<SlotEvents>(root, "slot_events",
                                                  {{"report", SlotEvents::Report},
                                                   {"never", SlotEvents::Never},
                                                   {"unsupported", SlotEvents::Unsupported}});
        config.newTokens = ParseMode<NewTokens>(
            root, "new_tokens",
            {{"at_once", NewTokens::AtOnce}, {"at_initialize", NewTokens::AtInitialize}});
        for (const auto& slot : MemberOr(root, "slots", json::array())) {
            config.slots.push_back(ParseSlot(slot, baseDir));
        }
        for (const auto& fault : MemberOr(root, "faults", json::array())) {
            config.faults.push_back(ParseFault(fault));
        }
        for (const auto& delay : MemberOr(root, "delays", json::array())) {
            config.delays.push_back(ParseDelay(delay));
        }
        // This comes after the parsing because it needs the whole list of slots.
        RequireUniqueSlots(config.slots);
        return config;
    } catch (const std::exception& e) {
        // JSON syntax errors, missing members, bad hex digits and unreadable files all arrive
        // here, and the prefix tells the reader of a test log where they come from.
        throw std::runtime_error(std::string("PVMock configuration: ") + e.what());
    }
}

}  // namespace pvmock
