// Shorthand for declaring message kinds. A kind is a record whose codingName is its wire key;
// its fields, in order, are its payload members. An unlabelled field has the key "_" followed by
// its position.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "kit/coding/json_coding.h"
#include "kit/coding/wipe.h"

#define QM_WIRE_KIND_HEAD(Type, key)                  \
    static constexpr std::string_view codingName = key; \
    QM_RECORD_EQUALITY(Type)

// A kind without fields: written as {"key":{}}.
#define QM_WIRE_EMPTY_KIND(Type, key)                                    \
    struct Type {                                                          \
        QM_WIRE_KIND_HEAD(Type, key)                                       \
        static constexpr auto codingFields() { return ::qm::coding::fieldList(); } \
    }

// A kind with one unlabelled field, "_0".
#define QM_WIRE_SINGLE_KIND(Type, key, ValueType, member)                         \
    struct Type {                                                                   \
        ValueType member{};                                                         \
        QM_WIRE_KIND_HEAD(Type, key)                                                \
        static constexpr auto codingFields() {                                    \
            using Self = Type;                                                      \
            return ::qm::coding::fieldList(QM_FIELD("_0", member));                 \
        }                                                                           \
    }

// As above, with a log text of its own that hides the value.
#define QM_WIRE_SINGLE_KIND_LOGGED(Type, key, ValueType, member)                  \
    struct Type {                                                                   \
        ValueType member{};                                                         \
        QM_WIRE_KIND_HEAD(Type, key)                                                \
        static constexpr auto codingFields() {                                    \
            using Self = Type;                                                      \
            return ::qm::coding::fieldList(QM_FIELD("_0", member));                 \
        }                                                                           \
        std::string logDescription() const;                                        \
    }

// As above, for a secret value that is also wiped when the message goes away.
#define QM_WIRE_SINGLE_KIND_SECRET(Type, key, ValueType, member)                  \
    struct Type {                                                                   \
        ValueType member{};                                                         \
        QM_WIRE_KIND_HEAD(Type, key)                                                \
        static constexpr auto codingFields() {                                    \
            using Self = Type;                                                      \
            return ::qm::coding::fieldList(QM_FIELD("_0", member));                 \
        }                                                                           \
        std::string logDescription() const;                                        \
        ~Type() { ::qm::coding::wipeSecret(member); }                              \
    }
