#!/usr/bin/python3
"""Runs one of the shipped "Send to Phone" actions on selected files as its file manager does.

    file_manager.py nemo|thunar|dolphin|nautilus|nautilus-script ACTION-FILE FILE...

nemo: the [Nemo Action]'s Exec with %F replaced by the files, each quoted by GLib's
  g_shell_quote and joined by blanks, run as a command line (g_spawn_command_line_*), as Nemo does.
thunar: the same with the custom action's <command>.
dolphin: the service menu's action's Exec (the entry's first Action), split as a desktop entry's
  Exec is and its %F argument replaced by the files, one argument each, as KIO does.
nautilus: the Python extension loaded with Nautilus's own module (python3-nautilus); its file
  items asked for with the files as Nautilus's FileInfo objects, the item "Send to Phone"
  activated, and the program it starts waited for.
nautilus-script: the script run with the files as arguments in their folder, with
  NAUTILUS_SCRIPT_SELECTED_FILE_PATHS, as Nautilus runs scripts.
Exit status: the action's program's, 3 when the action is not what a file manager would show
(no such label, no such field), 77 when Nautilus's module is not installed.
"""
import importlib.util
import os
import subprocess
import sys

# The extension is loaded from the checkout: nothing is written beside it.
sys.dont_write_bytecode = True
import xml.etree.ElementTree as ElementTree

import gi

gi.require_version("GLib", "2.0")
from gi.repository import GLib  # noqa: E402

LABEL = "Send to Phone"


def fail(why):
    print("file_manager.py: " + why, file=sys.stderr)
    sys.exit(3)


def run_command_line(command):
    ok, _out, _err, status = GLib.spawn_command_line_sync(command)
    if not ok:
        fail("could not run " + command)
    sys.stdout.buffer.write(_out)
    sys.stderr.buffer.write(_err)
    return os.waitstatus_to_exitcode(status)


def nemo(action, files):
    keys = GLib.KeyFile()
    keys.load_from_file(action, GLib.KeyFileFlags.NONE)
    if keys.get_string("Nemo Action", "Name") != LABEL:
        fail("the Nemo action is not called " + LABEL)
    command = keys.get_string("Nemo Action", "Exec")
    return run_command_line(command.replace("%F", " ".join(GLib.shell_quote(f) for f in files)))


def thunar(action, files):
    found = ElementTree.parse(action).getroot().find("action")
    if found is None or found.findtext("name") != LABEL:
        fail("the Thunar action is not called " + LABEL)
    command = found.findtext("command")
    return run_command_line(command.replace("%F", " ".join(GLib.shell_quote(f) for f in files)))


def dolphin(action, files):
    keys = GLib.KeyFile()
    keys.load_from_file(action, GLib.KeyFileFlags.NONE)
    first = keys.get_string_list("Desktop Entry", "Actions")[0]
    group = "Desktop Action " + first
    if keys.get_string(group, "Name") != LABEL:
        fail("the Dolphin action is not called " + LABEL)
    ok, argv = GLib.shell_parse_argv(keys.get_string(group, "Exec"))
    if not ok:
        fail("the Exec line does not split")
    expanded = []
    for argument in argv:
        if argument in ("%F", "%U"):
            expanded += files
        elif argument in ("%f", "%u"):
            expanded += files[:1]
        elif not (len(argument) == 2 and argument[0] == "%"):
            expanded.append(argument)
    return subprocess.run(expanded).returncode


def nautilus(extension, files):
    try:
        gi.require_version("Nautilus", "4.0")
        from gi.repository import Gio, GObject, Nautilus
    except (ImportError, ValueError) as missing:
        print("Nautilus's Python module is not installed (python3-nautilus): %s" % missing, file=sys.stderr)
        sys.exit(77)

    class Selected(GObject.GObject, Nautilus.FileInfo):
        def __init__(self, path):
            super().__init__()
            self.path = path

        def do_get_location(self):
            return Gio.File.new_for_path(self.path)

    spec = importlib.util.spec_from_file_location("quillmere_send", extension)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    providers = [value for value in vars(module).values()
                 if isinstance(value, type) and issubclass(value, Nautilus.MenuProvider) and value is not Nautilus.MenuProvider]
    if len(providers) != 1:
        fail("the extension has %d menu providers" % len(providers))
    items = providers[0]().get_file_items([Selected(f) for f in files])
    labelled = [item for item in items if item.get_property("label") == LABEL]
    if len(labelled) != 1:
        fail("the extension offers no item called " + LABEL)
    labelled[0].activate()
    # The item starts the program and goes on: its child is waited for here.
    _pid, status = os.waitpid(-1, 0)
    return os.waitstatus_to_exitcode(status)


def nautilus_script(script, files):
    environment = dict(os.environ, NAUTILUS_SCRIPT_SELECTED_FILE_PATHS="".join(f + "\n" for f in files))
    return subprocess.run([script] + [os.path.basename(f) for f in files], cwd=os.path.dirname(files[0]),
                          env=environment).returncode


def main():
    manager, action, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    runs = {"nemo": nemo, "thunar": thunar, "dolphin": dolphin, "nautilus": nautilus, "nautilus-script": nautilus_script}
    if manager not in runs:
        fail("no file manager " + manager)
    sys.exit(runs[manager](action, files))


if __name__ == "__main__":
    main()
