#!/usr/bin/python3
"""A GTK 3 program that embeds another program's window the toolkit's way:
a GtkSocket of WIDTHxHEIGHT in a top-level window. It prints the socket's X
window id, then "plugged" when a client window has joined it, and quits after
SECONDS or when its window is closed."""
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def main():
    width, height = (int(v) for v in sys.argv[1].split("x"))
    seconds = int(sys.argv[2])
    window = Gtk.Window(title="GTK host")
    window.set_default_size(width, height)
    window.set_resizable(False)
    socket = Gtk.Socket()
    socket.set_size_request(width, height)
    window.add(socket)
    window.connect("destroy", Gtk.main_quit)
    socket.connect("plug-added", lambda _socket: print("plugged", flush=True))
    window.show_all()
    print(socket.get_id(), flush=True)
    GLib.timeout_add_seconds(seconds, Gtk.main_quit)
    Gtk.main()


if __name__ == "__main__":
    main()
