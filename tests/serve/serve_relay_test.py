"""A camera of kestrova serve with a relay to Debian's nginx with its RTMP
module: the status page, /api/events and the event log say when the relay
is up, and nginx serves the camera's stream as H.264. The relay is the
stream relay's own (tests/relay proves its reconnections); this proves the
server starts it for the camera and tells its state.

Exits 77 (skipped) when nginx or its RTMP module is missing.

Usage: serve_relay_test.py KESTROVA"""

import os
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
sys.path.insert(0, os.path.join(os.path.dirname(here), "relay"))
from serve_support import Server, fail, free_port  # noqa: E402
from relay_test import NGINX, RTMP_MODULE, Nginx  # noqa: E402


def main():
    kestrova = sys.argv[1]
    for needed in (NGINX, RTMP_MODULE):
        if not os.path.exists(needed):
            print("skipped: %s is missing" % needed)
            sys.exit(77)
    rtmp = free_port()
    prefix = tempfile.mkdtemp(prefix="kestrova-serve-nginx-")
    nginx = Nginx(prefix, rtmp, free_port())
    relay = "rtmp://127.0.0.1:%d/live/door" % rtmp
    config = """
[server]
data_dir = "@DATA@"
status_port = @STATUS@

[[camera]]
name = "door"
port = %d
clips = false
relay = "%s"
""" % (free_port(), relay)
    server = Server(kestrova, config, "fake:name=Door,sound,sizes=320x240", "relay")
    try:
        nginx.start()
        server.start()
        server.wait_for(lambda: server.api()["cameras"][0]["relay"]["state"] == "up", 30,
                        "the relay told as up on /api/events")
        if not any(e["type"] == "relay" and e["state"] == "up" for e in server.events()):
            fail("the event log does not say the relay is up")
        status, _, page = server.get("/")
        if status != 200 or (relay + ": up").encode() not in page:
            fail("the status page does not say the relay is up")
        probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                "-of", "csv=p=0", relay], capture_output=True, text=True,
                               timeout=30)
        if "h264" not in probe.stdout.split():
            fail("nginx serves %r (%s)" % (probe.stdout, probe.stderr))
        if server.stop() != 0:
            fail("the server did not end cleanly:\n" + server.stderr_text())
        print("ok")
    finally:
        server.close()
        nginx.kill()
        shutil.rmtree(prefix, ignore_errors=True)


if __name__ == "__main__":
    main()
