"""Where the control is sited: a window in memory (the default), none at
all, a top-level X window, or a window inside another program's X window.
The X cases run in a child under their own Xvfb (xvfb-run -a), since the
X11 presenter is started once per process."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import kestrova
from conftest import PROGID, SOURCE_ROOT, child_environment, pattern_index

needs_xvfb = pytest.mark.skipif(
    shutil.which("xvfb-run") is None or shutil.which("xwininfo") is None,
    reason="xvfb-run and xwininfo (scripts/setup.sh installs them) are not here",
)


def test_a_headless_window_has_the_size_asked_and_previews(tmp_path):
    with kestrova.create(PROGID, size=(320, 240)) as control:
        control.CaptureDriverIndex = pattern_index(control)
        assert control.StartPreview() is True
        kestrova.pump(0.5)
        shot = tmp_path / "window.png"
        kestrova._lib.KpSaveWindowScreenshot.argtypes = [kestrova.ctypes.c_void_p, kestrova.ctypes.c_char_p]
        kestrova._lib.KpSaveWindowScreenshot.restype = kestrova.ctypes.c_bool
        assert kestrova._lib.KpSaveWindowScreenshot(control._window, str(shot).encode())
        data = shot.read_bytes()
        # PNG header: width and height at bytes 16..24.
        assert int.from_bytes(data[16:20], "big") == 320
        assert int.from_bytes(data[20:24], "big") == 240
        control.StopPreview()


def test_without_a_window_the_control_still_answers():
    with kestrova.create(PROGID, window=None) as control:
        assert control._window is None
        control.Brightness = 7
        assert control.Brightness == 7
        # Not sited, it has not looked for devices yet.
        assert control.CaptureDriverCount == 0


def run_under_xvfb(script, timeout=90):
    done = subprocess.run(
        ["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable, "-c", textwrap.dedent(script)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=child_environment(),
        cwd=str(SOURCE_ROOT),
    )
    assert done.returncode == 0, f"stdout:\n{done.stdout}\nstderr:\n{done.stderr}"
    return done.stdout


X11_PRELUDE = """
import ctypes, os, re, subprocess, sys
import kestrova
kestrova.register()
lib = kestrova._lib
lib.KpGetXWindow.argtypes = [ctypes.c_void_p]
lib.KpGetXWindow.restype = ctypes.c_ulong
lib.KpX11PresenterSync.restype = ctypes.c_bool

def geometry(xid):
    info = subprocess.run(["xwininfo", "-id", str(xid)], capture_output=True, text=True).stdout
    width = int(re.search(r"Width: (\\d+)", info).group(1))
    height = int(re.search(r"Height: (\\d+)", info).group(1))
    return width, height, "IsViewable" in info

def pattern(cam):
    names = [cam.GetCaptureDriverNameByIndex(i) for i in range(cam.CaptureDriverCount)]
    return names.index("Kestrova Test Pattern")
"""


@needs_xvfb
def test_an_x11_window_is_shown_on_the_display(tmp_path):
    out = run_under_xvfb(
        X11_PRELUDE
        + f"""
with kestrova.create({PROGID!r}, window="x11", size=(400, 300)) as cam:
    cam.CaptureDriverIndex = pattern(cam)
    print("preview", cam.StartPreview())
    kestrova.pump(0.5)
    lib.KpX11PresenterSync()
    xid = lib.KpGetXWindow(cam._window)
    print("xid", xid != 0)
    print("geometry", *geometry(xid))
    cam.StopPreview()
"""
    )
    assert "preview True" in out
    assert "xid True" in out
    assert "geometry 400 300 True" in out


@needs_xvfb
def test_an_unknown_x_window_id_and_embedding_into_one():
    # The parent: an X window of another process, made with Xlib.
    out = run_under_xvfb(
        X11_PRELUDE
        + f"""
parent = subprocess.Popen(
    [sys.executable, "-c", '''
import ctypes, sys, time
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
    ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XFlush.argtypes = [ctypes.c_void_p]
display = x.XOpenDisplay(None)
window = x.XCreateSimpleWindow(display, x.XDefaultRootWindow(display), 0, 0, 360, 200, 0, 0, 0)
x.XMapWindow(display, window)
x.XFlush(display)
print(window, flush=True)
sys.stdin.read()
'''], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
xid = int(parent.stdout.readline())
try:
    kestrova.create({PROGID!r}, window=0x1FFFFFF0)
except kestrova.ComError as error:
    print("unknown", hex(error.hresult))
with kestrova.create({PROGID!r}, window=xid) as cam:
    cam.CaptureDriverIndex = pattern(cam)
    print("preview", cam.StartPreview())
    kestrova.pump(0.5)
    lib.KpX11PresenterSync()
    inner = lib.KpGetXWindow(cam._window)
    tree = subprocess.run(["xwininfo", "-children", "-id", str(xid)], capture_output=True, text=True).stdout
    print("child", hex(inner) in tree)
    print("geometry", *geometry(inner))
    cam.StopPreview()
parent.stdin.close()
parent.wait(10)
"""
    )
    assert "unknown 0x80070578" in out
    assert "preview True" in out
    assert "child True" in out
    assert "geometry 360 200 True" in out


def test_x11_without_a_display_is_a_clear_error():
    env = child_environment()
    env.pop("DISPLAY", None)
    done = subprocess.run(
        [
            sys.executable,
            "-c",
            "import kestrova\nkestrova.register()\n"
            "try:\n    kestrova.create('Kestrova.VideoCapture', window='x11')\n"
            "except kestrova.ComError as e:\n    print(hex(e.hresult), e.description)\n",
        ],
        capture_output=True,
        text=True,
        timeout=60,
        env=env,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("0x8004d001 no X display")


def _gtk_available():
    done = subprocess.run(
        ["/usr/bin/python3", "-c", "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"],
        capture_output=True,
    )
    return done.returncode == 0


@needs_xvfb
@pytest.mark.skipif(not os.path.exists("/usr/bin/python3") or not _gtk_available(), reason="GTK 3 for Python is not here")
def test_a_gtk_socket_takes_the_control_in_as_its_plug():
    gtk_host = SOURCE_ROOT / "tests" / "tools" / "gtk_socket_host.py"
    out = run_under_xvfb(
        X11_PRELUDE
        + f"""
import select
gtk = subprocess.Popen(["/usr/bin/python3", {str(gtk_host)!r}, "400x300", "30"],
                       stdout=subprocess.PIPE, text=True)
socket = int(gtk.stdout.readline())
with kestrova.create({PROGID!r}, window=socket) as cam:
    cam.CaptureDriverIndex = pattern(cam)
    print("preview", cam.StartPreview())
    line = ""
    for _ in range(50):
        kestrova.pump(0.1)
        if select.select([gtk.stdout], [], [], 0)[0]:
            line = gtk.stdout.readline().strip()
            break
    print("gtk", line)
    lib.KpX11PresenterSync()
    print("geometry", *geometry(lib.KpGetXWindow(cam._window)))
    cam.StopPreview()
gtk.terminate()
gtk.wait(10)
"""
    )
    assert "preview True" in out
    assert "gtk plugged" in out
    assert "geometry 400 300 True" in out
