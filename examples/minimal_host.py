#!/usr/bin/env python3
"""The minimal host in Python, without a display: it creates the control
by its ProgID, sites it in a window kept in memory, previews the first
capture device, saves a still as a JPEG file and records two seconds of
Windows Media video.

    minimal_host.py [FOLDER]    writes FOLDER/still.jpg and FOLDER/clip.wmv

The control must be registered (kestrova register, or kestrova.register()
once); KESTROVA_SIMULATED_DEVICES=pattern puts the test pattern in place of
the machine's cameras."""

import os
import sys

import kestrova


def main(folder):
    motion = []
    # Headless, 640 x 480 from the start: the first size places the capture
    # window for good. Handlers given here are connected before the siting.
    with kestrova.create("Kestrova.VideoCapture", window="headless", size=(640, 480),
                         handlers={"OnMotionDetected": motion.append}) as cam:
        if cam.CaptureDriverCount == 0:
            print("minimal_host.py: no capture device", file=sys.stderr)
            return 1
        cam.CaptureDriverIndex = 0  # the first device: its sizes are probed
        for index in range(cam.VideoSizeCount):
            if (cam.GetVideoWidth(index), cam.GetVideoHeight(index)) == (640, 480):
                cam.VideoSizeIndex = index
        cam.ShowDateTime = True
        cam.MotionDetectionEnable = True
        if not cam.StartPreview():
            print("minimal_host.py: the preview did not start", file=sys.stderr)
            return 1
        print(f"previewing {cam.CaptureDriverName}", flush=True)
        kestrova.pump(0.5)  # the first frames arrive

        # The Type chooses the format (StillType: BMP 0, JPEG 1, GIF 2, TIFF 3,
        # PNG 4); the extension is not looked at.
        still = os.path.join(folder, "still.jpg")
        saved = cam.SaveCurFrame(still, kestrova.StillType.JPEG)
        print("saved" if saved else "could not save", still, flush=True)

        clip = os.path.join(folder, "clip.wmv")
        cam.VideoFormat = 1  # Windows Media; 0 is AVI
        if not cam.StartCapture(clip):
            print("minimal_host.py: the recording did not start", file=sys.stderr)
            return 1
        kestrova.pump(2)
        cam.StopCapture()
        # One report per motion check, True or False: the state, not an edge.
        print(f"recorded {clip}; {len(motion)} motion reports, {sum(motion)} with motion", flush=True)
        cam.StopPreview()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else ".")))
    except kestrova.ComError as error:
        print(f"minimal_host.py: {error}", file=sys.stderr)
        sys.exit(2)
