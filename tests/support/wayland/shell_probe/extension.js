// The shell's state as the tests read it, on the session bus: app.quillmere.test.ShellProbe at
// /app/quillmere/test/ShellProbe, its State() a JSON object.
const { Gio, GLib, Meta } = imports.gi;
const Main = imports.ui.main;

const probeInterface = `<node><interface name="app.quillmere.test.ShellProbe">
  <method name="State"><arg type="s" direction="out" name="state"/></method>
</interface></node>`;

class Probe {
    State() {
        const manager = global.workspace_manager;
        const windows = global.get_window_actors()
            .map(actor => actor.meta_window)
            .filter(w => w.get_window_type() === Meta.WindowType.NORMAL)
            .map(w => ({
                title: w.get_title(),
                app: w.get_wm_class(),
                minimized: w.minimized,
                workspace: w.get_workspace() ? w.get_workspace().index() : -1,
                focused: w.has_focus(),
            }));
        const overview = Main.overview;
        const entry = overview.searchEntry;
        const focus = global.stage.get_key_focus();
        const dateMenu = Main.panel.statusArea.dateMenu;
        return JSON.stringify({
            activeWorkspace: manager.get_active_workspace_index(),
            workspaces: manager.get_n_workspaces(),
            windows,
            overview: overview.visible,
            appGrid: overview.visible && overview.dash.showAppsButton.checked,
            searchFocused: overview.visible && !!entry && (focus === entry || focus === entry.clutter_text),
            searchText: entry ? entry.get_text() : '',
            notificationList: !!dateMenu && dateMenu.menu.isOpen,
            showBanners: new Gio.Settings({ schema_id: 'org.gnome.desktop.notifications' }).get_boolean('show-banners'),
            locked: !!Main.screenShield && Main.screenShield.locked,
        });
    }
}

class Extension {
    enable() {
        this._object = Gio.DBusExportedObject.wrapJSObject(probeInterface, new Probe());
        this._object.export(Gio.DBus.session, '/app/quillmere/test/ShellProbe');
        this._name = Gio.bus_own_name_on_connection(Gio.DBus.session, 'app.quillmere.test.ShellProbe',
            Gio.BusNameOwnerFlags.NONE, null, null);
    }

    disable() {
        Gio.bus_unown_name(this._name);
        this._object.unexport();
    }
}

function init() {
    return new Extension();
}
