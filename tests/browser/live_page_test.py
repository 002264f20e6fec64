#!/usr/bin/env python3
"""A browser watches the broadcast's page.

Starts `kestrova broadcast` on a free loopback port with a simulated camera
(its picture stamped with the running time) whose name holds markup, opens
the page at / in headless Chromium (devtools.py) in a 1000 x 700 window, and
checks that

  - the page's <img> shows the live picture at the capture's size, as large
    as the room below the heading allows at the picture's aspect,
  - the heading and the title give the camera's name as it is, markup and
    all, and the picture's size,
  - two screenshots of the picture taken 1.5 s apart differ, and each is a
    picture, not an empty box,
  - the browser is one of the broadcast's clients, by its address, and the
    only one: the page's status requests are no clients.

Usage: live_page_test.py KESTROVA_HOST
With KESTROVA_BROWSER_SHOTS set to a folder, the page's screenshot is kept
there (named.png).
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # nothing is written into the source tree
from devtools import (Browser, Failure, check_fits, differing, fail, free_port,  # noqa: E402
                      spread, wait_for)

# A camera's name as a driver may give it, with what a page must escape.
CAMERA = 'Hall <cam> & "door" \u00e9'


def main():
    if len(sys.argv) != 2:
        fail("usage: live_page_test.py KESTROVA_HOST")
    host = sys.argv[1]
    scratch = tempfile.mkdtemp(prefix="kestrova-browser-")
    broadcast = None
    browser = None
    try:
        said_path = os.path.join(scratch, "said")
        for _ in range(5):  # a free port may be taken before it is opened
            port = free_port()
            environment = dict(os.environ)
            environment.pop("DISPLAY", None)
            with open(said_path, "w") as said:
                broadcast = subprocess.Popen(
                    [host, "broadcast", "--seconds", "60", "--port", str(port), "--listen",
                     "127.0.0.1", "--size", "320x240", "--fake-devices",
                     "fake:name=%s,sound" % CAMERA],
                    stdout=said, stderr=subprocess.STDOUT, env=environment)
            limit = time.monotonic() + 15
            text = ""
            while time.monotonic() < limit and "broadcasting on" not in text:
                if broadcast.poll() is not None:
                    break
                time.sleep(0.05)
                text = open(said_path).read()
            if "broadcasting on" in text:
                break
            broadcast.wait()
            broadcast = None
        if broadcast is None:
            fail("the broadcast did not start: " + open(said_path).read())

        browser = Browser(os.path.join(scratch, "profile"))
        browser.open("http://127.0.0.1:%d/" % port, viewport=(1000, 700))

        # The picture arrives: the <img> has the capture's size, and its box
        # fills the room below the heading at that aspect.
        state = wait_for("the page shows a picture of 320 x 240",
                         lambda: (lambda s: s["natural"] == [320, 240] and s["size"] and s)(
                             browser.state()))
        check_fits(state, (320, 240))
        if state["room"][0] != 1000 or not 600 < state["room"][1] < 700:
            fail("the picture's room is not the window below the heading: %r" % state["room"])
        if state["name"] != CAMERA or not state["title"].startswith(CAMERA):
            fail("the page does not name the camera %r: %r, %r" % (CAMERA, state["name"],
                                                                    state["title"]))
        if state["size"] != "320 \u00d7 240":
            fail("the page does not give the picture's size: %r" % state["size"])

        box = state["box"]
        first = browser.screenshot(box)
        time.sleep(1.5)
        second = browser.screenshot(box)
        for name, shot in (("first", first), ("second", second)):
            if spread(shot) < 40:
                fail("the %s screenshot shows no picture" % name)
        share = differing(first, second)
        if share < 0.001:
            fail("the picture did not change between the screenshots (%.5f)" % share)
        shots = os.environ.get("KESTROVA_BROWSER_SHOTS")
        if shots:
            os.makedirs(shots, exist_ok=True)
            browser.screenshot(path=os.path.join(shots, "named.png"))

        # The browser is a client of the broadcast, and stays the only one
        # while its page asks for the status every second.
        limit = time.monotonic() + 5
        text = ""
        while time.monotonic() < limit and "clients: 1: 127.0.0.1" not in text:
            time.sleep(0.2)
            text = open(said_path).read()
        if "clients: 1: 127.0.0.1" not in text:
            fail("the browser is not among the clients: " + text)
        time.sleep(2.5)
        text = open(said_path).read()
        if "clients: 2" in text:
            fail("the page's status requests count as clients: " + text)
        print("ok: the page's picture changed in %.2f%% of its pixels" % (share * 100))
    finally:
        if browser is not None:
            browser.close()
        if broadcast is not None and broadcast.poll() is None:
            broadcast.send_signal(signal.SIGINT)
            try:
                broadcast.wait(timeout=15)
            except subprocess.TimeoutExpired:
                broadcast.kill()
                broadcast.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        sys.exit(1)
