"""The package's helpers: MotionEdges over sequences of motion reports, the
still formats by name, and simulated devices installed from a script."""

import pytest

import kestrova
from conftest import PROGID

# Reports (1 motion, 0 none), start_after, end_after, the edges seen ("S"
# start, "E" end, in order) and whether motion is on at the end.
EDGE_CASES = [
    ("0000", 1, 1, "", False),
    ("1", 1, 1, "S", True),
    ("10", 1, 1, "SE", False),
    ("101010", 1, 1, "SESESE", False),
    # A run shorter than start_after is noise: no start.
    ("1101101", 3, 1, "", False),
    ("0111000", 3, 3, "SE", False),
    # Each start counts a fresh run: a gap resets it.
    ("110111", 3, 1, "S", True),
    # A brief pause inside a motion does not end it.
    ("11100110000", 2, 3, "SE", False),
    ("111001100", 2, 3, "S", True),
    # The state at every tick, not an edge: repeated motion is one start.
    ("1" * 50, 2, 2, "S", True),
]


@pytest.mark.parametrize("reports,start_after,end_after,edges,active", EDGE_CASES, ids=[c[0] for c in EDGE_CASES])
def test_motion_edges_turn_reports_into_starts_and_ends(reports, start_after, end_after, edges, active):
    seen = []
    detector = kestrova.MotionEdges(
        start_after=start_after, end_after=end_after, on_start=lambda: seen.append("S"), on_end=lambda: seen.append("E")
    )
    for report in reports:
        detector(report == "1")
    assert "".join(seen) == edges
    assert detector.active is active
    assert (detector.starts, detector.ends) == (edges.count("S"), edges.count("E"))


def test_motion_edges_finish_and_reset():
    seen = []
    detector = kestrova.MotionEdges(start_after=2, on_end=lambda: seen.append("E"))
    detector.finish()  # nothing is on: nothing to end
    assert seen == []
    for report in (True, True):
        detector(report)
    detector.finish()
    assert seen == ["E"] and not detector.active and detector.ends == 1
    detector(True)
    detector.reset()
    detector(True)  # the run before reset() does not count
    assert not detector.active and detector.starts == 0


@pytest.mark.parametrize(
    "kwargs,error",
    [
        ({"start_after": 0}, ValueError),
        ({"end_after": -1}, ValueError),
        ({"start_after": True}, ValueError),
        ({"end_after": 1.5}, ValueError),
        ({"on_start": "begin"}, TypeError),
    ],
)
def test_motion_edges_refuse_bad_settings(kwargs, error):
    with pytest.raises(error):
        kestrova.MotionEdges(**kwargs)


def test_motion_edges_fed_by_the_control_see_a_scripted_motion():
    """The helper as a handler of the event itself, on a simulated camera
    whose scene is still, then moves, then is still again."""
    kestrova.install_devices("fake:name=Scripted,fps=20,motion=still:1s/move:1s/still:600s")
    try:
        seen = []
        with kestrova.create(PROGID) as cam:
            cam.CaptureDriverIndex = 0
            edges = kestrova.MotionEdges(
                start_after=2, end_after=2, on_start=lambda: seen.append("S"), on_end=lambda: seen.append("E")
            )
            cam.on("OnMotionDetected", edges)
            cam.MotionDetectionInterval = 100
            cam.MotionDetectionEnable = True
            assert cam.StartPreview() is True
            for _ in range(60):
                kestrova.pump(0.1)
                if len(seen) == 2:
                    break
            cam.StopPreview()
        assert seen == ["S", "E"]
    finally:
        kestrova.install_devices(None)


# Each format's first bytes; the file's name says another format, which
# SaveCurFrame does not look at.
STILLS = [
    (kestrova.StillType.BMP, "frame.png", [b"BM"]),
    (kestrova.StillType.JPEG, "frame.bmp", [b"\xff\xd8\xff"]),
    (kestrova.StillType.GIF, "frame.jpg", [b"GIF87a", b"GIF89a"]),
    (kestrova.StillType.TIFF, "frame.gif", [b"II*\x00", b"MM\x00*"]),
    (kestrova.StillType.PNG, "frame.tif", [b"\x89PNG\r\n\x1a\n"]),
]


@pytest.mark.parametrize("kind,name,magic", STILLS, ids=[s[0].name for s in STILLS])
def test_still_types_write_their_format_whatever_the_extension(previewing, scratch, kind, name, magic):
    path = scratch / name
    assert previewing.SaveCurFrame(str(path), kind) is True
    data = path.read_bytes()
    assert any(data.startswith(m) for m in magic), data[:8]


def test_installed_devices_replace_the_machines():
    kestrova.install_devices("pattern;fake:name=Porch,version=2.5")
    try:
        with kestrova.create(PROGID) as cam:
            names = [cam.GetCaptureDriverNameByIndex(i) for i in range(cam.CaptureDriverCount)]
            assert names[1:] == ["Porch"] and len(names) == 2
            assert cam.GetCaptureDriverVersionByIndex(1) == "2.5"
    finally:
        kestrova.install_devices(None)


@pytest.mark.parametrize(
    "spec,error,text",
    [
        ("fake:fps=0", ValueError, "fps"),
        ("pattern;camera", ValueError, "character"),
        ("", ValueError, ""),
        ("pat\0tern", ValueError, "NUL"),
        (b"pattern", TypeError, "spec string"),
    ],
)
def test_a_bad_device_spec_is_refused_and_changes_nothing(spec, error, text):
    kestrova.install_devices("fake:name=Kept")
    try:
        with pytest.raises(error, match=text):
            kestrova.install_devices(spec)
        with kestrova.create(PROGID) as cam:
            assert cam.GetCaptureDriverNameByIndex(0) == "Kept"
            assert cam.CaptureDriverCount == 1
    finally:
        kestrova.install_devices(None)
