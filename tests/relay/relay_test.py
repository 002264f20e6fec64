#!/usr/bin/env python3
"""The relay pushes a broadcast to a real media server, and comes back to it.

Runs Debian's nginx with its RTMP module on loopback (a prefix of its own in
a temporary folder, a generated configuration: an RTMP application "live"
that also writes HLS, and an HTTP server for the HLS folder), then:

  1. `kestrova relay` from a broadcast that does not run yet: it says it is
     down with the reason, and waits 1 s, then 2 s, before trying again (a
     run of --seconds N that never goes up fails, with the reason);
  2. `kestrova broadcast` with the test pattern and its sound: the relay
     goes up by itself;
  3. ffprobe finds an H.264 and an AAC stream at the rtmp:// address, with
     a key picture every 2 s, and ffmpeg decodes 5 s of both from it, and
     from the HLS playlist over http:// (checked by the decoded frames'
     times);
  4. nginx is killed and started again on the same ports: the relay says it
     is down, waiting 1 s (the wait starts short again after a connection
     that carried the stream), is up again within 10 s, and ffmpeg decodes
     from the rtmp:// address again;
  5. the broadcast ends: the relay says so, and is up again once the
     broadcast starts again on its port;
  6. interrupted, the relay leaves at once with status 130;
  7. a relay from sources that are no broadcast (a missing page, noise,
     the broadcast's header cut short) says it is down with a reason and
     keeps trying;
  8. a relay to a server that takes the connection and never answers
     (a socket that only listens) gives it up after 10 s of nothing, and
     can be interrupted while it waits in the handshake.

Exits 77 (skipped) with the reason when nginx or its RTMP module is missing.

Usage: relay_test.py KESTROVA_HOST
"""

import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

NGINX = "/usr/sbin/nginx"
RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"
DECODE_SECONDS = 5
# How long an interrupted relay may take to leave: far below the relay's
# own 10 s stall limit, so a relay that only left by that limit fails.
LEAVE_LIMIT = 5.0

