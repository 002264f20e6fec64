#!/usr/bin/python3
"""A GTK 3 window that hosts the Kestrova control: the live picture in a
drawing area, Start, Stop and Still buttons, and the control's events in a
line under them.

The control is sited in the drawing area's own X window. GTK draws its
widgets into their top-level window unless one asks for a native window,
so the area is made native before its X window id is read. The area is
sized first and the control sited after: the control places its capture
window (800 x 600, centred) at its first size and never moves it, so a
control sited into a window that has no size yet would show the picture
around its top-left corner.

GTK's main loop drives the control: a GLib timeout runs kestrova.pump(0)
every 15 ms, which hands the control the messages its capture thread and
timers posted (the events arrive inside it). Every call on the control is
made on this thread, the one that created it.

The control must be registered (kestrova register, or kestrova.register()
once); KESTROVA_REGISTRY names a registry file of your own. Run it with
/usr/bin/python3, whose GTK bindings Debian installs (python3-gi)."""

import argparse
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk  # noqa: E402,F401  (GdkX11 gives get_xid)

import kestrova  # noqa: E402

PROGID = "Kestrova.VideoCapture"
# SaveCurFrame's Type argument chooses the format; the file name's
# extension is not looked at, so the host turns it into the Type.
STILL_TYPES = {
    "bmp": kestrova.StillType.BMP,
    "jpg": kestrova.StillType.JPEG,
    "gif": kestrova.StillType.GIF,
    "tif": kestrova.StillType.TIFF,
    "png": kestrova.StillType.PNG,
}


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="gtk_host.py", description="A GTK 3 host of the Kestrova control.")
    parser.add_argument("--device", default=None, help="capture device: an index or part of its name (default 0)")
    parser.add_argument("--size", default="640x480", help="the control's size, WIDTHxHEIGHT (default 640x480)")
    parser.add_argument("--still", default="still.png", help="where the Still button saves (default still.png)")
    parser.add_argument("--start", action="store_true", help="press Start as soon as the window is up")
    parser.add_argument("--still-after", type=float, default=None, help="press Still after this many seconds")
    parser.add_argument("--stop-after", type=float, default=None, help="press Stop after this many seconds")
    parser.add_argument("--seconds", type=float, default=None, help="close the window after this many seconds")
    args = parser.parse_args(argv)
    try:
        args.width, args.height = (int(side) for side in args.size.split("x"))
    except ValueError:
        parser.error(f"--size is WIDTHxHEIGHT, not {args.size!r}")
    extension = os.path.splitext(args.still)[1].lower().lstrip(".")
    if extension not in STILL_TYPES:
        parser.error(f"--still ends in one of {', '.join('.' + e for e in STILL_TYPES)}")
    args.still_type = STILL_TYPES[extension]
    return args


def device_index(cam, wanted):
    names = [cam.GetCaptureDriverNameByIndex(i) for i in range(cam.CaptureDriverCount)]
    if wanted is None:
        return 0 if names else None
    if wanted.isdigit():
        return int(wanted) if int(wanted) < len(names) else None
    for index, name in enumerate(names):
        if wanted.lower() in name.lower():
            return index
    return None


def fitting_size(cam, width, height):
    """The index of the device's largest frame size that fits width x
    height (the smallest when none does): the preview is drawn pixel for
    pixel, so a larger one would be cut at the area's edges."""
    sizes = [(cam.GetVideoWidth(i), cam.GetVideoHeight(i)) for i in range(cam.VideoSizeCount)]
    fitting = [i for i, (w, h) in enumerate(sizes) if w <= width and h <= height]
    if fitting:
        return max(fitting, key=lambda i: sizes[i][0] * sizes[i][1])
    return min(range(len(sizes)), key=lambda i: sizes[i][0] * sizes[i][1], default=-1)


