# Nautilus reads this from /usr/share/nautilus-python/extensions (with python3-nautilus): the
# context menu of selected items gets "Send to Phone", which hands their paths to Quillmere Host
# through quillmere-send. Nautilus has no folder of system-wide scripts.
import subprocess

from gi.repository import GObject, Nautilus


class QuillmereSend(GObject.GObject, Nautilus.MenuProvider):
    def get_file_items(self, *args):
        # Nautilus 43 passes the files alone; older versions pass the window first.
        paths = [f.get_location().get_path() for f in args[-1]]
        paths = [p for p in paths if p]
        if not paths:
            return []
        item = Nautilus.MenuItem(name="QuillmereSend::send", label="Send to Phone", icon="quillmere-send")
        item.connect("activate", lambda _item: subprocess.Popen(["quillmere-send", "--", *paths]))
        return [item]
