/*
 * Writes the log lines of the console, launcher, menu and script messages that carry private or
 * bulky contents, giving counts and sizes in their place. Shortened ids let the lines of one
 * console or script be matched. The closing macro lines name each kind the header declares, using
 * the shared operations from kind_ops_impl.h.
 */
#include "kit/wire/console_messages.h"

#include "kit/wire/kind_ops_impl.h"

namespace qm::wire::msg {

// Typed input can hold passwords, so three bytes show only as "3 bytes hidden" after the id.
std::string ConsoleInput::logDescription() const {
    return "consoleInput(" + detail::shortID(id) + ", " + std::to_string(data.size()) + " bytes hidden)";
}

// Offset and size together reveal gaps in a log: after "@100, 20 bytes hidden" the next piece
// should show @120.
std::string ConsoleOutput::logDescription() const {
    return "consoleOutput(" + detail::shortID(id) + ", @" + std::to_string(offset) + ", " +
           std::to_string(data.size()) + " bytes hidden)";
}

std::string Apps::logDescription() const { return "apps(" + std::to_string(apps.size()) + ")"; }
std::string AppIcons::logDescription() const { return "appIcons(" + std::to_string(icons.size()) + ")"; }

std::string Menu::logDescription() const {
    return "menu(" + bundleID + ", " + std::to_string(items.size()) + " items)";
}

std::string RunScript::logDescription() const {
    return "runScript(" + detail::shortID(id) + ", " + std::string(coding::enumName(kind)) + ", " +
           std::to_string(source.size()) + " bytes hidden)";
}

// The test is for presence, not value: exit code 0 prints as 0, and only an absent code prints as
// a dash.
std::string ScriptResult::logDescription() const {
    return "scriptResult(" + detail::shortID(id) + ", " + (exitCode ? std::to_string(*exitCode) : std::string("-")) +
           ", " + std::to_string(output.size()) + " bytes hidden)";
}

}  // namespace qm::wire::msg

// A kind added to the header needs its own line in this list.
QM_WIRE_INSTANTIATE(qm::wire::msg::ConsoleList);
QM_WIRE_INSTANTIATE(qm::wire::msg::Consoles);
QM_WIRE_INSTANTIATE(qm::wire::msg::ConsoleOpen);
QM_WIRE_INSTANTIATE(qm::wire::msg::ConsoleInput);
QM_WIRE_INSTANTIATE(qm::wire::msg::ConsoleResize);
QM_WIRE_INSTANTIATE(qm::wire::msg::ConsoleClose);
QM_WIRE_INSTANTIATE(qm::wire::msg::ConsoleOutput);
QM_WIRE_INSTANTIATE(qm::wire::msg::ConsoleEnded);
QM_WIRE_INSTANTIATE(qm::wire::msg::SshSetup);
QM_WIRE_INSTANTIATE(qm::wire::msg::SshInfo);
QM_WIRE_INSTANTIATE(qm::wire::msg::ListApps);
QM_WIRE_INSTANTIATE(qm::wire::msg::Apps);
QM_WIRE_INSTANTIATE(qm::wire::msg::AppIcons);
QM_WIRE_INSTANTIATE(qm::wire::msg::LaunchApp);
QM_WIRE_INSTANTIATE(qm::wire::msg::ListMenu);
QM_WIRE_INSTANTIATE(qm::wire::msg::Menu);
QM_WIRE_INSTANTIATE(qm::wire::msg::PerformMenu);
QM_WIRE_INSTANTIATE(qm::wire::msg::MenuResult);
QM_WIRE_INSTANTIATE(qm::wire::msg::RunScript);
QM_WIRE_INSTANTIATE(qm::wire::msg::ScriptResult);
