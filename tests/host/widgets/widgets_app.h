// One offscreen application for the widget tests.
#pragma once

#include <QApplication>

namespace qm::host::widgets::testing {

inline QApplication& application() {
    static int argc = 3;
    static char program[] = "host_widgets_test", option[] = "-platform", offscreen[] = "offscreen";
    static char* argv[] = {program, option, offscreen, nullptr};
    // Never destroyed: the test library's pointing device needs it at exit.
    static auto* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace qm::host::widgets::testing
