"""Headless Chromium driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: JSON messages ended by NUL, commands on the
browser's fd 3, answers and events on its fd 4), and what the browser tests
read from its screenshots and the page.
"""

import base64
import json
import os
import select
import shutil
import socket
import struct
import subprocess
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


def wait_for(what, check, seconds=20, every=0.2):
    """check() until it answers something true (answered), or fails saying
    `what` with the last answer."""
    limit = time.monotonic() + seconds
    answer = None
    while time.monotonic() < limit:
        answer = check()
        if answer:
            return answer
        time.sleep(every)
    fail("%s (last seen: %r)" % (what, answer))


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


# What the page shows, read in the page: the picture's natural size and its
# box, the room below the heading, the heading's texts, the notice and
# whether it is shown.
PAGE_STATE = """(() => {
  const picture = document.querySelector('img');
  const area = picture ? picture.parentElement : null;
  const box = picture ? picture.getBoundingClientRect() : null;
  const text = id => { const e = document.getElementById(id); return e ? e.textContent : null; };
  const notice = document.getElementById('notice');
  return {
    natural: picture ? [picture.naturalWidth, picture.naturalHeight] : null,
    box: box ? {x: box.x, y: box.y, width: box.width, height: box.height} : null,
    room: area ? [area.clientWidth, area.clientHeight] : null,
    title: document.title,
    name: text('name'),
    size: text('size'),
    state: text('state'),
    notice: notice && getComputedStyle(notice).display !== 'none' ? notice.textContent : '',
    text: document.body ? document.body.innerText : ''
  };
})()"""


def check_fits(state, natural):
    """The picture's box is as large as the room allows at the picture's
    aspect: as wide or as tall as the room, and inside it."""
    box, room = state["box"], state["room"]
    if not box or not room:
        fail("the page has no picture or no room for it: %r" % (state,))
    width, height = natural
    if box["width"] > room[0] + 0.5 or box["height"] > room[1] + 0.5:
        fail("the picture %r overflows its room %r" % (box, room))
    if abs(box["width"] - room[0]) > 1 and abs(box["height"] - room[1]) > 1:
        fail("the picture %r neither fills the room's width nor its height %r" % (box, room))
    aspect = box["width"] / box["height"]
    if abs(aspect - width / height) > 0.01 * width / height:
        fail("the picture's box %r is not at its aspect %d:%d" % (box, width, height))


class Browser:
    """Headless Chromium on a DevTools pipe, with a profile folder of its
    own and nothing fetched but what a page asks for."""

    def __init__(self, profile, size=(800, 600)):
        ours_read, theirs_write = os.pipe()  # the browser writes fd 4
        theirs_read, ours_write = os.pipe()  # the browser reads fd 3
        chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if chromium is None:
            fail("chromium is not installed (scripts/setup.sh installs it)")
        arguments = [
            chromium, "--headless", "--remote-debugging-pipe", "--disable-gpu",
            "--disable-quic", "--no-first-run", "--no-default-browser-check",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-extensions", "--user-data-dir=" + profile,
            "--window-size=%d,%d" % size, "about:blank",
        ]
        if os.geteuid() == 0:
            # Chromium's sandbox refuses to run as root.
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

    def open(self, url, viewport=None):
        """A new tab on `url`, its viewport `viewport` (width, height) when
        one is given."""
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.send("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.send("Page.enable")
        if viewport is not None:
            self.viewport(*viewport)
        self.send("Page.navigate", {"url": url})

    def viewport(self, width, height):
        """The page's viewport becomes width x height CSS pixels, as a
        window of that size would make it."""
        self.send("Emulation.setDeviceMetricsOverride",
                  {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    def evaluate(self, expression):
        result = self.send("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        return result.get("result", {}).get("value")

    def state(self):
        return self.evaluate(PAGE_STATE)

    def screenshot(self, box=None, path=None):
        """The pixels of the page, or of `box` in it; the PNG also saved to
        `path` when one is given."""
        params = {"format": "png"}
        if box is not None:
            params["clip"] = {"x": box["x"], "y": box["y"], "width": box["width"],
                              "height": box["height"], "scale": 1}
        data = base64.b64decode(self.send("Page.captureScreenshot", params)["data"])
        if path is not None:
            with open(path, "wb") as out:
                out.write(data)
        return decode_png(data)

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
