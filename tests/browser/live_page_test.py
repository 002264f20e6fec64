#!/usr/bin/env python3
"""A browser watches the broadcast's page.

Starts `kestrova broadcast` on a free loopback port with a simulated camera
(its picture stamped with the running time), opens the page at / in
headless Chromium, driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: JSON messages ended by NUL, commands on the
browser's fd 3, answers and events on its fd 4), and checks that

  - the page's <img> shows the live picture at the capture's size,
  - two screenshots of the picture taken 1.5 s apart differ, and each is a
    picture, not an empty box,
  - the browser is one of the broadcast's clients, by its address.

Usage: live_page_test.py KESTROVA_HOST
"""

import base64
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib


class Failure(Exception):
    pass


def fail(message):
    raise Failure(message)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def decode_png(data):
    """The pixels of an 8-bit RGB or RGBA PNG: (width, height, channels, rows)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("the screenshot is not a PNG")
    at = 8
    idat = b""
    width = height = channels = 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6):
                fail("unexpected PNG format %d/%d" % (depth, colour))
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    raw = zlib.decompress(idat)
    stride = width * channels
    rows = []
    previous = bytearray(stride)
    at = 0
    for _ in range(height):
        kind = raw[at]
        line = bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                guess = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                line[i] = (line[i] + guess) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


class Browser:
    """Headless Chromium on a DevTools pipe."""

    def __init__(self, profile):
        ours_read, theirs_write = os.pipe()  # the browser writes fd 4
        theirs_read, ours_write = os.pipe()  # the browser reads fd 3
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if chromium is None:
            fail("chromium is not installed (scripts/setup.sh installs it)")
        arguments = [
            chromium, "--headless=new", "--remote-debugging-pipe", "--disable-gpu",
            "--no-first-run", "--no-default-browser-check", "--disable-extensions",
            "--user-data-dir=" + profile, "--window-size=800,600", "about:blank",
        ]
        if os.geteuid() == 0:
            arguments.insert(1, "--no-sandbox")

        def descriptors():
            # Through copies above 4: a pipe's own number may be 3 or 4.
            read_copy, write_copy = os.dup(theirs_read), os.dup(theirs_write)
            os.dup2(read_copy, 3)
            os.dup2(write_copy, 4)

        self.process = subprocess.Popen(
            arguments, pass_fds=(), preexec_fn=descriptors, close_fds=False,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(theirs_read)
        os.close(theirs_write)
        self.reader = ours_read
        self.writer = ours_write
        self.pending = b""
        self.number = 0
        self.session = None

    def send(self, method, params=None, session=True, timeout=20):
        self.number += 1
        message = {"id": self.number, "method": method, "params": params or {}}
        if session and self.session is not None:
            message["sessionId"] = self.session
        os.write(self.writer, json.dumps(message).encode() + b"\0")
        limit = time.monotonic() + timeout
        while True:
            answer = self.receive(limit)
            if answer.get("id") == self.number:
                if "error" in answer:
                    fail("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})

    def receive(self, limit):
        import select
        while b"\0" not in self.pending:
            left = limit - time.monotonic()
            if left <= 0:
                fail("the browser did not answer")
            ready, _, _ = select.select([self.reader], [], [], left)
            if ready:
                chunk = os.read(self.reader, 1 << 16)
                if not chunk:
                    fail("the browser ended")
                self.pending += chunk
        message, _, self.pending = self.pending.partition(b"\0")
        return json.loads(message)

    def open(self, url):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.send("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.send("Page.enable")
        self.send("Page.navigate", {"url": url})

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return result.get("result", {}).get("value")

    def screenshot(self, box):
        shot = self.send("Page.captureScreenshot", {
            "format": "png",
            "clip": {"x": box["x"], "y": box["y"], "width": box["width"],
                     "height": box["height"], "scale": 1},
        })
        return decode_png(base64.b64decode(shot["data"]))

    def close(self):
        try:
            self.send("Browser.close", session=False, timeout=5)
        except Failure:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def spread(picture):
    """The range of the green channel over the picture: 0 for an empty box."""
    _, _, channels, rows = picture
    values = [row[i + 1] for row in rows[::8] for i in range(0, len(row), channels * 8)]
    return max(values) - min(values)


def differing(first, second):
    """The share of pixels whose channels differ by more than 24."""
    _, _, channels, rows1 = first
    _, _, _, rows2 = second
    changed = total = 0
    for a, b in zip(rows1, rows2):
        for i in range(0, len(a), channels):
            total += 1
            if max(abs(a[i + k] - b[i + k]) for k in range(3)) > 24:
                changed += 1
    return changed / max(total, 1)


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
                     "127.0.0.1", "--size", "320x240", "--fake-devices", "fake:sound"],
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
        browser.open("http://127.0.0.1:%d/" % port)

        # The picture arrives: the <img> has the capture's size.
        limit = time.monotonic() + 20
        size = None
        while time.monotonic() < limit:
            size = browser.evaluate(
                "(() => { const i = document.querySelector('img');"
                " return i ? [i.naturalWidth, i.naturalHeight] : null; })()")
            if size and size[0] > 0:
                break
            time.sleep(0.2)
        if size != [320, 240]:
            fail("the page shows no picture of 320 x 240: %r" % (size,))
        box = browser.evaluate(
            "(() => { const r = document.querySelector('img').getBoundingClientRect();"
            " return {x: r.x, y: r.y, width: r.width, height: r.height}; })()")
        if not box or box["width"] < 100 or box["height"] < 100:
            fail("the picture takes no room on the page: %r" % (box,))

        first = browser.screenshot(box)
        time.sleep(1.5)
        second = browser.screenshot(box)
        for name, shot in (("first", first), ("second", second)):
            if spread(shot) < 40:
                fail("the %s screenshot shows no picture" % name)
        share = differing(first, second)
        if share < 0.001:
            fail("the picture did not change between the screenshots (%.5f)" % share)

        # The browser is a client of the broadcast.
        limit = time.monotonic() + 5
        text = ""
        while time.monotonic() < limit and "clients: 1: 127.0.0.1" not in text:
            time.sleep(0.2)
            text = open(said_path).read()
        if "clients: 1: 127.0.0.1" not in text:
            fail("the browser is not among the clients: " + text)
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
