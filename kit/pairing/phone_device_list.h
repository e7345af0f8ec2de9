// A phone's side of the device list: its copy of the roster and, while it manages the roster, the
// roster key; at most one pending invitation from a computer to join that computer's roster; and
// what the phone decided about single computers and rosters. It takes in what a computer sends
// (`deviceList`, `deviceListKey`), says what to send each computer, and carries out the person's
// choices. A plain value stored as JSON; the caller serialises calls on one value, stores it,
// sends the messages and talks to the person. The host never uses it: it is the library's
// interface for a client on the phone's side, and the host's independent peer in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/coding/json_coding.h"
#include "kit/pairing/device_roster.h"
#include "platform/crypto/crypto.h"

namespace qm::wire {
class WireMessage;
}

namespace qm::pairing {

class PhoneDeviceList {
public:
    using Keys = std::set<RosterBytes>;
    using Failure = DeviceRoster::Failure;
    using Change = DeviceRoster::Change;

    struct Invitation {
        RosterBytes mac;
        std::string macName;
        DeviceRoster::Offer offer;
        std::vector<std::string> leaving;  // devices of the phone's roster not on the computer's
        std::vector<std::string> joining;  // devices on the computer's roster but the phone and the computer
        bool canAddMac = false;            // nobody else is on its roster and the phone manages its own

        static constexpr std::string_view codingName = "Invitation";
        static constexpr auto codingFields() {
            using Self = Invitation;
            return coding::fieldList(QM_FIELD("mac", mac), QM_FIELD("macName", macName), QM_FIELD("offer", offer),
                                     QM_FIELD("leaving", leaving), QM_FIELD("joining", joining),
                                     QM_FIELD("canAddMac", canAddMac));
        }
        friend bool operator==(const Invitation&, const Invitation&) = default;
    };

    // Most roster keys kept in `left` after leaving.
    static constexpr std::size_t leftLimit = 512;

    std::optional<DeviceRoster> roster;
    std::optional<crypto::SecretBytes> key;  // the roster's private key while the phone manages it
    std::optional<Invitation> invitation;
    Keys own;
    Keys guestOn;
    Keys refused;
    Keys confirmed;
    Keys left;
    Keys outOfDate;

    bool manages() const;
    std::vector<DeviceRoster::Member> computers() const;
    bool isOwn(std::span<const std::uint8_t> mac) const { return own.contains(RosterBytes(mac.begin(), mac.end())); }

    std::vector<wire::WireMessage> messages(std::span<const std::uint8_t> mac) const;
    Change receive(const DeviceRoster::Offer& offer, std::span<const std::uint8_t> mac, std::string_view macName,
                   std::span<const std::uint8_t> me, std::string_view myName, coding::Date now);
    bool receiveKey(std::span<const std::uint8_t> raw, std::span<const std::uint8_t> mac,
                    std::span<const std::uint8_t> me, coding::Date now);
    std::optional<Change> acceptInvitation(std::span<const std::uint8_t> me, std::string_view myName);
    void declineInvitation();
    void declare(std::span<const std::uint8_t> mac, bool isOwn);
    // These three leave the list exactly as it was when they fail.
    std::optional<Failure> addMac(std::span<const std::uint8_t> mac, std::string_view name, bool manager,
                                  std::span<const std::uint8_t> me, std::string_view myName);
    std::optional<Failure> remove(std::span<const std::uint8_t> device, std::span<const std::uint8_t> me,
                                  coding::Date now);
    std::optional<Failure> setManager(std::span<const std::uint8_t> device, bool manager,
                                      std::span<const std::uint8_t> me);
    void leave();

    // Field by field; the key by its bytes.
    friend bool operator==(const PhoneDeviceList& a, const PhoneDeviceList& b);

private:
    std::optional<DeviceRoster::Authority> authority() const;
    void storeAuthority(const DeviceRoster::Authority& authority);
    std::optional<Invitation> invitationFor(const DeviceRoster::Offer& offer, std::span<const std::uint8_t> mac,
                                            std::string_view macName, std::span<const std::uint8_t> me) const;
    bool reapplyRemovals(std::span<const std::uint8_t> me, coding::Date now);
    void clearInvitationFrom(std::span<const std::uint8_t> mac);
};

}  // namespace qm::pairing

namespace qm::coding {

template <>
struct Coding<pairing::PhoneDeviceList> {
    static void write(Writer& w, const pairing::PhoneDeviceList& v);
    static pairing::PhoneDeviceList read(Reader& r);
};

}  // namespace qm::coding
