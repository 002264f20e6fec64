#!/usr/bin/env python3
"""A browser keeps watching while a script restarts the broadcast.

A Python host of the control (broadcast_host.py) previews the test pattern
at 320 x 240 and broadcasts on a loopback port; headless Chromium opens the
page at / in a 1000 x 700 window. The test checks that

  - the picture fills the room below the heading at the capture's aspect
    (and again after the window turns 700 x 1000), and the heading names
    the camera and the picture's size,
  - the picture changes between two screenshots,
  - once the host calls StopBroadcast, the page says that the broadcast has
    stopped,
  - once it calls StartBroadcast on the same port again, the same page (not
    reloaded) shows the live picture again, changing between two
    screenshots, and says nothing of a stop;
  - and so again after a stop and a start at once, when the page may never
    have found the port closed;
  - while the preview stops under the running broadcast, the page says
    that no frames come, and shows the live picture again once they do.

Usage: page_restart_test.py PLATFORM_LIBRARY CONTROL_MODULE
With KESTROVA_BROWSER_SHOTS set to a folder, the page's screenshots are
kept there (live.png, stopped.png, restarted.png, portrait.png).
"""

import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # nothing is written into the source tree
from devtools import (Browser, Failure, check_fits, differing, fail, free_port,  # noqa: E402
                      spread, wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))
CAMERA = "Kestrova Test Pattern"
STOPPED = "No live picture: the broadcast has stopped."
NO_FRAMES = "No live picture: the camera has sent no frame for"