CONFIG = """daemon off;
master_process off;
worker_processes 1;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log info;
load_module {module};
events {{ worker_connections 64; }}
rtmp {{
  server {{
    listen 127.0.0.1:{rtmp};
    application live {{
      live on;
      # A viewer starts at a key frame, with the sound beside it.
      wait_key on;
      wait_video on;
      hls on;
      hls_path {prefix}/hls;
      hls_fragment 1s;
      hls_playlist_length 6s;
    }}
  }}
}}
http {{
  access_log off;
  client_body_temp_path {prefix}/temp;
  proxy_temp_path {prefix}/temp;
  fastcgi_temp_path {prefix}/temp;
  uwsgi_temp_path {prefix}/temp;
  scgi_temp_path {prefix}/temp;
  types {{
    application/vnd.apple.mpegurl m3u8;
    video/mp2t ts;
  }}
  server {{
    listen 127.0.0.1:{http};
    location /hls/ {{
      root {prefix};
      add_header Cache-Control no-cache;
    }}
  }}
}}
"""


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Lines:
    """A process whose standard output is read line by line as it comes."""

    def __init__(self, name, command, scratch):
        self.name = name
        self.lines = []
        self.lock = threading.Lock()
        self.errors_path = os.path.join(scratch, name + ".err")
        with open(self.errors_path, "wb") as errors:
            self.process = subprocess.Popen(
                command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors,
                env=dict(os.environ, DISPLAY="", KESTROVA_LOG="info"))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self.lock:
                self.lines.append(line.decode("utf-8", "replace").rstrip("\n"))

    def said(self):
        with self.lock:
            return list(self.lines)

    def told(self):
        with open(self.errors_path, "rb") as errors:
            text = errors.read().decode("utf-8", "replace")
        return "stdout:\n  %s\nstderr:\n  %s" % ("\n  ".join(self.said()),
                                               text.strip().replace("\n", "\n  "))

    def wait_for(self, pattern, limit, start=0):
        """The index of the first line from `start` on that matches, within
        `limit` seconds."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            lines = self.said()
            for k in range(start, len(lines)):
                if re.search(pattern, lines[k]):
                    return k
            if self.process.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.05)
        raise Failure("%s never said /%s/ within %.0f s\n%s" % (self.name, pattern, limit,
                                                               self.told()))

    def interrupt(self, limit):
        """SIGINT, and the exit status, which must come within `limit` s."""
        self.process.send_signal(signal.SIGINT)
        try:
            return self.process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            raise Failure("%s still ran %.0f s after SIGINT\n%s" % (self.name, limit,
                                                                   self.told()))

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


class Nginx:
    def __init__(self, prefix, rtmp, http):
        self.prefix = prefix
        self.process = None
        for folder in ("hls", "temp", "logs"):
            os.makedirs(os.path.join(prefix, folder), exist_ok=True)
        self.config = os.path.join(prefix, "nginx.conf")
        with open(self.config, "w") as out:
            out.write(CONFIG.format(prefix=prefix, module=RTMP_MODULE, rtmp=rtmp, http=http))
        self.rtmp = rtmp

    def start(self):
        self.process = subprocess.Popen(
            [NGINX, "-p", self.prefix, "-c", self.config, "-e", self.prefix + "/error.log"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise Failure("nginx did not start:\n" + self.log())
            try:
                socket.create_connection(("127.0.0.1", self.rtmp), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise Failure("nginx does not listen on %d:\n%s" % (self.rtmp, self.log()))

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def log(self):
        try:
            with open(os.path.join(self.prefix, "error.log"), "rb") as log:
                return log.read().decode("utf-8", "replace")[-3000:]
        except OSError:
            return "(no log)"


class Source:
    """An HTTP server that answers every request with `response` and
    closes: a broadcast that is not one."""

    def __init__(self, response):
        self.response = response
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.url = "http://127.0.0.1:%d/" % self.socket.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            with connection:
                try:
                    connection.recv(4096)
                    connection.sendall(self.response)
                except OSError:
                    pass

    def close(self):
        self.socket.close()


def probe(url):
    """The codec names of the streams at `url`, and the times (seconds) of
    the key pictures in its first 7 s, by ffprobe."""
    run = subprocess.run(
        ["ffprobe", "-v", "error", "-rw_timeout", "10000000", "-read_intervals", "%+7",
         "-show_entries", "stream=index,codec_type,codec_name:packet=stream_index,pts_time,flags",
         "-of", "json", url],
        capture_output=True, timeout=40)
    if run.returncode != 0:
        raise Failure("ffprobe %s failed: %s" % (url, run.stderr.decode("utf-8", "replace")))
    found = json.loads(run.stdout)
    streams = found["streams"]
    video = [s["index"] for s in streams if s["codec_type"] == "video"]
    keys = [float(p["pts_time"]) for p in found.get("packets", [])
            if p["stream_index"] in video and "K" in p.get("flags", "")]
    return sorted((s["codec_type"], s["codec_name"]) for s in streams), keys


def decode(url):
    """Decodes DECODE_SECONDS of `url` with ffmpeg; the span of stream time
    covered by the decoded pictures and by the decoded sound, and how far
    apart their starts are, in seconds."""
    run = subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-rw_timeout", "10000000", "-i", url,
         "-t", str(DECODE_SECONDS), "-map", "0:v:0", "-map", "0:a:0", "-f", "framecrc", "-"],
        capture_output=True, timeout=60)
    if run.returncode != 0:
        raise Failure("ffmpeg %s failed: %s" % (url, run.stderr.decode("utf-8", "replace")))
    bases = {}
    times = {}
    for line in run.stdout.decode().splitlines():
        base = re.match(r"#tb (\d+): (\d+)/(\d+)", line)
        if base:
            bases[int(base.group(1))] = int(base.group(2)) / int(base.group(3))
            continue
        if line.startswith("#") or not line.strip():
            continue
        fields = [f.strip() for f in line.split(",")]
        times.setdefault(int(fields[0]), []).append(int(fields[2]) * bases[int(fields[0])])
    video, audio = times.get(0, []), times.get(1, [])
    if not video or not audio:
        raise Failure("%s: ffmpeg decoded %d pictures and %d sound frames" %
                      (url, len(video), len(audio)))
    return max(video) - min(video), max(audio) - min(audio), abs(min(video) - min(audio))


def check_key_frames(url, times):
    """A viewer that joins gets a picture within about 2 s: the key
    pictures come every 2 s of stream time, give or take a picture."""
    gaps = [round(b - a, 2) for a, b in zip(times, times[1:])]
    print("key pictures at %s: every %s s" % (url, gaps))
    if len(gaps) < 2 or any(not 1.7 <= gap <= 2.3 for gap in gaps):
        raise Failure("%s: key pictures at %s s, not every 2 s" % (url, times))


def check_decodes(url):
    video, audio, apart = decode(url)
    print("ffmpeg decoded %.1f s of pictures and %.1f s of sound from %s, their starts %.2f s "
          "apart" % (video, audio, url, apart))
    # The pictures and the sound were made together, so they start together
    # (the sound frame beside the first picture may start up to a frame,
    # and the picture up to a tenth of a second, before the other).
    if apart > 0.25:
        raise Failure("%s: the pictures and the sound start %.2f s apart" % (url, apart))
    # The last frame starts a frame's length before the end: a picture is
    # at most a tenth of a second, a sound frame a fortieth.
    if video < DECODE_SECONDS - 1 or audio < DECODE_SECONDS - 1:
        raise Failure("%s: %.1f s of pictures and %.1f s of sound, not %d s of each" %
                      (url, video, audio, DECODE_SECONDS))


def wait_for_file(path, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if os.path.exists(path):
            return
        time.sleep(0.1)
    raise Failure("%s did not appear within %.0f s" % (path, limit))


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    host = sys.argv[1]
    for needed in (NGINX, RTMP_MODULE):
        if not os.path.exists(needed):
            print("skipped: %s is missing (scripts/setup.sh installs nginx-light and "
                  "libnginx-mod-rtmp)" % needed)
            return 77
    scratch = tempfile.mkdtemp(prefix="kestrova-relay-")
    rtmp_port, http_port, broadcast_port = free_port(), free_port(), free_port()
    nginx = Nginx(os.path.join(scratch, "nginx"), rtmp_port, http_port)
    source = "http://127.0.0.1:%d/" % broadcast_port
    target = "rtmp://127.0.0.1:%d/live/camera" % rtmp_port
    playlist = "http://127.0.0.1:%d/hls/camera.m3u8" % http_port
    processes = []
    servers = []
    silent = None
    try:
        nginx.start()

        # A timed run that never goes up fails, saying why.
        nowhere = "http://127.0.0.1:%d/" % free_port()
        never = Lines("relay that never goes up",
                      [host, "relay", "--from", nowhere, "--to", target, "--seconds", "2"],
                      scratch)
        processes.append(never)

        # Nothing to read yet: down, 1 s, then down again, 2 s.
        relay = Lines("relay", [host, "relay", "--from", source, "--to", target], scratch)
        processes.append(relay)
        first = relay.wait_for(r"^relay down: .*%s.*trying again in 1 s$" % re.escape(source), 10)
        relay.wait_for(r"^relay down: .*trying again in 2 s$", 10, first + 1)

        broadcast_command = [
            host, "broadcast", "--port", str(broadcast_port), "--listen", "127.0.0.1",
            "--seconds", "300", "--size", "320x240", "--fake-devices", "pattern"]
        broadcast = Lines("broadcast", broadcast_command, scratch)
        processes.append(broadcast)
        broadcast.wait_for(r"^broadcasting on", 30)
        up = relay.wait_for(r"^relay up$", 15, first + 1)
        # The relay is one client of the broadcast, not one for each of its
        # streams or for its look at the stream's header.
        broadcast.wait_for(r"^clients: 1: 127\.0\.0\.1$", 10)
        time.sleep(1.2)  # a poll of the client list more, which would show a second
        more = [line for line in broadcast.said() if re.match(r"^clients: [2-9]", line)]
        if more:
            raise Failure("the relay was more than one client: %s" % more)

        # A server that takes the connection and never says a word (a
        # socket that only listens): the relay waits in the RTMP handshake
        # until it gives the server up after 10 s of nothing. It runs beside
        # the rest, and is looked at in the end.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        mute = "rtmp://127.0.0.1:%d/live/camera" % silent.getsockname()[1]
        stuck = Lines("relay to a silent server", [host, "relay", "--from", source, "--to", mute],
                      scratch)
        processes.append(stuck)

        status = never.process.wait(timeout=30)
        said = never.told()
        if status != 1 or not re.search(r"kestrova: the relay never went up \(cannot open %s: "
                                        r"Connection refused\)" % re.escape(nowhere), said):
            raise Failure("a timed relay that never went up answered %d\n%s" % (status, said))

        streams, keys = probe(target)
        print("ffprobe %s: %s" % (target, streams))
        if streams != [("audio", "aac"), ("video", "h264")]:
            raise Failure("%s carries %s, not one H.264 and one AAC stream" % (target, streams))
        check_key_frames(target, keys)
        check_decodes(target)
        wait_for_file(os.path.join(nginx.prefix, "hls", "camera.m3u8"), 15)
        check_decodes(playlist)

        # The server goes away and comes back on the same ports.
        nginx.kill()
        down = relay.wait_for(r"^relay down: .*trying again in 1 s$", 15, up + 1)
        nginx.start()
        restarted = time.monotonic()
        back = relay.wait_for(r"^relay up$", 10, down + 1)
        print("the relay was up again %.1f s after nginx" % (time.monotonic() - restarted))
        check_decodes(target)

        # The broadcast ends, and starts again on its port.
        if broadcast.interrupt(15) != 130:
            raise Failure("the broadcast did not end as interrupted\n" + broadcast.told())
        ended = relay.wait_for(r"^relay down: the broadcast %s ended; trying again in 1 s$" %
                               re.escape(source), 15, back + 1)
        broadcast = Lines("broadcast again", broadcast_command, scratch)
        processes.append(broadcast)
        broadcast.wait_for(r"^broadcasting on", 30)
        relay.wait_for(r"^relay up$", 15, ended + 1)

        status = relay.interrupt(LEAVE_LIMIT)
        if status != 130:
            raise Failure("the interrupted relay answered %d, not 130\n%s" % (status, relay.told()))

        # Sources that are no broadcast: each is refused with a reason, and
        # the relay keeps trying. The real broadcast's header, cut short,
        # is one of them.
        with urllib.request.urlopen(source, timeout=10) as stream:
            header = stream.read(16384)
        ok = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n"
        sources = [
            ("a missing page", b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", r"404"),
            ("noise", ok + random.Random(7).randbytes(256 * 1024), r""),
            ("a header cut short", ok + header, r""),
        ]
        bad = []
        for name, response, reason in sources:
            fake = Source(response)
            servers.append(fake)
            relay_of_it = Lines("relay from " + name,
                                [host, "relay", "--from", fake.url, "--to", target], scratch)
            processes.append(relay_of_it)
            bad.append((relay_of_it, fake.url, reason))

        for relay_of_it, url, reason in bad:
            relay_of_it.wait_for(r"^relay down: .*%s.*%s.*; trying again in 1 s$" %
                                 (re.escape(url), reason), 15)
            status = relay_of_it.interrupt(LEAVE_LIMIT)
            if status != 130:
                raise Failure("%s answered %d, not 130\n%s" % (relay_of_it.name, status,
                                                               relay_of_it.told()))
            print("%s: %s" % (relay_of_it.name, [line for line in relay_of_it.said()
                                                 if line.startswith("relay down")][0]))
        gave_up = stuck.wait_for(r"^relay down: cannot connect to %s: nothing for 10 s; "
                                 r"trying again in 1 s$" % re.escape(mute), 30)
        # Interrupted while it waits in the handshake again.
        stuck.wait_for(r"^relay connecting$", 10, gave_up + 1)
        time.sleep(1.5)
        status = stuck.interrupt(LEAVE_LIMIT)
        if status != 130:
            raise Failure("the relay to a silent server answered %d, not 130\n%s" %
                          (status, stuck.told()))
        # The platform's log told both ways, the failure with its reason.
        with open(relay.errors_path, "rb") as errors:
            logged = errors.read().decode("utf-8", "replace")
        for line in (r"kestrova: info: relay from %s to %s is up" % (re.escape(source),
                                                                   re.escape(target)),
                     r"kestrova: warning: relay from %s to %s is down \(cannot send to %s: " %
                     (re.escape(source), re.escape(target), re.escape(target))):
            if not re.search(line, logged):
                raise Failure("the relay's log has no line /%s/\n%s" % (line, relay.told()))

        # Under a sanitizer, a finding that let the process go on is in
        # its error stream.
        for process in processes:
            with open(process.errors_path, "rb") as errors:
                text = errors.read().decode("utf-8", "replace")
            if "runtime error:" in text or "Sanitizer" in text:
                raise Failure("%s: a sanitizer's finding\n%s" % (process.name, process.told()))
        print("ok: relayed to nginx over RTMP and HLS, and back after its restart")
        return 0
    except Failure as failure:
        print("FAILED: %s" % failure)
        print("nginx's log:\n" + nginx.log())
        return 1
    finally:
        for process in reversed(processes):
            if process.process.poll() is None:
                process.process.send_signal(signal.SIGINT)
                try:
                    process.process.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    process.end()
        if silent is not None:
            silent.close()
        for server in servers:
            server.close()
        nginx.kill()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
