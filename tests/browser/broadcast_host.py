#!/usr/bin/env python3
"""A script that broadcasts between recordings, as a host of the control:
it previews the test pattern (at 320 x 240 when the device offers it) and
starts and stops the broadcast on the commands it reads, one a line:

  start PORT   StartBroadcast(PORT); says "broadcasting on PORT" or "refused"
  stop         StopBroadcast(); says "stopped"
  pause        StopPreview(), which leaves a broadcast running without
               frames; says "paused"
  resume       StartPreview(); says "resumed" or "refused"
  quit         ends

The control comes from a registry of the host's own (KESTROVA_REGISTRY, set
by the caller), and every sink listens on 127.0.0.1 only. The message loop
runs between commands, as a script's does.
"""

import ctypes
import os
import queue
import sys
import threading

import kestrova

TEST_PATTERN = "Kestrova Test Pattern"


def say(text):
    print(text, flush=True)


def main():
    kestrova.register(os.environ.get("KESTROVA_MODULE"))
    # The platform's own switch for the sinks' address: a test listens on
    # the loopback interface only.
    listen = kestrova._lib.KpSetNetworkListenAddress
    listen.argtypes = [ctypes.c_uint32]
    listen.restype = None
    listen(0x7F000001)

    commands = queue.Queue()

    def read():
        for line in sys.stdin:
            commands.put(line.split())
        commands.put(["quit"])

    threading.Thread(target=read, daemon=True).start()
    with kestrova.create("Kestrova.VideoCapture") as cam:
        names = [cam.GetCaptureDriverNameByIndex(i) for i in range(cam.CaptureDriverCount)]
        if TEST_PATTERN not in names:
            say("no test pattern among %r" % names)
            return 1
        cam.CaptureDriverIndex = names.index(TEST_PATTERN)
        for index in range(cam.VideoSizeCount):
            if (cam.GetVideoWidth(index), cam.GetVideoHeight(index)) == (320, 240):
                cam.VideoSizeIndex = index
                break
        if not cam.StartPreview():
            say("the preview did not start")
            return 1
        kestrova.pump(0.5)  # the frame rate is measured before the first start
        say("previewing %dx%d" % (cam.VideoWidth, cam.VideoHeight))
        while True:
            kestrova.pump(0.1)
            try:
                command = commands.get_nowait()
            except queue.Empty:
                continue
            if not command:
                continue
            if command[0] == "start" and len(command) == 2:
                port = int(command[1])
                say("broadcasting on %d" % port if cam.StartBroadcast(port) else "refused")
            elif command[0] == "stop":
                cam.StopBroadcast()
                say("stopped")
            elif command[0] == "pause":
                cam.StopPreview()
                say("paused")
            elif command[0] == "resume":
                say("resumed" if cam.StartPreview() else "refused")
            elif command[0] == "quit":
                cam.StopBroadcast()
                cam.StopPreview()
                return 0
            else:
                say("unknown command %r" % command)


if __name__ == "__main__":
    sys.exit(main())