class Host:
    """broadcast_host.py in a process of its own, told what to do on its
    standard input; what it says is read on a thread."""

    def __init__(self, library, module, scratch):
        environment = dict(os.environ)
        environment.pop("DISPLAY", None)
        environment.update({
            "KESTROVA_PLATFORM_LIBRARY": library,
            "KESTROVA_MODULE": module,
            "KESTROVA_REGISTRY": os.path.join(scratch, "registry"),
            "PYTHONPATH": os.path.join(SOURCE_ROOT, "python"),
            "PYTHONDONTWRITEBYTECODE": "1",
        })
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "broadcast_host.py")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, env=environment)
        self.lines = queue.Queue()
        self.said = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    def expect(self, beginning, seconds=20):
        """The next line the host says that begins with `beginning`."""
        limit = time.monotonic() + seconds
        while True:
            try:
                line = self.lines.get(timeout=max(limit - time.monotonic(), 0.01))
            except queue.Empty:
                fail("the host did not say %r; it said %r" % (beginning, self.said))
            if line is None:
                fail("the host ended; it said %r" % (self.said,))
            self.said.append(line)
            if line.startswith(beginning) or line == "refused":
                return line

    def tell(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()

    def close(self):
        if self.process.poll() is None:
            try:
                self.tell("quit")
                self.process.wait(timeout=15)
            except (OSError, subprocess.TimeoutExpired):
                self.process.kill()
                self.process.wait()


def watch_changing(browser, label, shots, name):
    """Two screenshots of the picture 1.5 s apart: each a picture, and not
    the same one. The page's screenshot goes to `shots` when it is set."""
    box = browser.state()["box"]
    first = browser.screenshot(box)
    time.sleep(1.5)
    second = browser.screenshot(box)
    for which, shot in (("first", first), ("second", second)):
        if spread(shot) < 40:
            fail("%s: the %s screenshot shows no picture" % (label, which))
    share = differing(first, second)
    if share < 0.001:
        fail("%s: the picture did not change between the screenshots (%.5f)" % (label, share))
    if shots:
        browser.screenshot(path=os.path.join(shots, name))
    return share


def changing(browser):
    """Whether the picture changes within a second."""
    box = browser.state()["box"]
    first = browser.screenshot(box)
    time.sleep(1.0)
    return differing(first, browser.screenshot(box)) >= 0.001


def live(state):
    return (state and state["natural"] == [320, 240] and state["state"] == "Live"
            and state["notice"] == "" and state)


def main():
    if len(sys.argv) != 3:
        fail("usage: page_restart_test.py PLATFORM_LIBRARY CONTROL_MODULE")
    shots = os.environ.get("KESTROVA_BROWSER_SHOTS")
    if shots:
        os.makedirs(shots, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="kestrova-restart-")
    host = browser = None
    try:
        host = Host(sys.argv[1], sys.argv[2], scratch)
        previewing = host.expect("previewing")
        if previewing != "previewing 320x240":
            fail("the host previews %r, not 320 x 240" % previewing)
        for _ in range(5):  # a free port may be taken before it is opened
            port = free_port()
            host.tell("start %d" % port)
            if host.expect("broadcasting on") == "broadcasting on %d" % port:
                break
        else:
            fail("no broadcast started: %r" % host.said)

        browser = Browser(os.path.join(scratch, "profile"))
        browser.open("http://127.0.0.1:%d/" % port, viewport=(1000, 700))
        state = wait_for("the page shows the live picture", lambda: live(browser.state()))
        if state["name"] != CAMERA or CAMERA not in state["title"]:
            fail("the page does not name the camera: %r" % state)
        if state["size"] != "320 \u00d7 240":
            fail("the page does not give the picture's size: %r" % state["size"])
        check_fits(state, (320, 240))
        if state["room"][0] != 1000:
            fail("the room for the picture is not the window's width: %r" % state["room"])
        # A mark that a reload would wipe.
        browser.evaluate("window.kestrovaMark = 'kept'")
        before = watch_changing(browser, "before the restart", shots, "live.png")

        host.tell("stop")
        host.expect("stopped")
        state = wait_for("the page says the broadcast stopped",
                         lambda: (lambda s: STOPPED in s["notice"] and s)(browser.state()))
        if state["state"] == "Live":
            fail("the page still says it is live: %r" % state)
        if shots:
            browser.screenshot(path=os.path.join(shots, "stopped.png"))

        # The same port again, as a script that records between broadcasts
        # does; the page comes back by itself.
        time.sleep(1.5)
        host.tell("start %d" % port)
        if host.expect("broadcasting on") != "broadcasting on %d" % port:
            fail("the broadcast did not start again on port %d: %r" % (port, host.said))
        state = wait_for("the page shows the live picture again", lambda: live(browser.state()))
        if browser.evaluate("window.kestrovaMark") != "kept":
            fail("the page was loaded again")
        if STOPPED in state["text"]:
            fail("the page still speaks of a stop: %r" % state["text"])
        after = watch_changing(browser, "after the restart", shots, "restarted.png")

        # A tall window: the picture now takes the room's whole width.
        browser.viewport(700, 1000)
        state = wait_for("the picture follows the window",
                         lambda: (lambda s: s["room"] and s["room"][0] == 700 and s)(browser.state()))
        time.sleep(0.2)
        state = browser.state()
        check_fits(state, (320, 240))
        if abs(state["box"]["width"] - 700) > 1:
            fail("in a tall window the picture is not as wide as it: %r" % state["box"])
        if shots:
            browser.screenshot(path=os.path.join(shots, "portrait.png"))

        # Stopped and started at once: the page may never find the port
        # closed, and still sees the new stream by its number.
        host.tell("stop")
        host.tell("start %d" % port)
        host.expect("stopped")
        if host.expect("broadcasting on") != "broadcasting on %d" % port:
            fail("the broadcast did not start at once on port %d: %r" % (port, host.said))
        wait_for("the picture changes again after a quick restart",
                 lambda: live(browser.state()) and changing(browser), seconds=20, every=0)

        # The preview stops under a running broadcast: no frames come, and
        # the page says so rather than show the last one as live.
        host.tell("pause")
        host.expect("paused")
        state = wait_for("the page says no frames come",
                         lambda: (lambda s: NO_FRAMES in s["notice"] and s)(browser.state()))
        if state["state"] == "Live":
            fail("the page still says it is live: %r" % state)
        host.tell("resume")
        if host.expect("resumed") != "resumed":
            fail("the preview did not start again: %r" % host.said)
        wait_for("the picture changes again once frames come",
                 lambda: live(browser.state()) and changing(browser), seconds=20, every=0)
        print("ok: the picture changed in %.2f%% of its pixels before the restart and in "
              "%.2f%% after it" % (before * 100, after * 100))
    finally:
        if browser is not None:
            browser.close()
        if host is not None:
            host.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        sys.exit(1)
