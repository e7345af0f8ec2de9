/*
 * Asks the system authority for a verdict and falls back on the account's password state when no
 * authority answers. The answer arrives on another thread, so the verdict is built inside a
 * closure that is queued to the application's thread; the fallback, which may run a process and
 * wait for it, runs there too.
 */
#include "host/linking/owner_auth/owner_auth.h"

#include <pwd.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QProcess>

#include "platform/permissions/authority.h"

namespace qm::host::owner_auth {

namespace {

Verdict withoutAuthority(const Options& options) {
    if (options.allowWithoutAuthority) return {true, {}};
    const auto status = options.passwordStatus ? options.passwordStatus() : accountPasswordStatus();
    // A state that could not be read is empty and so differs from "NP": it counts as a no.
    if (status == "NP") return {true, {}};
    return {false, noAuthorityMessage};
}

class SystemOwnerAuth final : public OwnerAuth {
public:
    explicit SystemOwnerAuth(Options options) : options_(std::move(options)) {}

    void authenticate(const std::string&, std::function<void(Verdict)> done) override {
        using platform_permissions::Authorization;
        // The answer comes on the bus's thread: the verdict is made, and told, on the main thread.
        auto told = [options = options_, done = std::move(done)](Authorization answer) {
            const auto verdict = [options, done, answer] {
                done(answer == Authorization::noAuthority ? withoutAuthority(options)
                                                          : Verdict{answer == Authorization::authorized, {}});
            };
            // Queued even when already on the application's thread, so done runs from the event
            // loop. Without an application object there is no loop to queue to, and the verdict is
            // told on the calling thread.
            if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, verdict, Qt::QueuedConnection);
            else verdict();
        };
        // The person may take their time in the agent's prompt.
        platform_permissions::checkAuthorization(actionID, true, std::chrono::minutes(5), std::move(told));
    }

private:
    Options options_;
};

}  // namespace

std::string accountPasswordStatus() {
    const passwd* entry = ::getpwuid(::geteuid());
    if (!entry || !entry->pw_name) return {};
    QProcess process;
    process.start(QStringLiteral("passwd"), {QStringLiteral("-S"), QString::fromLocal8Bit(entry->pw_name)});
    // Blocks the caller for at most 5 s; a program that cannot start or exits with an error gives
    // the same empty answer.
    if (!process.waitForFinished(5000) || process.exitCode() != 0) return {};
    const auto words = QString::fromLocal8Bit(process.readAllStandardOutput()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // For example "user NP 0" splits into three words and gives "NP"; a single word gives empty.
    return words.size() >= 2 ? words[1].toStdString() : std::string();
}

std::unique_ptr<OwnerAuth> makeSystemOwnerAuth(Options options) {
    return std::make_unique<SystemOwnerAuth>(std::move(options));
}

}  // namespace qm::host::owner_auth
