#!/usr/bin/env python3
"""VLC plays the broadcast, whenever it joins.

Starts `kestrova broadcast` on a free loopback port with the test pattern
and its sound, then plays it with VLC (`cvlc`, as an unprivileged user:
VLC refuses root) five times one after another over http:// and five times
over mmsh://, each client starting 3 s after the one before on its scheme
and overlapping it, so that every client but the first joins a broadcast
that has been running for a while. Each VLC runs for --run-time 10 with
dummy outputs and a small Lua interface of the test's own that prints the
input's time and its decoded pictures twice a second. VLC ends a finished
stream the way it ends its run time (both log "EOF reached"), so what proves
the play is what it played: each client's stream time must advance by at
least 8 s from the first report to the last, with at least 40 pictures
decoded.

Exits 77 (skipped) with the reason when cvlc is not installed.

Usage: vlc_clients_test.py KESTROVA_HOST
"""

import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CLIENTS_PER_SCHEME = 5
SPACING = 3.0  # seconds between two clients of one scheme
RUN_TIME = 10  # VLC's --run-time, seconds
PLAYED = 8.0  # seconds of stream time each client must play
PICTURES = 40  # pictures each client must decode (the broadcast has 10 a second)

PROBE = """-- Reports the input's time and picture counts twice a second.
while true do
  local input = vlc.object.input()
  if input then
    local item = vlc.input.item()
    local stats = item and item:stats()
    if stats then
      vlc.msg.info(string.format("kestrova-probe time=%d decoded=%d",
        vlc.var.get(input, "time"), stats.decoded_video))
    end
  end
  vlc.misc.mwait(vlc.misc.mdate() + 500000)
end
"""
PROBE_LINE = re.compile(r"kestrova-probe time=(-?\d+) decoded=(\d+)")
# The lines of VLC's log shown for a client that played too little.
TOLD = re.compile(r" error: |EOF reached|kestrova-probe|Buffering")


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def unprivileged():
    """Popen arguments that run VLC as someone other than root, and the uid
    and gid its home folders must belong to."""
    if os.geteuid() != 0:
        return {}, None
    nobody = pwd.getpwnam("nobody")
    return {"user": nobody.pw_uid, "group": nobody.pw_gid, "extra_groups": []}, nobody


class Player:
    """One cvlc run against `url`, with a home of its own holding the probe."""

    def __init__(self, name, url, scratch, identity):
        self.name = name
        self.url = url
        home = os.path.join(scratch, name)
        intf = os.path.join(home, ".local", "share", "vlc", "lua", "intf")
        os.makedirs(intf)
        with open(os.path.join(intf, "kestrova_probe.lua"), "w") as probe:
            probe.write(PROBE)
        popen, owner = identity
        if owner is not None:
            for folder, folders, files in os.walk(home):
                for entry in [folder] + [os.path.join(folder, f) for f in files]:
                    os.chown(entry, owner.pw_uid, owner.pw_gid)
        self.log_path = os.path.join(scratch, name + ".log")
        self.log = open(self.log_path, "wb")
        environment = {"HOME": home, "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
                       "LANG": "C"}
        self.process = subprocess.Popen(
            ["cvlc", "-vv", "--play-and-exit", "--run-time=%d" % RUN_TIME,
             "--vout=dummy", "--aout=dummy", "--no-media-library",
             "--extraintf=luaintf", "--lua-intf=kestrova_probe", url],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            env=environment, cwd=home, **popen)

    def wait(self, limit):
        try:
            self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise Failure("%s: VLC still ran after %d s" % (self.name, limit))
        finally:
            self.log.close()

    def played(self):
        """The stream time it played (seconds) and the pictures it decoded."""
        with open(self.log_path, "rb") as log:
            text = log.read().decode("utf-8", "replace")
        reports = [(int(t), int(d)) for t, d in PROBE_LINE.findall(text)]
        times = [t for t, _ in reports if t > 0]
        if not times:
            return 0.0, 0, text
        return (max(times) - min(times)) / 1e6, max(d for _, d in reports), text


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    host = sys.argv[1]
    if shutil.which("cvlc") is None:
        print("skipped: cvlc is not installed (scripts/setup.sh installs vlc-bin and "
              "vlc-plugin-base)")
        return 77
    identity = unprivileged()
    scratch = tempfile.mkdtemp(prefix="kestrova-vlc-")
    os.chmod(scratch, 0o755)
    port = free_port()
    said = []
    errors_path = os.path.join(scratch, "broadcast.err")
    errors = open(errors_path, "wb")
    broadcast = subprocess.Popen(
        [host, "broadcast", "--port", str(port), "--listen", "127.0.0.1", "--seconds", "120",
         "--fake-devices", "pattern"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors,
        env=dict(os.environ, DISPLAY=""))
    errors.close()
    reader = threading.Thread(
        target=lambda: said.extend(line.decode("utf-8", "replace") for line in broadcast.stdout),
        daemon=True)
    reader.start()
    players = []
    try:
        limit = time.monotonic() + 30
        while not any(line.startswith("broadcasting on") for line in said):
            if broadcast.poll() is not None or time.monotonic() > limit:
                with open(errors_path, "rb") as text:
                    raise Failure("the broadcast did not start: %s %s" %
                                  ("".join(said), text.read().decode("utf-8", "replace")))
            time.sleep(0.1)
        # A second of broadcast before the first client, so that it too
        # joins a running stream.
        time.sleep(1.0)
        start = time.monotonic()
        schedule = sorted(
            [(k * SPACING, "http%d" % (k + 1), "http") for k in range(CLIENTS_PER_SCHEME)] +
            [(k * SPACING + SPACING / 2, "mmsh%d" % (k + 1), "mmsh")
             for k in range(CLIENTS_PER_SCHEME)])
        for at, name, scheme in schedule:
            time.sleep(max(0.0, start + at - time.monotonic()))
            url = "%s://127.0.0.1:%d/" % (scheme, port)
            players.append(Player(name, url, scratch, identity))
        failures = []
        for player in players:
            player.wait(RUN_TIME + 30)
            seconds, pictures, text = player.played()
            joined = "%s played %.1f s of stream time, decoded %d pictures" % (
                player.name, seconds, pictures)
            print(joined)
            if seconds < PLAYED or pictures < PICTURES:
                tail = "\n".join(line for line in text.splitlines() if TOLD.search(line))
                failures.append("%s (less than %.0f s or %d pictures)\n%s" % (
                    joined, PLAYED, PICTURES, tail[-3000:]))
        if failures:
            raise Failure("\n".join(failures))
        print("ok: %d VLC clients each played at least %.0f s" % (len(players), PLAYED))
        return 0
    finally:
        for player in players:
            if player.process.poll() is None:
                player.process.kill()
                player.process.wait()
        if broadcast.poll() is None:
            broadcast.send_signal(signal.SIGINT)
            try:
                broadcast.wait(timeout=15)
            except subprocess.TimeoutExpired:
                broadcast.kill()
                broadcast.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        sys.exit(1)
