"""kestrova serve left to run for about a minute with two simulated cameras
whose scenes move in periods, while a broadcast client records the stream:

- every motion period of the first camera gives one event, with its still,
  its end, and a clip that decodes cleanly and shows the still scene for the
  seconds before the motion, the whole motion, and the seconds after it;
- the broadcast client receives the stream throughout, with no gap over a
  second, while the clips are cut from the same broadcast;
- the second camera's quota, smaller than its clips, removes its oldest
  files first;
- SIGTERM during an event closes its clip, which still decodes.

Usage: serve_run_test.py KESTROVA"""

import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import (Server, codec, decode_errors, duration, fail, free_port,  # noqa: E402
                           packet_times)

PRE, POST = 2, 2
STILL, MOVE = 8, 4  # the first camera's scene, in seconds
RUN = 52            # seconds before the stop is looked for


def scene_spans(path):
    """The seconds a clip of the door shows its still picture before the
    moving square first appears, the seconds from its first to its last
    picture with the square, and the still seconds after. Each picture is
    compared with the clip's first at 32 x 24 in grey: the square changes
    a dozen of those pixels by far more than 80, the stamp's digits none."""
    width, height = 32, 24
    # Every picture once, as the clip holds it: ffmpeg would otherwise
    # repeat pictures to the rate the stream declares.
    raw = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-fps_mode",
                          "passthrough", "-vf", "scale=%d:%d,format=gray" % (width, height),
                          "-f", "rawvideo", "-"],
                         capture_output=True, timeout=60).stdout
    size = width * height
    pictures = [raw[k:k + size] for k in range(0, len(raw) - size + 1, size)]
    times = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                            "frame=pts_time", "-of", "csv=p=0", path],
                           capture_output=True, text=True, timeout=60).stdout.split()
    times = [float(t.strip(",")) for t in times]
    if not pictures or len(pictures) != len(times):
        fail("%s: %d pictures and %d times" % (path, len(pictures), len(times)))
    moving = [t for picture, t in zip(pictures, times)
              if sum(1 for a, b in zip(picture, pictures[0]) if abs(a - b) > 80) >= 4]
    if not moving:
        return times[-1] - times[0], 0.0, 0.0
    return moving[0] - times[0], moving[-1] - moving[0], times[-1] - moving[-1]


