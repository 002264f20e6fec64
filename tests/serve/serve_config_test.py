"""kestrova serve's configuration as an operator meets it:

- a table of bad files, each refused at start with the file, the line and
  the reason, one line on the error stream and status 1, before any camera
  starts, and files naming a device or a folder that is not there, refused
  with the reason;
- SIGHUP with a bad file keeps the running configuration (the camera goes
  on broadcasting and the event log says why the reload was refused), and
  SIGHUP with a good one takes it;
- the service file passes systemd-analyze verify.

Usage: serve_config_test.py KESTROVA SERVICE_FILE"""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import Server, fail, free_port  # noqa: E402

GOOD_SERVER = '[server]\ndata_dir = "@DATA@"\nstatus_port = 0\n'
GOOD_CAMERA = '[[camera]]\nname = "door"\nport = 1500\n'

# (what is wrong, the file, the line told, a piece of the reason)
BAD = [
    ("unknown camera key", GOOD_SERVER + GOOD_CAMERA + "colour = 3\n", 7, "unknown key 'colour'"),
    ("unknown table", GOOD_SERVER + "[servr]\nx = 1\n" + GOOD_CAMERA, 4, "unknown key 'servr'"),
    ("unknown server key", '[server]\ndata_dir = "/tmp"\nstatus_prot = 1\n' + GOOD_CAMERA, 3,
     "unknown key 'status_prot'"),
    ("out of range", GOOD_SERVER + GOOD_CAMERA + "pre_seconds = 99\n", 7,
     "pre_seconds wants a whole number from 0 to 30"),
    ("wrong type", GOOD_SERVER + GOOD_CAMERA + 'post_seconds = "5"\n', 7,
     "post_seconds wants a whole number"),
    ("a float for a count", GOOD_SERVER + GOOD_CAMERA + "motion_end_ticks = 1.5\n", 7,
     "motion_end_ticks wants a whole number"),
    ("broken string", GOOD_SERVER + '[[camera]]\nname = "door\n', 5, ""),
    ("name of a folder", GOOD_SERVER + '[[camera]]\nname = "../etc"\n', 5,
     "name wants only letters"),
    ("no name", GOOD_SERVER + "[[camera]]\nport = 1500\n", 4, "has no name"),
    ("same name", GOOD_SERVER + GOOD_CAMERA + '[[camera]]\nname = "door"\nport = 1501\n', 7,
     "the name is taken by the camera at line 4"),
    ("same port", GOOD_SERVER + GOOD_CAMERA + '[[camera]]\nname = "yard"\nport = 1500\n', 7,
     "port 1500 is taken by camera 'door'"),
    ("two motion levels", GOOD_SERVER + GOOD_CAMERA + "motion_level = 30\n"
     '[[camera]]\nname = "yard"\nport = 1501\n', 8, "one level for every camera"),
    ("hook through a shell", GOOD_SERVER + GOOD_CAMERA + 'on_event_start = "notify motion"\n', 7,
     "on_event_start wants a list of strings"),
    ("hook with a number", GOOD_SERVER + GOOD_CAMERA + 'on_clip_done = ["echo", 5]\n', 7,
     "on_clip_done wants a list of strings"),
    ("relay of another scheme", GOOD_SERVER + GOOD_CAMERA + 'relay = "http://x/live"\n', 7,
     "relay wants an address rtmp://"),
    ("no address", GOOD_SERVER + GOOD_CAMERA + 'listen = "300.1.2.3"\n', 7,
     "listen wants an IPv4 address"),
    ("bad size", GOOD_SERVER + GOOD_CAMERA + 'size = "640*480"\n', 7, "size wants WIDTHxHEIGHT"),
    ("device index", GOOD_SERVER + GOOD_CAMERA + "device = 12\n", 7,
     "device wants a driver index from 0 to 9"),
    ("camera as a table", GOOD_SERVER + '[camera]\nname = "door"\n', 4,
     "camera wants tables [[camera]]"),
    ("no data folder", "[server]\nstatus_port = 0\n" + GOOD_CAMERA, 1, "[server] has no data_dir"),
    ("the status page's port", GOOD_SERVER.replace("status_port = 0", "status_port = 1500") +
     GOOD_CAMERA, 4, "port 1500 is the status page's"),
]

# Refused without a line: the whole file is missing something.
WHOLE = [
    ("no server table", GOOD_CAMERA, "there is no [server] table"),
    ("no camera", GOOD_SERVER, "there is no [[camera]]"),
]


# Files that read well but name what is not there: refused at start, with
# the reason, before the server runs.
START = [
    ("a device of no such name", GOOD_SERVER + GOOD_CAMERA + 'device = "Porch"\n',
     "camera 'door': no device is named 'Porch' (there are: Kestrova Test Pattern)"),
    ("a data folder that cannot be made",
     GOOD_SERVER.replace("@DATA@", "/proc/kestrova-data") + GOOD_CAMERA,
     "cannot make the data folder /proc/kestrova-data"),
]


def refused(kestrova, folder, text):
    path = os.path.join(folder, "bad.toml")
    with open(path, "w") as f:
        f.write(text.replace("@DATA@", os.path.join(folder, "data")))
    result = subprocess.run([kestrova, "serve", "--config", path, "--fake-devices", "pattern"],
                            capture_output=True, text=True, timeout=30)
    return path, result


