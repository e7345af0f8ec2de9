// systemd's manager (org.freedesktop.systemd1) over QtDBus. Registering enables the unit file,
// reloads the manager and starts the unit; unregistering stops it and disables the unit file.
// A polkit refusal is remembered as "requires approval" until the next attempt; approving
// retries with interactive authorisation allowed, so polkit can ask the user.
#include "host/network/network_service/daemon_service_manager.h"

#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>

namespace qm::host {
namespace {

constexpr auto service = "org.freedesktop.systemd1";
constexpr auto path = "/org/freedesktop/systemd1";
constexpr auto interface = "org.freedesktop.systemd1.Manager";

// The system bus, or the one DBUS_SYSTEM_BUS_ADDRESS names now (the bus library reads that
// variable only once per process).
QDBusConnection connect(const QString& name) {
    const QByteArray address = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!address.isEmpty()) return QDBusConnection::connectToBus(QString::fromUtf8(address), name);
    return QDBusConnection::connectToBus(QDBusConnection::SystemBus, name);
}

bool isRefusal(const QDBusMessage& reply) {
    const QString name = reply.errorName();
    return name == "org.freedesktop.DBus.Error.AccessDenied" ||
           name == "org.freedesktop.DBus.Error.InteractiveAuthorizationRequired" ||
           name == "org.freedesktop.PolicyKit1.Error.NotAuthorized";
}

class SystemdServiceManager final : public DaemonServiceManager {
public:
    explicit SystemdServiceManager(std::string unit)
        : unit_(QString::fromStdString(unit)),
          connectionName_(QStringLiteral("quillmere-service-manager-%1").arg(quintptr(this))),
          bus_(connect(connectionName_)) {}
    ~SystemdServiceManager() override { QDBusConnection::disconnectFromBus(connectionName_); }

    ServiceStatus status() override {
        if (refused_) return ServiceStatus::requiresApproval;
        const auto reply = call("GetUnitFileState", {unit_}, false);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            const QString name = reply.errorName();
            if (name == "org.freedesktop.systemd1.NoSuchUnit" || name == "org.freedesktop.DBus.Error.FileNotFound")
                return ServiceStatus::notFound;
            return ServiceStatus::notRegistered;
        }
        const QString state = reply.arguments().first().toString();
        return state == "enabled" || state == "enabled-runtime" ? ServiceStatus::enabled : ServiceStatus::notRegistered;
    }

    std::optional<std::string> registerService() override { return enableAndStart(false); }

    std::optional<std::string> unregisterService() override {
        refused_ = false;
        auto stop = call("StopUnit", {unit_, QStringLiteral("replace")}, false);
        if (stop.type() == QDBusMessage::ErrorMessage && stop.errorName() != "org.freedesktop.systemd1.NoSuchUnit") {
            if (isRefusal(stop)) refused_ = true;
            return stop.errorMessage().toStdString();
        }
        auto disable = call("DisableUnitFiles", {QStringList{unit_}, false}, false);
        if (disable.type() == QDBusMessage::ErrorMessage) {
            if (isRefusal(disable)) refused_ = true;
            return disable.errorMessage().toStdString();
        }
        return std::nullopt;
    }

    void requestApproval() override { enableAndStart(true); }

private:
    QDBusMessage call(const char* method, const QList<QVariant>& arguments, bool interactive) {
        auto message = QDBusMessage::createMethodCall(service, path, interface, method);
        message.setArguments(arguments);
        message.setInteractiveAuthorizationAllowed(interactive);
        return bus_.call(message, QDBus::Block, 25000);
    }

    std::optional<std::string> enableAndStart(bool interactive) {
        refused_ = false;
        for (const auto& [method, arguments] :
             std::initializer_list<std::pair<const char*, QList<QVariant>>>{
                 {"EnableUnitFiles", {QStringList{unit_}, false, true}},
                 {"Reload", {}},
                 {"StartUnit", {unit_, QStringLiteral("replace")}}}) {
            const auto reply = call(method, arguments, interactive);
            if (reply.type() == QDBusMessage::ErrorMessage) {
                if (isRefusal(reply)) refused_ = true;
                return reply.errorMessage().isEmpty() ? reply.errorName().toStdString()
                                                      : reply.errorMessage().toStdString();
            }
        }
        return std::nullopt;
    }

    QString unit_;
    // A connection of its own, made when the manager is: the system bus as
    // DBUS_SYSTEM_BUS_ADDRESS names it then.
    QString connectionName_;
    QDBusConnection bus_;
    bool refused_ = false;
};

}  // namespace

std::unique_ptr<DaemonServiceManager> makeSystemdServiceManager(std::string unit) {
    return std::make_unique<SystemdServiceManager>(std::move(unit));
}

}  // namespace qm::host
