// What runs on the host and what it asks its user: consoles, system prompts, SSH state.
// Plain values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"

namespace qm::wire {

struct ConsoleInfo {
    coding::Uuid id;
    std::string title;
    coding::Date started;

    static constexpr std::string_view codingName = "ConsoleInfo";
    static constexpr auto codingFields() {
        using Self = ConsoleInfo;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("title", title), QM_FIELD("started", started));
    }
    QM_RECORD_EQUALITY(ConsoleInfo)
};

struct MacPrompt {
    struct Field {
        std::string label;
        bool secure = false;

        static constexpr std::string_view codingName = "Field";
        static constexpr auto codingFields() {
            using Self = Field;
            return coding::fieldList(QM_FIELD("label", label), QM_FIELD("secure", secure));
        }
        QM_RECORD_EQUALITY(Field)
    };

    std::string id;
    std::string app;
    std::string title;
    std::string message;
    std::vector<std::string> buttons;
    std::optional<std::string> defaultButton;
    std::vector<Field> fields;

    static constexpr std::string_view codingName = "MacPrompt";
    static constexpr auto codingFields() {
        using Self = MacPrompt;
        return coding::fieldList(QM_FIELD("id", id), QM_FIELD("app", app), QM_FIELD("title", title),
                                 QM_FIELD("message", message), QM_FIELD("buttons", buttons),
                                 QM_FIELD("defaultButton", defaultButton), QM_FIELD("fields", fields));
    }
    QM_RECORD_EQUALITY(MacPrompt)
};

struct SSHInfo {
    std::string username;
    bool remoteLogin = false;
    std::vector<std::string> hostKeys;
    bool keyInstalled = false;
    std::optional<std::string> problem;
    std::optional<std::string> hostName;

    static constexpr std::string_view codingName = "SSHInfo";
    static constexpr auto codingFields() {
        using Self = SSHInfo;
        return coding::fieldList(QM_FIELD("username", username), QM_FIELD("remoteLogin", remoteLogin),
                                 QM_FIELD("hostKeys", hostKeys), QM_FIELD("keyInstalled", keyInstalled),
                                 QM_FIELD("problem", problem), QM_FIELD("hostName", hostName));
    }
    QM_RECORD_EQUALITY(SSHInfo)
};

}  // namespace qm::wire