class HostWindow:
    def __init__(self, args):
        self.args = args
        self.cam = None
        self.window = Gtk.Window(title="Kestrova GTK host")
        self.window.set_resizable(False)
        self.window.connect("destroy", self.on_destroy)

        self.area = Gtk.DrawingArea()
        self.area.set_size_request(args.width, args.height)
        # Exactly that size, whatever the width of the row under it.
        self.area.set_halign(Gtk.Align.CENTER)
        self.area.connect("realize", lambda area: area.get_window().ensure_native())

        self.start = Gtk.Button(label="Start")
        self.stop = Gtk.Button(label="Stop")
        self.still = Gtk.Button(label="Still")
        self.start.connect("clicked", self.on_start)
        self.stop.connect("clicked", self.on_stop)
        self.still.connect("clicked", self.on_still)
        self.status = Gtk.Label(label="not started", xalign=0)

        buttons = Gtk.Box(spacing=6)
        for button in (self.start, self.stop, self.still):
            buttons.pack_start(button, False, False, 0)
        buttons.pack_start(self.status, True, True, 6)
        layout = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
        layout.pack_start(self.area, False, False, 0)
        layout.pack_start(buttons, False, False, 0)
        self.window.add(layout)

    def show(self):
        self.window.show_all()
        # The area has its size once GTK has laid the window out and the X
        # server has mapped it; only then is the control sited.
        while Gtk.events_pending() or not self.area.get_mapped():
            Gtk.main_iteration()
        xid = self.area.get_window().get_xid()
        print(f"area 0x{xid:x}", flush=True)
        self.cam = kestrova.create(PROGID, window=xid)
        self.cam.on("OnEnableControls", self.on_enable_controls)
        self.cam.on("OnMotionDetected", lambda motion: self.note(f"motion {'yes' if motion else 'no'}"))
        self.cam.MotionDetectionEnable = True
        self.cam.MotionDetectionInterval = 500
        self.cam.ShowDateTime = True
        self.set_running(False)
        GLib.timeout_add(15, self.pump)

    def pump(self):
        try:
            kestrova.pump(0)
        except Exception as error:  # an event handler's exception, raised here
            print(f"gtk_host: {error}", file=sys.stderr, flush=True)
        return True

    def note(self, text):
        self.status.set_text(text)

    def set_running(self, running):
        self.start.set_sensitive(not running)
        self.stop.set_sensitive(running)
        self.still.set_sensitive(running)

    def on_enable_controls(self, enable):
        # A stop waits for the capture to end with the buttons off.
        self.window.set_sensitive(enable)

    def on_start(self, _button):
        index = device_index(self.cam, self.args.device)
        if index is None:
            self.note("no such capture device")
            return
        # Choosing the device probes its sizes; then one that fits is chosen.
        self.cam.CaptureDriverIndex = index
        size = fitting_size(self.cam, self.args.width, self.args.height)
        if size >= 0:
            self.cam.VideoSizeIndex = size
        if self.cam.StartPreview():
            self.note(f"previewing {self.cam.CaptureDriverName}")
            print(f"previewing {self.cam.CaptureDriverName}", flush=True)
            self.set_running(True)
        else:
            self.note("the preview did not start")

    def on_stop(self, _button):
        self.cam.StopPreview()
        self.note("stopped")
        print("stopped", flush=True)
        self.set_running(False)

    def on_still(self, _button):
        if self.cam.SaveCurFrame(os.path.abspath(self.args.still), self.args.still_type):
            self.note(f"saved {self.args.still}")
            print(f"saved {self.args.still}", flush=True)
        else:
            self.note("no still yet")

    def on_destroy(self, _window):
        if self.cam is not None:
            self.cam.StopPreview()
            self.cam.close()
            self.cam = None
        Gtk.main_quit()


def once(action):
    """A GLib timeout's callback that runs action once."""

    def run():
        action()
        return False

    return run


def main(argv=None):
    args = parse_arguments(argv)
    host = HostWindow(args)
    host.show()
    if args.start:
        host.start.clicked()
    if args.still_after is not None:
        GLib.timeout_add(int(args.still_after * 1000), once(host.still.clicked))
    if args.stop_after is not None:
        GLib.timeout_add(int(args.stop_after * 1000), once(host.stop.clicked))
    if args.seconds is not None:
        GLib.timeout_add(int(args.seconds * 1000), once(host.window.destroy))
    Gtk.main()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except kestrova.ComError as error:
        print(f"gtk_host: {error}", file=sys.stderr)
        sys.exit(2)
