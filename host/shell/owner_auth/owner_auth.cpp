/*
 * Asks polkit over D-Bus whether the person approves an action, and falls back on the account's
 * password status when no usable answer comes. The request describes this process as polkit's
 * subject and goes out without blocking, so the verdict normally reaches the callback later, from
 * the event loop. A bus that cannot be reached and a reply that is an error or empty both end in
 * the same fallback; with no bus the callback runs before authenticate returns.
 */
#include "host/shell/owner_auth/owner_auth.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QProcess>

// Travels as the D-Bus structure (sa{sv}). It stands outside the namespaces because
// Q_DECLARE_METATYPE has to be used at global scope, and the stream operators beside it are found
// through the type's own scope.
struct PolkitSubject {
    QString kind;
    QVariantMap details;
};
Q_DECLARE_METATYPE(PolkitSubject)

using PolkitDetails = QMap<QString, QString>;
Q_DECLARE_METATYPE(PolkitDetails)

QDBusArgument& operator<<(QDBusArgument& argument, const PolkitSubject& subject) {
    // The order and types of the fields written here are the wire signature, so the reading
    // operator below has to change together with this one.
    argument.beginStructure();
    argument << subject.kind << subject.details;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PolkitSubject& subject) {
    argument.beginStructure();
    argument >> subject.kind >> subject.details;
    argument.endStructure();
    return argument;
}

namespace qm::host::owner_auth {

namespace {

// Field 22 of /proc/self/stat: when this process started, in clock ticks since boot.
quint64 startTime() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The second field is the program name in parentheses and may itself hold spaces or
    // parentheses, so counting starts after the last one. In "7 (a) b) S 1" the text read on is "S
    // 1".
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    // The first word after the name is field 3, hence the start at 3; a line that ends early
    // leaves the loop and gives 0.
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 22) return std::stoull(field);
    }
    return 0;
}

class SystemOwnerAuth final : public OwnerAuth {
public:
    explicit SystemOwnerAuth(Options options) : options_(std::move(options)) {
        // QtDBus can only marshal these types inside a QVariant once they are registered, so this
        // comes before any call is built; registering again does no harm.
        qDBusRegisterMetaType<PolkitSubject>();
        qDBusRegisterMetaType<PolkitDetails>();
    }

    void authenticate(const std::string& reason, std::function<void(Verdict)> done) override {
        // The system bus, at the address the environment names when it names one.
        const auto address = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
        auto bus = address.isEmpty()
                       ? QDBusConnection::systemBus()
                       : QDBusConnection::connectToBus(QString::fromLocal8Bit(address), QStringLiteral("qm-owner-auth"));
        if (!bus.isConnected()) return done(withoutAuthority());
        // A pid can be reused, so polkit takes the start time with it to pin down one process. The
        // integer widths matter: polkit expects an unsigned 32-bit pid, an unsigned 64-bit start
        // time and a signed 32-bit uid.
        PolkitSubject subject{QStringLiteral("unix-process"),
                              {{QStringLiteral("pid"), QVariant::fromValue(quint32(::getpid()))},
                               {QStringLiteral("start-time"), QVariant::fromValue(startTime())},
                               {QStringLiteral("uid"), QVariant::fromValue(qint32(::geteuid()))}}};
        // No details: polkitd refuses a call that carries any (the reason as "polkit.message"
        // among them) from a caller other than root, so the prompt says the action's own message.
        const PolkitDetails details;
        auto call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.PolicyKit1"), QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
            QStringLiteral("org.freedesktop.PolicyKit1.Authority"), QStringLiteral("CheckAuthorization"));
        call << QVariant::fromValue(subject) << QString::fromLatin1(actionID) << QVariant::fromValue(details)
             << quint32(1) /* allow user interaction */ << QString();
        // The person may take their time in the agent's prompt.
        auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5 * 60 * 1000));
        // The lambda uses this for the fallback, so the object has to live until the reply or the
        // five-minute timeout. The watcher has no parent and frees itself through deleteLater,
        // since it is still emitting its signal here.
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                         [this, done = std::move(done)](QDBusPendingCallWatcher* w) {
                             w->deleteLater();
                             const QDBusMessage reply = w->reply();
                             // A timeout arrives as an error message too, so it takes the fallback
                             // and not the plain refusal below.
                             if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
                                 return done(withoutAuthority());
                             bool authorized = false;
                             const auto result = reply.arguments().first().value<QDBusArgument>();
                             result.beginStructure();
                             // Only the leading boolean of the result structure is read. A refusal
                             // by polkit therefore carries no message, unlike the one from
                             // withoutAuthority.
                             result >> authorized;
                             result.endStructure();
                             done(Verdict{authorized, {}});
                         });
    }

private:
    // The option decides first; after it only the status "NP" approves. An empty status from a
    // failed lookup is refused like any other value.
    Verdict withoutAuthority() const {
        if (options_.allowWithoutAuthority) return {true, {}};
        const auto status = options_.passwordStatus ? options_.passwordStatus() : accountPasswordStatus();
        if (status == "NP") return {true, {}};
        return {false, noAuthorityMessage};
    }

    Options options_;
};

}  // namespace

std::string accountPasswordStatus() {
    const passwd* entry = ::getpwuid(::geteuid());
    if (!entry || !entry->pw_name) return {};
    QProcess process;
    process.start(QStringLiteral("passwd"), {QStringLiteral("-S"), QString::fromLocal8Bit(entry->pw_name)});
    // Blocks the calling thread for up to five seconds. A program that cannot start, runs too long
    // or exits with an error gives an empty status.
    if (!process.waitForFinished(5000) || process.exitCode() != 0) return {};
    // The status is the second word: "user NP ..." gives "NP".
    const auto words = QString::fromLocal8Bit(process.readAllStandardOutput()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return words.size() >= 2 ? words[1].toStdString() : std::string();
}

std::unique_ptr<OwnerAuth> makeSystemOwnerAuth(Options options) {
    return std::make_unique<SystemOwnerAuth>(std::move(options));
}

}  // namespace qm::host::owner_auth
