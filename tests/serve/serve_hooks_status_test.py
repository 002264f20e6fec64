"""kestrova serve's hooks and its status page:

- a hook runs as its own program, with no shell, and with the event's
  fields in its environment;
- a hook that hangs is killed at its deadline, with what it started, while
  the server goes on (the status page answers and the next event is
  handled while the hook still hangs);
- a clip's hook runs once the clip is complete under its own name;
- the retention removes a file older than its days at once, the scheduled
  stills are taken, and a camera whose disk is below its floor starts no
  clip but says why;
- /api/events is JSON with the cameras (broadcast, clients, clip reader,
  relay) and the last events; a still is served from its event's URL, and
  other paths are refused.

Usage: serve_hooks_status_test.py KESTROVA"""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import Server, fail, free_port  # noqa: E402

# The hook writes its arguments and environment as JSON; its arguments
# carry characters a shell would act on, so a shell between would show, and
# it lists its open descriptors, which should be its own alone.
DUMP = ("import json, os, sys; fds = os.listdir('/proc/self/fd'); "
        "json.dump({'argv': sys.argv[1:], 'env': dict(os.environ), 'fds': fds}, "
        "open(os.path.join(os.environ['OUT'], 'start-' + os.environ['KESTROVA_EVENT'] + "
        "'.json'), 'w'))")
CLIP_DUMP = ("import json, os; json.dump(dict(os.environ), open(os.path.join(os.environ['OUT'], "
             "'clip-' + os.environ['KESTROVA_EVENT'] + '.json'), 'w'))")
# The hanging hook starts a child of its own and waits; both must go.
HANG = ("import os, subprocess, sys, time; child = subprocess.Popen(['sleep', '60']); "
        "open(os.path.join(os.environ['OUT'], 'hang-' + os.environ['KESTROVA_EVENT']), 'w')"
        ".write('%d %d' % (os.getpid(), child.pid)); time.sleep(60)")


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split()[2] != "Z"
    except FileNotFoundError:
        return False


