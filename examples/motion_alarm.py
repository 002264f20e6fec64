#!/usr/bin/env python3
"""A motion alarm: previews a capture device, and whenever the control
reports motion (OnMotionDetected, with MotionDetectionLevel as the
threshold) records a short clip into a folder. Each clip is a new file
named after the moment it started; motion seen while a clip records does
not start another.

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
    """Keeps the state between the events and the loop. The event handler
    only notes the motion; the loop starts and stops the recordings, so no
    recording starts inside an event."""

    def __init__(self, cam, args):
        self.cam = cam
        self.args = args
        self.motion_seen = 0
        self.pending = False
        self.clip_end = None
        self.clip_path = None
        self.clips = []

    def on_motion(self, motion):
        if motion:
            self.motion_seen += 1
            self.pending = True

    def start_clip(self):
        stamp = time.strftime("%Y%m%d-%H%M%S")
        path = os.path.join(self.args.out, f"motion-{stamp}-{len(self.clips) + 1}.{self.args.format}")
        if self.cam.StartCapture(path):
            self.clip_path = path
            self.clip_end = time.monotonic() + self.args.clip_seconds
            print(f"motion: recording {path}", flush=True)
        else:
            print(f"motion: could not start recording {path}", file=sys.stderr, flush=True)

    def stop_clip(self):
        self.cam.StopCapture()
        self.clips.append(self.clip_path)
        print(f"clip done: {self.clip_path}", flush=True)
        self.clip_path = None
        self.clip_end = None

    def step(self):
        if self.clip_path is not None and time.monotonic() >= self.clip_end:
            self.stop_clip()
        if self.clip_path is None and self.pending:
            self.start_clip()
        self.pending = False


def main(argv=None):
    args = parse_arguments(argv)
    os.makedirs(args.out, exist_ok=True)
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
        if alarm.clip_path is not None:
            alarm.stop_clip()
        cam.MotionDetectionEnable = False
        cam.StopPreview()
        kestrova.pump(0)
    print(f"{alarm.motion_seen} motion reports, {len(alarm.clips)} clips", flush=True)
    for clip in alarm.clips:
        print(f"  {clip}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except kestrova.ComError as error:
        print(f"motion_alarm: {error}", file=sys.stderr)
        sys.exit(2)
