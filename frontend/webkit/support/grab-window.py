#!/usr/bin/python3
# Saves what the X server shows of a rectangle of the screen as a PNG: the window as a person sees it.
#   grab-window.py OUT.png X Y WIDTH HEIGHT   (DISPLAY and XAUTHORITY name the session's server)
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

out, x, y, width, height = sys.argv[1], *map(int, sys.argv[2:6])
root = Gdk.get_default_root_window()
picture = Gdk.pixbuf_get_from_window(root, x, y, width, height)
if picture is None:
    sys.exit("the screen could not be read")
picture.savev(out, "png", [], [])
