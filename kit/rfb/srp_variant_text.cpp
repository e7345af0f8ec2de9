// SRPVariant's printed and JSON forms; nlohmann stays inside this file.
#include <nlohmann/json.hpp>

#include "kit/rfb/srp.h"

namespace qm::rfb {
namespace {

using json = nlohmann::json;

const char* identityText(SRPVariant::Identity identity) {
    return identity == SRPVariant::Identity::username ? "username" : "empty";
}

const char* sessionKeyText(SRPVariant::SessionKey key) {
    switch (key) {
    case SRPVariant::SessionKey::hashPaddedS: return "hashPaddedS";
    case SRPVariant::SessionKey::hashS: return "hashS";
    case SRPVariant::SessionKey::interleave: return "interleave";
    }
    return "hashPaddedS";
}

std::optional<SRPVariant::Identity> identityFrom(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (text == "empty") return SRPVariant::Identity::empty;
    if (text == "username") return SRPVariant::Identity::username;
    return std::nullopt;
}

std::optional<SRPVariant::SessionKey> sessionKeyFrom(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    for (auto key : {SRPVariant::SessionKey::hashPaddedS, SRPVariant::SessionKey::hashS,
                     SRPVariant::SessionKey::interleave}) {
        if (text == sessionKeyText(key)) return key;
    }
    return std::nullopt;
}

}  // namespace

std::string SRPVariant::description() const {
    std::string text = "x:";
    text += identityText(xIdentity);
    text += ",m1:";
    text += identityText(m1Identity);
    text += kPadsG ? ",k:padG" : ",k:rawG";
    text += password.kind == PasswordInput::Kind::raw ? ",pw:raw" : ",pw:pbkdf2-" + std::to_string(password.dkLen);
    text += ",K:";
    text += sessionKeyText(sessionKey);
    return text;
}

std::string SRPVariant::toJson() const {
    json passwordJson = json::object();
    if (password.kind == PasswordInput::Kind::raw) {
        passwordJson["raw"] = json::object();
    } else {
        passwordJson["pbkdf2SHA512"] = json{{"dkLen", password.dkLen}};
    }
    const json object = {{"xIdentity", identityText(xIdentity)},
                         {"m1Identity", identityText(m1Identity)},
                         {"kPadsG", kPadsG},
                         {"password", passwordJson},
                         {"sessionKey", sessionKeyText(sessionKey)}};
    return object.dump();
}

Expected<SRPVariant, std::string> SRPVariant::fromJson(std::string_view text) {
    const json object = json::parse(text.begin(), text.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) return unexpected(std::string("The variant is not a JSON object"));
    for (const char* key : {"xIdentity", "m1Identity", "kPadsG", "password", "sessionKey"}) {
        if (!object.contains(key)) return unexpected(std::string("No value for key \"") + key + "\"");
    }
    SRPVariant variant;
    const auto x = identityFrom(object["xIdentity"]);
    const auto m1 = identityFrom(object["m1Identity"]);
    const auto key = sessionKeyFrom(object["sessionKey"]);
    if (!x || !m1 || !key) return unexpected(std::string("Cannot initialize the variant from an invalid value"));
    if (!object["kPadsG"].is_boolean()) return unexpected(std::string("Expected a Boolean for \"kPadsG\""));
    const json& pw = object["password"];
    if (!pw.is_object()) return unexpected(std::string("Expected an object for \"password\""));
    if (pw.size() != 1) return unexpected(std::string("Invalid number of keys found, expected one."));
    if (pw.contains("raw")) {
        if (!pw["raw"].is_object()) return unexpected(std::string("Expected an object for \"raw\""));
        variant.password = PasswordInput::raw();
    } else if (pw.contains("pbkdf2SHA512")) {
        const json& p = pw["pbkdf2SHA512"];
        if (!p.is_object() || !p.contains("dkLen") || !p["dkLen"].is_number_integer()) {
            return unexpected(std::string("Expected an integer for \"dkLen\""));
        }
        const auto dkLen = p["dkLen"].get<std::int64_t>();
        if (dkLen < 1 || dkLen > 1 << 20) return unexpected(std::string("dkLen out of range"));
        variant.password = PasswordInput::pbkdf2SHA512(static_cast<int>(dkLen));
    } else {
        return unexpected(std::string("Cannot initialize the password input from an invalid value"));
    }
    variant.xIdentity = *x;
    variant.m1Identity = *m1;
    variant.kPadsG = object["kPadsG"].get<bool>();
    variant.sessionKey = *key;
    return variant;
}

}  // namespace qm::rfb