def check_bad_files(kestrova):
    folder = tempfile.mkdtemp(prefix="kestrova-config-")
    try:
        problems = []
        for what, text, line, reason in BAD:
            path, result = refused(kestrova, folder, text)
            lines = result.stderr.splitlines()
            expected = "kestrova: %s:%d: " % (path, line)
            if (result.returncode != 1 or len(lines) != 1 or not lines[0].startswith(expected)
                    or reason not in lines[0]):
                problems.append("%s: status %d, told %r; wanted %r with %r"
                                % (what, result.returncode, result.stderr, expected, reason))
        for what, text, reason in WHOLE:
            path, result = refused(kestrova, folder, text)
            if result.returncode != 1 or result.stderr != "kestrova: %s: %s\n" % (path, reason) \
                    and reason not in result.stderr:
                problems.append("%s: status %d, told %r" % (what, result.returncode,
                                                            result.stderr))
        path = os.path.join(folder, "missing.toml")
        result = subprocess.run([kestrova, "serve", "--config", path], capture_output=True,
                                text=True, timeout=30)
        if result.returncode != 1 or not result.stderr.startswith("kestrova: %s: " % path):
            problems.append("a missing file: status %d, told %r" % (result.returncode,
                                                                    result.stderr))
        # Nothing started: no camera made its folder.
        if os.path.exists(os.path.join(folder, "data", "door")):
            problems.append("a refused file still started a camera")
        # A broadcast port another program listens on.
        held = socket.socket()
        held.bind(("0.0.0.0", 0))
        held.listen(1)
        taken = held.getsockname()[1]
        start = START + [("a port in use", GOOD_SERVER + GOOD_CAMERA.replace(
            "port = 1500", "port = %d" % taken),
            "camera 'door': the broadcast on port %d did not start" % taken)]
        for what, text, reason in start:
            path, result = refused(kestrova, folder, text)
            told = [line for line in result.stderr.splitlines()
                    if line.startswith("kestrova: ") and reason in line]
            if result.returncode != 1 or not told:
                problems.append("%s: status %d, told %r" % (what, result.returncode,
                                                            result.stderr))
        held.close()
        if problems:
            fail("\n".join(problems))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def check_reload(kestrova):
    port = free_port()
    good = ('[server]\ndata_dir = "@DATA@"\nstatus_port = @STATUS@\n\n'
            '[[camera]]\nname = "door"\nport = %d\npost_seconds = 4\n' % port)
    server = Server(kestrova, good, "fake:name=Door,sound,scene=still", "reload")
    try:
        server.start()
        server.wait_for(lambda: server.api()["cameras"][0]["clip_reader"], 20,
                        "the clip reader on the broadcast")

        def reloads():
            return [e for e in server.events() if e["type"] == "reload"]

        # A bad file: refused with its line, and the camera is left alone.
        server.write_config(good + "post_secnds = 6\n")
        server.signal(signal.SIGHUP)
        refusal = server.wait_for(reloads, 10, "the reload's answer")[0]
        if refusal["ok"] or not re.search(r"serve\.toml:9: camera 'door': unknown key "
                                          r"'post_secnds'", refusal.get("error", "")):
            fail("the bad reload was answered %s" % refusal)
        if "reload was refused" not in server.stderr_text():
            fail("the log does not say the reload was refused:\n" + server.stderr_text())
        if any(e["type"] == "stopped" for e in server.events()):
            fail("the bad reload stopped the camera")
        camera = server.api()["cameras"][0]
        if not camera["broadcasting"] or camera["port"] != port:
            fail("after the bad reload the camera reads %s" % camera)
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                "-of", "csv=p=0", "http://127.0.0.1:%d/" % port],
                               capture_output=True, text=True, timeout=30)
        if "wmv2" not in probe.stdout:
            fail("the broadcast is not served after the bad reload: %r %r"
                 % (probe.stdout, probe.stderr))

        # A good file: taken, and the changed camera starts again on it.
        second = free_port()
        server.write_config(good.replace("port = %d" % port, "port = %d" % second))
        server.signal(signal.SIGHUP)
        taken = server.wait_for(lambda: len(reloads()) >= 2 and reloads()[1], 15,
                                "the second reload's answer")
        if not taken["ok"] or taken["stopped"] != 1 or taken["started"] != 1:
            fail("the good reload was answered %s" % taken)
        server.wait_for(lambda: server.api()["cameras"][0]["port"] == second, 10,
                        "the camera on its new port")
        if server.stop() != 0:
            fail("the server did not end cleanly:\n" + server.stderr_text())
    finally:
        server.close()


def check_service_file(kestrova, service):
    """systemd-analyze verify, with the unit's program where this build put it."""
    if shutil.which("systemd-analyze") is None:
        fail("systemd-analyze is not installed")
    folder = tempfile.mkdtemp(prefix="kestrova-unit-")
    try:
        with open(service) as f:
            text = f.read()
        if "ExecStart=/usr/bin/kestrova serve --config " not in text:
            fail("the unit does not run kestrova serve: " + text)
        unit = os.path.join(folder, "kestrova.service")
        with open(unit, "w") as f:
            f.write(text.replace("/usr/bin/kestrova", os.path.abspath(kestrova)))
        result = subprocess.run(["systemd-analyze", "verify", unit], capture_output=True,
                                text=True, timeout=60)
        told = (result.stdout + result.stderr).strip()
        if result.returncode != 0 or told:
            fail("systemd-analyze verify says (%d): %s" % (result.returncode, told))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    kestrova, service = sys.argv[1], sys.argv[2]
    check_bad_files(kestrova)
    check_service_file(kestrova, service)
    check_reload(kestrova)
    print("ok")


if __name__ == "__main__":
    main()
