// The session message catalogue: every control message two devices exchange is one WireMessage,
// and each travels as one JSON text {"<wire key>":{<fields>}}. Kinds are the types of
// qm::wire::msg; their order in WireMessageKinds is the catalogue order. Adding a kind is one
// struct in its group header, one entry here and one instantiation line in the group's .cpp.
// Plain value; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "kit/coding/expected.h"
#include "kit/coding/json_coding.h"
#include "kit/wire/console_messages.h"
#include "kit/wire/input_messages.h"
#include "kit/wire/mesh_messages.h"
#include "kit/wire/screen_messages.h"
#include "kit/wire/session_messages.h"
#include "kit/wire/state_messages.h"
#include "kit/wire/video_messages.h"

namespace qm::wire {

using WireMessageKinds = std::variant<
    msg::Hello, msg::Welcome, msg::PointerMove, msg::PointerDelta, msg::MouseDown, msg::MouseUp, msg::Scroll,
    msg::ScrollPhased, msg::Magnify, msg::KeyDown, msg::KeyUp, msg::TypeText, msg::Action, msg::DesktopRequest,
    msg::DesktopState, msg::DesktopOffer, msg::DesktopRedeem, msg::DesktopReleaseInput, msg::SelectDisplay,
    msg::SetQuality, msg::Clipboard, msg::FileStart, msg::FileOffer, msg::FileOffset, msg::FileEnd,
    msg::FileResult, msg::FileCancel, msg::PhoneFeatures, msg::ListSources, msg::Sources, msg::SelectSource,
    msg::CaptureStatusMessage, msg::DevicePermissionsMessage, msg::DeviceAccessExpires, msg::DeviceAccessExpired,
    msg::PrivateNetworkRevoked, msg::SetAudio, msg::AudioFormat, msg::CoverScreen, msg::MacLocked, msg::Unlock,
    msg::UnlockResult, msg::RestartMac, msg::RestartResult, msg::Prompts, msg::AnswerPrompt, msg::SetSmartClick,
    msg::FrontApp, msg::TextFocus, msg::VpnLog, msg::CreateVirtualDisplay, msg::PairingConfirmed,
    msg::RedeemInvite, msg::InviteAccepted, msg::InviteMeshReady, msg::RequestKeyframe, msg::Reachability,
    msg::MeshIdentity, msg::MeshJoin, msg::MeshPeers, msg::GrantedMacs, msg::PresentGrant, msg::NotPaired,
    msg::TrackpadGesturesMessage, msg::HostFeatures, msg::PresenceKey, msg::DesktopRelayKey,
    msg::SessionMeshCandidates, msg::UseVideoDatagrams, msg::RelayOffer, msg::RelayIntroductionsMessage,
    msg::DeviceList, msg::DeviceListKey, msg::AwayFromHome, msg::SetAwayFromHome, msg::HostedRelay,
    msg::SetHostedRelay, msg::SetVideoPaused, msg::SetCursorVisible, msg::ConsoleList, msg::Consoles,
    msg::ConsoleOpen, msg::ConsoleInput, msg::ConsoleResize, msg::ConsoleClose, msg::ConsoleOutput,
    msg::ConsoleEnded, msg::SshSetup, msg::SshInfo, msg::WatchThumbnails, msg::Thumbnails, msg::ListApps,
    msg::Apps, msg::AppIcons, msg::LaunchApp, msg::ListMenu, msg::Menu, msg::PerformMenu, msg::MenuResult,
    msg::RunScript, msg::ScriptResult, msg::Ping, msg::Pong, msg::HealthStatus, msg::SessionEndedByOwner,
    msg::Goodbye, msg::AccountJoin>;

template <class K>
concept MessageKind = requires(const WireMessageKinds& v) { std::get_if<K>(&v); };

class WireMessage {
public:
    static constexpr std::size_t kindCount = std::variant_size_v<WireMessageKinds>;

    template <MessageKind K>
    WireMessage(K kind) : value_(std::in_place_type<K>, std::move(kind)) {}
    // Defined in catalogue.cpp only: copying, moving and destroying the variant of every kind is
    // a large instantiation that each file using messages would otherwise compile again.
    WireMessage(const WireMessage&);
    WireMessage(WireMessage&&) noexcept(std::is_nothrow_move_constructible_v<WireMessageKinds>);
    WireMessage& operator=(const WireMessage&);
    WireMessage& operator=(WireMessage&&) noexcept(std::is_nothrow_move_assignable_v<WireMessageKinds>);
    ~WireMessage();

    // Catalogue position of the kind; never travels.
    std::size_t kindIndex() const { return value_.index(); }
    std::string_view wireKey() const { return wireKeyAt(kindIndex()); }
    static std::string_view wireKeyAt(std::size_t index);
    // Exact lookup: same characters, same case, no trimming.
    static std::optional<std::size_t> kindForWireKey(std::string_view key);

    template <MessageKind K>
    bool is() const { return std::holds_alternative<K>(value_); }
    template <MessageKind K>
    const K* as() const { return std::get_if<K>(&value_); }
    const WireMessageKinds& kind() const { return value_; }

    // Compact JSON; fails with invalidValue when a number is not finite.
    Expected<coding::Bytes, coding::CodingError> encode() const;
    // Exactly one wire key at the top level (other members ignored), its payload an object.
    static Expected<WireMessage, coding::CodingError> decode(coding::ByteView json);

    // One line for logs: secrets, typed text and long lists are replaced by markers or counts.
    std::string logDescription() const;
    // The kind and every field, for diagnostics that may show content.
    std::string description() const;

    // Same kind and equal fields; texts compare by canonical equivalence, NaN equals nothing.
    friend bool operator==(const WireMessage& a, const WireMessage& b);

private:
    WireMessageKinds value_;
};

}  // namespace qm::wire