def main():
    kestrova = sys.argv[1]
    door_port, yard_port = free_port(), free_port()
    config = """
[server]
data_dir = "@DATA@"
status_port = @STATUS@

[[camera]]
name = "door"
device = "Door"
port = %d
pre_seconds = %d
post_seconds = %d
motion_start_ticks = 1
motion_end_ticks = 2

[[camera]]
name = "yard"
device = 1
port = %d
pre_seconds = 1
post_seconds = 1
motion_start_ticks = 1
motion_end_ticks = 1
quota_mb = 0.2
""" % (door_port, PRE, POST, yard_port)
    fakes = ("fake:name=Door,sound,sizes=320x240,motion=still:%ds/move:%ds;"
             "fake:name=Yard,sound,sizes=320x240,motion=still:3s/move:3s" % (STILL, MOVE))
    server = Server(kestrova, config, fakes, "run")
    client = None
    try:
        server.start()
        started = time.monotonic()
        saved = os.path.join(server.folder, "client.asf")
        client = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-i", "http://127.0.0.1:%d/" % door_port,
             "-c", "copy", "-f", "asf", saved],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        # Run, then stop during an event of the door, once its clip is open.
        time.sleep(RUN)
        def open_event():
            events = [e for e in server.events() if e.get("camera") == "door"]
            starts = [e["event"] for e in events if e["type"] == "start"]
            done = {e["event"] for e in events if e["type"] in ("end", "clip")}
            return starts and starts[-1] not in done and starts[-1]
        open_one = server.wait_for(open_event, STILL + MOVE + 4, "an event of the door in progress")
        time.sleep(1.5)
        elapsed = time.monotonic() - started
        status = server.stop()
        if status != 0:
            fail("the server ended with %s after SIGTERM:\n%s" % (status, server.stderr_text()))
        try:
            client.wait(15)
        except subprocess.TimeoutExpired:
            client.kill()
            fail("the broadcast client did not end with the broadcast")

        events = server.events()
        door = [e for e in events if e.get("camera") == "door"]
        starts = [e for e in door if e["type"] == "start"]
        by_event = {}
        for e in door:
            if "event" in e:
                by_event.setdefault(e["event"], {}).setdefault(e["type"], e)

        # One event per motion period: the first period begins STILL
        # seconds in, and a new one every STILL + MOVE.
        periods = int((elapsed - STILL) // (STILL + MOVE)) + 1
        if not periods - 1 <= len(starts) <= periods:
            fail("%d events of the door in %.0f s, which hold %d motion periods:\n%s"
                 % (len(starts), elapsed, periods, "\n".join(map(str, door))))
        for number, kinds in sorted(by_event.items()):
            for kind in ("start", "still", "clip"):
                if kind not in kinds:
                    fail("event %d has no %s line: %s" % (number, kind, kinds))
            still = kinds["still"]["still"]
            if codec(still) != ["mjpeg"]:
                fail("the still %s is no JPEG picture: %s" % (still, codec(still)))
            clip = kinds["clip"]
            if not clip["ok"] and number != open_one:
                fail("the clip of event %d failed: %s" % (number, clip))
            errors = decode_errors(clip["clip"])
            if errors:
                fail("the clip of event %d does not decode cleanly: %s" % (number, errors))
            if codec(clip["clip"]) != ["wmv2", "wmav2"]:
                fail("the clip of event %d holds %s" % (number, codec(clip["clip"])))
            if number == open_one:
                if ("stopped" not in kinds.get("end", {}).get("reason", "") or
                        "stopped" not in clip.get("error", "")):
                    fail("the clip open at the stop is not told as closed by it: %s" % kinds)
                continue
            if "end" not in kinds:
                fail("event %d has no end" % number)
            # The scene read back from the clip: still, then the square for
            # the motion period, then still again, each long enough.
            before, moving, after = scene_spans(clip["clip"])
            if before < PRE - 0.25 or moving < MOVE - 0.5 or after < POST - 0.5:
                fail("the clip of event %d holds %.2f s before the motion, %.2f s of it and "
                     "%.2f s after, not %d, %d and %d (%.2f s in all)"
                     % (number, before, moving, after, PRE, MOVE, POST,
                        duration(clip["clip"])))
        if open_one not in by_event or "clip" not in by_event[open_one]:
            fail("no clip line for the event open at the stop")

        # The broadcast went on while the clips were cut from it.
        times = packet_times(saved)
        if not times or times[-1] - times[0] < RUN - 10:
            fail("the broadcast client kept only %.1f s of pictures"
                 % ((times[-1] - times[0]) if times else 0))
        gaps = [(b - a, a) for a, b in zip(times, times[1:]) if b - a > 1.0]
        if gaps:
            fail("the broadcast client's pictures stop for %.2f s at %.2f s" % max(gaps))

        # The yard's quota: the oldest files went, and only the oldest.
        yard_folder = os.path.join(server.data, "yard")
        removed = [os.path.basename(e["file"]) for e in events
                   if e.get("camera") == "yard" and e["type"] == "removed"]
        kept = sorted(n for n in os.listdir(yard_folder) if n.endswith(".wmv"))
        if not removed:
            fail("the yard's quota removed nothing; it keeps %s" % kept)
        if kept and max(removed) > min(kept):
            fail("the quota removed %s while keeping the older %s" % (max(removed), min(kept)))
        print("ok: %d events, clips decode, client gap-free over %.0f s, yard removed %d files"
              % (len(starts), times[-1] - times[0], len(removed)))
    finally:
        if client is not None and client.poll() is None:
            client.kill()
        server.close()


if __name__ == "__main__":
    main()
