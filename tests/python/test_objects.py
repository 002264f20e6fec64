"""Creating the control from the registry, and driving it by member name:
properties of each type, methods with arguments and results, closing."""

import os

import pytest

import kestrova
from conftest import CLSID, PROGID, TEST_PATTERN, pattern_index, run_python


@pytest.mark.parametrize(
    "name",
    [PROGID, PROGID + ".1", CLSID, CLSID.lower()],
    ids=["progid", "versioned-progid", "clsid", "clsid-lower-case"],
)
def test_created_by_progid_or_clsid(name):
    with kestrova.create(name) as control:
        # A member only the control has: the object is the control itself.
        assert control.GetCaptureDriverNameByIndex(control.CaptureDriverCount - 1) == TEST_PATTERN


# (property, value put, value read back)
ROUND_TRIPS = [
    ("Brightness", 40, 40),
    ("Brightness", -25, -25),
    ("Contrast", 17, 17),
    ("Gamma", 1.75, 1.75),
    ("Gamma", 2, 2.0),  # an int where a double is wanted
    ("ZoomToFit", True, True),
    ("Desaturate", True, True),
    ("ShowDateTime", False, False),
    ("MotionDetectionInterval", 125, 125),
    ("JpegQuality", 55, 55),
    ("CapWindowBackColor", 0x00FF8040, 0x00FF8040),  # OLE_COLOR 0x00BBGGRR as an int
    ("EventColor", 0x0000FF00, 0x0000FF00),
    ("EventDetectionMinSquare", 30, 30),
]


@pytest.mark.parametrize("name,value,expected", ROUND_TRIPS)
def test_property_round_trip(cam, name, value, expected):
    setattr(cam, name, value)
    got = getattr(cam, name)
    assert got == expected
    assert type(got) is type(expected)


def test_names_are_case_insensitive_as_the_control_decides(cam):
    cam.brightness = 12
    assert cam.BRIGHTNESS == 12


def test_string_results_and_typed_reads(previewing):
    assert previewing.CaptureDriverName == TEST_PATTERN
    assert isinstance(previewing.CaptureDriverVersion, str)
    assert isinstance(previewing.ComputerName, str) and previewing.ComputerName
    assert previewing.IsCapturingNow is False
    assert isinstance(previewing.AverageFrameRate, float)


def test_methods_take_arguments_and_return_results(previewing):
    index = pattern_index(previewing)
    assert previewing.GetCaptureDriverNameByIndex(index) == TEST_PATTERN
    sizes = previewing.VideoSizeCount
    assert sizes >= 1
    widths = [previewing.GetVideoWidth(i) for i in range(sizes)]
    heights = [previewing.GetVideoHeight(i) for i in range(sizes)]
    assert all(w > 0 for w in widths) and all(h > 0 for h in heights)
    current = previewing.VideoSizeIndex
    assert (previewing.VideoWidth, previewing.VideoHeight) == (widths[current], heights[current])


def test_a_method_is_a_bound_callable_and_a_method_without_result_answers_none(cam):
    reset = cam.ResetVideoSettings
    assert callable(reset)
    cam.Brightness = 30
    assert reset() is None
    assert cam.Brightness == 0


def test_start_preview_answers_a_bool(cam):
    cam.CaptureDriverIndex = pattern_index(cam)
    assert cam.StartPreview() is True
    assert cam.StartPreview() is False  # already running
    cam.StopPreview()


def test_an_object_result_is_wrapped_and_driven_by_name(previewing):
    picture = previewing.CaptureToVBPicture()
    assert isinstance(picture, kestrova.Object)
    picture.close()


def test_a_closed_object_refuses_calls_and_closes_twice():
    control = kestrova.create(PROGID)
    control.close()
    control.close()
    with pytest.raises(kestrova.ComError) as caught:
        control.Brightness
    assert caught.value.hresult == kestrova.E_POINTER


def test_with_block_releases_the_control_and_its_window():
    with kestrova.create(PROGID, size=(320, 240)) as control:
        window = control._window
        assert window
        assert control.CaptureDriverCount >= 1
    assert control._handle is None
    # The window made for the control is gone with it.
    assert kestrova._lib.KpScriptDestroyWindow(window) & 0xFFFFFFFF == kestrova.E_INVALIDARG


def test_register_and_unregister_in_a_registry_of_their_own(tmp_path):
    # In a child process, so the session's registry stays as it is.
    registry = tmp_path / "registry"
    code = f"""
import kestrova
kestrova.register(registry={str(registry)!r})
with kestrova.create({PROGID!r}) as cam:
    print(cam.CaptureDriverCount >= 1)
kestrova.unregister()
try:
    kestrova.create({PROGID!r}, window=None)
except kestrova.ComError as error:
    print(hex(error.hresult))
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["True", "0x800401f3"]
    assert registry.exists()


def test_register_names_a_missing_module_clearly(tmp_path):
    with pytest.raises(FileNotFoundError, match="no control module"):
        kestrova.register(tmp_path / "libNothing.so")


def test_the_package_says_when_the_platform_library_is_missing(tmp_path):
    done = run_python(
        "import kestrova",
        env={**os.environ, "KESTROVA_PLATFORM_LIBRARY": str(tmp_path / "libkestrova-platform.so"),
             "PYTHONPATH": kestrova._native.SOURCE_ROOT.joinpath("python").as_posix()},
    )
    assert done.returncode != 0
    assert "ImportError: kestrova: cannot load the platform library" in done.stderr
    assert "KESTROVA_PLATFORM_LIBRARY" in done.stderr