def main():
    kestrova = sys.argv[1]
    port = free_port()
    config = """
[server]
data_dir = "@DATA@"
status_port = @STATUS@
hook_timeout = 3

[[camera]]
name = "door"
port = %d
motion_start_ticks = 1
motion_end_ticks = 1
pre_seconds = 1
post_seconds = 1
relay = "rtmp://127.0.0.1:%d/live/door"
on_event_start = ["%s", "-c", "%s", "$HOME", "a b;c"]
on_event_end = ["%s", "-c", "%s"]
on_clip_done = ["%s", "-c", "%s"]
retention_days = 30
snapshot_every = 1
timelapse_every = 1

[[camera]]
name = "full"
device = 1
port = %d
motion_start_ticks = 1
min_free_mb = 1e9
""" % (port, free_port(), sys.executable, DUMP, sys.executable, HANG, sys.executable, CLIP_DUMP,
       free_port())
    os.environ["OUT"] = "placeholder"
    server = Server(kestrova, config, "fake:name=Door,sound,motion=still:2s/move:2s;"
                    "fake:name=Full,sound,motion=still:1s/move:2s", "hooks")
    os.environ["OUT"] = server.folder
    # A clip of 40 days ago, which the retention of 30 days removes.
    old = os.path.join(server.data, "door", "20000101-000000-0.wmv")
    os.makedirs(os.path.dirname(old))
    open(old, "wb").write(b"old")
    os.utime(old, (time.time() - 40 * 86400,) * 2)
    try:
        server.start()

        # The start hook of the first event, as its own program.
        # Events are numbered across the cameras: the door's first is the one.
        first = server.wait_for(lambda: next((e["event"] for e in server.events() if
                                              e.get("camera") == "door" and e["type"] == "start"),
                                             None), 20, "the door's first event")
        dump = os.path.join(server.folder, "start-%d.json" % first)
        server.wait_for(lambda: os.path.exists(dump) and os.path.getsize(dump) > 0, 20,
                        "the first event's start hook")
        with open(dump) as f:
            seen = json.load(f)
        if seen["argv"] != ["$HOME", "a b;c"]:
            fail("the hook's arguments went through something: %s" % seen["argv"])
        inherited = sorted(int(fd) for fd in seen["fds"] if int(fd) > 2)
        if len(inherited) > 1:  # the listing's own descriptor is one
            fail("the hook inherited the server's descriptors %s" % inherited)
        env = seen["env"]
        still = env.get("KESTROVA_STILL", "")
        wanted = {"KESTROVA_CAMERA": "door", "KESTROVA_EVENT": str(first), "KESTROVA_HOOK":
                  "on_event_start", "KESTROVA_STREAM": "http://127.0.0.1:%d/" % port}
        for name, value in wanted.items():
            if env.get(name) != value:
                fail("the hook's %s is %r, not %r" % (name, env.get(name), value))
        if not still.endswith("-%d.jpg" % first) or not os.path.exists(still):
            fail("the hook's KESTROVA_STILL %r names no still" % still)
        if not env.get("KESTROVA_CLIP", "").endswith("-%d.wmv" % first):
            fail("the hook's KESTROVA_CLIP is %r" % env.get("KESTROVA_CLIP"))
        if env.get("OUT") != server.folder:
            fail("the hook lost the server's own environment")

        # The hanging end hook: killed at 3 s with its child, while the
        # server goes on with the next event.
        hang = os.path.join(server.folder, "hang-%d" % first)
        server.wait_for(lambda: os.path.exists(hang) and os.path.getsize(hang) > 0, 20,
                        "the hanging hook")
        hook_pid, child_pid = map(int, open(hang).read().split())
        during = server.api()
        if not during["cameras"][0]["broadcasting"]:
            fail("the camera reads as down while a hook hangs: %s" % during["cameras"])

        def killed():
            return [e for e in server.events() if e["type"] == "hook" and
                    e["hook"] == "on_event_end" and e["event"] == first]
        outcome = server.wait_for(killed, 10, "the hanging hook's end")[0]
        if not outcome["killed"] or outcome["pid"] != hook_pid:
            fail("the hanging hook ended as %s" % outcome)
        time.sleep(0.5)
        for pid in (hook_pid, child_pid):
            if alive(pid):
                fail("process %d of the hanging hook still runs" % pid)
        starts = [e for e in server.events() if e["type"] == "start"]
        kill_time = outcome["time"]
        if not any(e["event"] > first and e.get("camera") == "door" and e["time"] < kill_time
                   for e in starts):
            fail("no event was handled while the hook hung: %s" % starts)

        # The clip's hook, once the clip is whole.
        clip_dump = os.path.join(server.folder, "clip-%d.json" % first)
        server.wait_for(lambda: os.path.exists(clip_dump) and os.path.getsize(clip_dump) > 0, 15,
                        "the first clip's hook")
        with open(clip_dump) as f:
            clip_env = json.load(f)
        clip = clip_env.get("KESTROVA_CLIP", "")
        if not clip.endswith("-%d.wmv" % first) or not os.path.exists(clip) or \
                float(clip_env.get("KESTROVA_CLIP_SECONDS", 0)) <= 0:
            fail("on_clip_done's clip %r (%s s) is not there" % (
                clip, clip_env.get("KESTROVA_CLIP_SECONDS")))

        # The retention, the scheduled stills and the floor.
        removed = [e["file"] for e in server.events() if e["type"] == "removed"]
        if removed != [old] or os.path.exists(old):
            fail("the retention removed %s, not the old clip alone" % removed)
        snapshot = os.path.join(server.data, "door", "snapshot.jpg")
        if not os.path.exists(snapshot) or open(snapshot, "rb").read(3) != b"\xff\xd8\xff":
            fail("no scheduled still at %s" % snapshot)
        series = os.listdir(os.path.join(server.data, "door", "timelapse"))
        if len(series) < 2:
            fail("the timelapse has %s" % series)
        full = [e for e in server.events() if e.get("camera") == "full"]
        if not any(e["type"] == "error" and "below the floor" in e["error"] for e in full):
            fail("the camera below its floor does not say so: %s" % full)
        if any(e["type"] == "start" and e["clip"] for e in full) or \
                any(n.endswith(".wmv") for n in os.listdir(os.path.join(server.data, "full"))):
            fail("a clip started below the floor")

        # /api/events.
        api = server.wait_for(lambda: (lambda a: a["cameras"][0]["clients"] >= 1 and a)(
            server.api()), 10, "the clip reader counted among the clients")
        camera = api["cameras"][0]
        if len(api["cameras"]) != 2:
            fail("/api/events lists %d cameras" % len(api["cameras"]))
        for key, value in (("name", "door"), ("port", port), ("broadcasting", True),
                           ("clip_reader", True), ("live", "/live.mjpg")):
            if camera.get(key) != value:
                fail("/api/events gives the camera's %s as %r" % (key, camera.get(key)))
        relay = camera["relay"]
        if (relay is None or not relay["url"].startswith("rtmp://127.0.0.1:")
                or relay["state"] == "up"):
            fail("the relay, whose server is not there, reads %s" % relay)
        types = {e["type"] for e in api["events"]}
        for kind in ("start", "still", "end", "hook", "clip"):
            if kind not in types:
                fail("/api/events has no %s event: %s" % (kind, sorted(types)))
        still_event = next(e for e in api["events"] if e["type"] == "still")
        status, kind, body = server.get(still_event["url"])
        if status != 200 or kind != "image/jpeg" or body[:3] != b"\xff\xd8\xff":
            fail("the still at %s answered %d %s" % (still_event["url"], status, kind))
        status, kind, page = server.get("/")
        if status != 200 or b"live.mjpg" not in page or still_event["url"].encode() not in page:
            fail("the status page lacks the live link or the still (%d)" % status)
        for path, code in (("/stills/door/../events.jsonl", 404), ("/stills/door/x.wmv", 404),
                           ("/stills/../../etc/passwd", 404), ("/nothing", 404)):
            if server.get(path)[0] != code:
                fail("%s answered %d, not %d" % (path, server.get(path)[0], code))
        if server.get("/api/events", method="POST")[0] != 405:
            fail("a POST was not refused")
        if server.stop() != 0:
            fail("the server did not end cleanly:\n" + server.stderr_text())
        print("ok")
    finally:
        server.close()


if __name__ == "__main__":
    main()
