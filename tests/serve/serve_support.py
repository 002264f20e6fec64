"""Runs `kestrova serve` as a user would: a configuration file in a scratch
folder, simulated cameras, the server's event log and status page read
back, SIGTERM and SIGHUP sent to it."""

import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request


def free_port():
    """A port nobody listens on, below the range the system picks the
    source ports of outgoing connections from (which a client of another
    test may hold by the time the server binds it)."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError):
        pass
    while True:
        port = random.randrange(max(1024, low - 12000), low)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
                return port
            except OSError:
                continue


def fail(message):
    raise AssertionError(message)


class Server:
    """One `kestrova serve` in a scratch folder of its own."""

    def __init__(self, kestrova, config, fake_devices, name="serve"):
        self.kestrova = kestrova
        self.folder = tempfile.mkdtemp(prefix="kestrova-" + name + "-")
        self.data = os.path.join(self.folder, "data")
        self.config_path = os.path.join(self.folder, "serve.toml")
        self.status_port = free_port()
        self.write_config(config)
        self.fake_devices = fake_devices
        self.process = None
        self.stderr_path = os.path.join(self.folder, "stderr.txt")

    def write_config(self, text):
        text = text.replace("@DATA@", self.data).replace("@STATUS@", str(self.status_port))
        text = text.replace("@FOLDER@", self.folder)
        with open(self.config_path, "w") as f:
            f.write(text)

    def start(self):
        env = dict(os.environ)
        env.setdefault("KESTROVA_LOG", "info")
        self.stderr = open(self.stderr_path, "w")
        self.process = subprocess.Popen(
            [self.kestrova, "serve", "--config", self.config_path,
             "--fake-devices", self.fake_devices],
            stdout=subprocess.DEVNULL, stderr=self.stderr, env=env)
        self.wait_for(lambda: any(e["type"] == "server" for e in self.events()),
                      20, "the server to start")

    def stderr_text(self):
        with open(self.stderr_path) as f:
            return f.read()

    def events(self):
        path = os.path.join(self.data, "events.jsonl")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            lines = f.read().splitlines()
        # The last line may be half written.
        out = []
        for line in lines:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def wait_for(self, predicate, seconds, what):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.process is not None and self.process.poll() is not None:
                fail("the server ended (%d) while waiting for %s:\n%s"
                     % (self.process.returncode, what, self.stderr_text()))
            value = predicate()
            if value:
                return value
            time.sleep(0.2)
        fail("no %s within %d s; events:\n%s\nstderr:\n%s"
             % (what, seconds, "\n".join(map(json.dumps, self.events())), self.stderr_text()))

    def get(self, path, method="GET"):
        request = urllib.request.Request(
            "http://127.0.0.1:%d%s" % (self.status_port, path), method=method)
        try:
            with urllib.request.urlopen(request, timeout=5) as response:
                return response.status, response.headers.get("Content-Type"), response.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers.get("Content-Type"), error.read()

    def api(self):
        status, kind, body = self.get("/api/events")
        if status != 200 or kind != "application/json":
            fail("/api/events answered %d %s" % (status, kind))
        return json.loads(body)

    def signal(self, number):
        self.process.send_signal(number)

    def stop(self, seconds=20):
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else None
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            fail("the server did not end within %d s of SIGTERM" % seconds)
        return self.process.returncode

    def close(self):
        try:
            if self.process is not None and self.process.poll() is None:
                self.process.kill()
                self.process.wait()
        finally:
            if os.environ.get("KESTROVA_KEEP_SCRATCH") is None:
                shutil.rmtree(self.folder, ignore_errors=True)
            else:
                print("kept", self.folder)


def decode_errors(path):
    """What ffmpeg says while decoding every packet of `path`: empty when
    the file is whole."""
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                            capture_output=True, text=True, timeout=60)
    return (result.stderr.strip() or
            ("" if result.returncode == 0 else "ffmpeg ended with %d" % result.returncode))


def duration(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration",
                          "-of", "csv=p=0", path], capture_output=True, text=True, timeout=30)
    return float(out.stdout.strip() or 0)


def codec(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                          "-of", "csv=p=0", path], capture_output=True, text=True, timeout=30)
    return out.stdout.split()


def packet_times(path, stream="v"):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                          "packet=pts_time", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=60)
    times = []
    for line in out.stdout.split():
        try:
            times.append(float(line.strip(",")))
        except ValueError:
            pass
    return times
