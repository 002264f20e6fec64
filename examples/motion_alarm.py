#!/usr/bin/env python3
"""A motion alarm: previews a capture device and records a clip into a
folder for each motion it sees. The control reports at every check
(OnMotionDetected, each --interval, with MotionDetectionLevel as the
threshold) whether the picture moved; kestrova.MotionEdges turns those
reports into a start (after --start-after reports of motion in a row) and an
end (after --end-after reports without). A clip starts with the motion and
ends with it, or after --clip-seconds, when the next clip follows while the
motion goes on. Each clip is a new file named after the moment it started.

--fake-devices puts simulated devices in place of the machine's (the
kestrova tool's grammar), for example a scripted scene:
  --fake-devices 'fake:name=Door,motion=still:2s/move:3s/still:10s' --device Door

The control must be registered (kestrova register, or
kestrova.register() once); set KESTROVA_REGISTRY to use a registry file of
your own."""

import argparse
import os
import sys
import time

import kestrova

USAGE_EXAMPLES = """
examples:
  motion_alarm.py --seconds 60 --out clips
      watch the first device for a minute, an AVI clip of 5 s on each motion
  motion_alarm.py --level 10 --clip-seconds 3 --format wmv --device "test pattern"
      more sensitive, shorter Windows Media clips, from the built-in test pattern
  motion_alarm.py --level 0 --seconds 8
      level 0 counts every picture as motion: records at once (a self-test)
  motion_alarm.py --fake-devices 'fake:name=Door,motion=still:2s/move:3s/still:60s' --device Door --seconds 10
      a simulated camera that moves once, from 2 s to 5 s: one motion, one clip
"""


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="motion_alarm.py",
        description="Records a clip whenever the capture device sees motion.",
        epilog=USAGE_EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--seconds", type=float, default=30.0, help="how long to watch (default 30)")
    parser.add_argument("--out", default="motion-clips", help="folder for the clips (default ./motion-clips)")
    parser.add_argument(
        "--level",
        type=int,
        default=40,
        help="motion threshold, in 8-bit sample values: 0 counts everything as motion, "
        "higher is less sensitive (default 40)",
    )
    parser.add_argument("--clip-seconds", type=float, default=5.0, help="length of each clip (default 5)")
    parser.add_argument("--interval", type=int, default=250, help="milliseconds between motion checks (default 250)")
    parser.add_argument(
        "--start-after", type=int, default=2, help="checks with motion in a row that start a motion (default 2)"
    )
    parser.add_argument(
        "--end-after", type=int, default=3, help="checks without motion in a row that end it (default 3)"
    )
    parser.add_argument(
        "--fake-devices", metavar="SPEC", default=None, help="simulated devices in place of the machine's"
    )
    parser.add_argument("--format", choices=("avi", "wmv"), default="avi", help="clip format (default avi)")
    parser.add_argument(
        "--device", default=None, help="capture device: an index, or part of its name (default: the first)"
    )
    parser.add_argument(
        "--window", choices=("headless", "x11"), default="headless", help="where the preview shows (default headless)"
    )
    parser.add_argument("--progid", default="Kestrova.VideoCapture", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.seconds <= 0:
        parser.error("--seconds must be more than 0")
    if args.clip_seconds <= 0:
        parser.error("--clip-seconds must be more than 0")
    if not 1 <= args.interval <= 60000:
        parser.error("--interval is 1 to 60000 milliseconds")
    for option, value in (("--start-after", args.start_after), ("--end-after", args.end_after)):
        if not 1 <= value <= 1000:
            parser.error(f"{option} is 1 to 1000 checks")
    return args


def choose_device(cam, wanted):
    count = cam.CaptureDriverCount
    names = [cam.GetCaptureDriverNameByIndex(i) for i in range(count)]
    if not names:
        raise SystemExit("motion_alarm: no capture device")
    if wanted is None:
        return 0, names[0]
    if wanted.isdigit():
        index = int(wanted)
        if index >= count:
            raise SystemExit(f"motion_alarm: no device {index}; there are {count}: {', '.join(names)}")
        return index, names[index]
    for index, name in enumerate(names):
        if wanted.lower() in name.lower():
            return index, name
    raise SystemExit(f"motion_alarm: no device named like {wanted!r}; there are: {', '.join(names)}")


class Alarm:
    """Keeps the state between the events and the loop. The event handlers
    only note what happened; the loop starts and stops the recordings, so no
    recording starts inside an event."""

    def __init__(self, cam, args):
        self.cam = cam
        self.args = args
        self.reports = 0
        self.edges = kestrova.MotionEdges(
            start_after=args.start_after, end_after=args.end_after, on_start=self.started, on_end=self.ended
        )
        self.clip_end = None
        self.clip_path = None
        self.clips = []

    def on_motion(self, motion):
        if motion:
            self.reports += 1
        self.edges(motion)

    def started(self):
        print("motion started", flush=True)

    def ended(self):
        print("motion ended", flush=True)

    def start_clip(self):
        stamp = time.strftime("%Y%m%d-%H%M%S")
        path = os.path.join(self.args.out, f"motion-{stamp}-{len(self.clips) + 1}.{self.args.format}")
        if self.cam.StartCapture(path):
            self.clip_path = path
            self.clip_end = time.monotonic() + self.args.clip_seconds
            print(f"recording {path}", flush=True)
        else:
            print(f"motion_alarm: could not start recording {path}", file=sys.stderr, flush=True)
            self.clip_end = time.monotonic() + self.args.clip_seconds  # not again at once

    def stop_clip(self):
        self.cam.StopCapture()
        self.clips.append(self.clip_path)
        print(f"clip done: {self.clip_path}", flush=True)
        self.clip_path = None

    def step(self):
        now = time.monotonic()
        if self.clip_path is not None and (not self.edges.active or now >= self.clip_end):
            self.stop_clip()
        if self.clip_path is None and self.edges.active and (self.clip_end is None or now >= self.clip_end):
            self.start_clip()
        if not self.edges.active:
            self.clip_end = None


def main(argv=None):
    args = parse_arguments(argv)
    os.makedirs(args.out, exist_ok=True)
    if args.fake_devices is not None:
        try:
            kestrova.install_devices(args.fake_devices)
        except ValueError as error:
            print(f"motion_alarm: {error}", file=sys.stderr)
            return 2
    with kestrova.create(args.progid, window=args.window) as cam:
        index, name = choose_device(cam, args.device)
        cam.CaptureDriverIndex = index
        cam.VideoFormat = 0 if args.format == "avi" else 1
        if not cam.StartPreview():
            print(f"motion_alarm: the preview of {name} did not start", file=sys.stderr)
            return 1
        alarm = Alarm(cam, args)
        cam.on("OnMotionDetected", alarm.on_motion)
        cam.MotionDetectionLevel = args.level
        cam.MotionDetectionInterval = args.interval
        cam.MotionDetectionEnable = True
        print(f"watching {name} for {args.seconds:g} s (level {args.level}); clips go to {args.out}", flush=True)
        end = time.monotonic() + args.seconds
        try:
            while time.monotonic() < end:
                kestrova.pump(min(0.1, max(0.0, end - time.monotonic())))
                alarm.step()
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        cam.MotionDetectionEnable = False
        alarm.edges.finish()
        if alarm.clip_path is not None:
            alarm.stop_clip()
        cam.StopPreview()
        kestrova.pump(0)
    edges = alarm.edges
    print(f"{alarm.reports} motion reports, {edges.starts} motions, {len(alarm.clips)} clips", flush=True)
    for clip in alarm.clips:
        print(f"  {clip}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except kestrova.ComError as error:
        print(f"motion_alarm: {error}", file=sys.stderr)
        sys.exit(2)
