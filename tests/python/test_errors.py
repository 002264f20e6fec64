"""Every input from outside gets a defined answer: a ComError with the
HRESULT the control (or the host) gives, or a plain Python exception for
what never reaches it."""

import threading

import pytest

import kestrova
from conftest import PROGID


def _other_thread(action):
    """Runs action on a new thread; answers what it raised."""
    caught = []

    def run():
        try:
            action()
        except BaseException as error:  # noqa: B036 - reported to the test
            caught.append(error)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(30)
    assert not thread.is_alive()
    return caught[0] if caught else None


@pytest.mark.parametrize(
    "call,hresult,kind,argument",
    [
        (lambda c: c.NoSuchMember, kestrova.DISP_E_UNKNOWNNAME, AttributeError, None),
        (lambda c: setattr(c, "NoSuchMember", 1), kestrova.DISP_E_UNKNOWNNAME, AttributeError, None),
        (lambda c: c.GetVideoWidth("abc"), kestrova.DISP_E_TYPEMISMATCH, TypeError, 0),
        (lambda c: c.SaveCurFrame("/tmp/x.bmp", "bmp"), kestrova.DISP_E_TYPEMISMATCH, TypeError, 1),
        (lambda c: setattr(c, "Brightness", "bright"), kestrova.DISP_E_TYPEMISMATCH, TypeError, 0),
        (lambda c: c.GetVideoWidth([1]), kestrova.DISP_E_TYPEMISMATCH, TypeError, 0),
        (lambda c: setattr(c, "Brightness", 1 << 40), kestrova.DISP_E_OVERFLOW, kestrova.ComError, 0),
        (lambda c: setattr(c, "Brightness", 1 << 70), kestrova.DISP_E_OVERFLOW, kestrova.ComError, 0),
        (lambda c: c.GetVideoWidth(), kestrova.DISP_E_BADPARAMCOUNT, kestrova.ComError, None),
        (lambda c: c.GetVideoWidth(0, 1), kestrova.DISP_E_BADPARAMCOUNT, kestrova.ComError, None),
        (lambda c: setattr(c, "CaptureDriverName", "x"), kestrova.DISP_E_MEMBERNOTFOUND, AttributeError, None),
        (lambda c: setattr(c, "StartPreview", 1), kestrova.DISP_E_MEMBERNOTFOUND, AttributeError, None),
        (lambda c: getattr(c, "Bad\0Name"), kestrova.DISP_E_UNKNOWNNAME, AttributeError, None),
    ],
    ids=[
        "unknown-get",
        "unknown-put",
        "string-for-long",
        "string-for-second-long",
        "string-put-for-long",
        "list-argument",
        "long-overflow",
        "beyond-64-bits",
        "too-few-arguments",
        "too-many-arguments",
        "read-only-put",
        "put-on-a-method",
        "nul-in-name",
    ],
)
def test_failed_calls_raise_com_errors(cam, call, hresult, kind, argument):
    with pytest.raises(kestrova.ComError) as caught:
        call(cam)
    error = caught.value
    assert isinstance(error, kind)
    assert error.hresult == hresult
    assert error.argument == argument
    assert f"0x{hresult:08X}" in str(error)
    assert error.description
    # The control is still fine afterwards.
    assert cam.CaptureDriverCount >= 1


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.Brightness,  # a name looked up already
        lambda c: c.Contrast,  # a name seen the first time on the other thread
        lambda c: setattr(c, "Brightness", 5),
        lambda c: c.GetCaptureDriverNameByIndex(0),
        lambda c: c.on("OnStartUp", print),
        lambda c: c.close(),
        lambda c: kestrova.pump(0),
        lambda c: kestrova.create(PROGID),
    ],
    ids=["get", "first-get", "put", "method", "connect", "close", "pump", "create"],
)
def test_a_call_from_another_thread_is_rpc_e_wrong_thread(cam, call):
    cam.Brightness = 3
    error = _other_thread(lambda: call(cam))
    assert isinstance(error, kestrova.ComError), error
    assert error.hresult == kestrova.RPC_E_WRONG_THREAD
    assert "0x8001010E" in str(error)
    # Nothing changed: the control answers its own thread as before.
    assert cam.Brightness == 3


@pytest.mark.parametrize(
    "name,hresult",
    [
        ("Kestrova.NoSuchThing", kestrova.CO_E_CLASSSTRING),
        ("", kestrova.CO_E_CLASSSTRING),
        ("Kestrova.Video\0Capture", kestrova.CO_E_CLASSSTRING),
        ("{not-a-guid}", kestrova.CO_E_CLASSSTRING),
        ("{11111111-2222-3333-4444-555555555555}", kestrova.REGDB_E_CLASSNOTREG),
        ("x" * 10000, kestrova.CO_E_CLASSSTRING),
        ("Kestrova.\udcffBroken", kestrova.CO_E_CLASSSTRING),
    ],
    ids=["unknown-progid", "empty", "nul", "bad-clsid", "unregistered-clsid", "very-long", "lone-surrogate"],
)
def test_unknown_classes(name, hresult):
    with pytest.raises(kestrova.ComError) as caught:
        kestrova.create(name)
    assert caught.value.hresult == hresult


@pytest.mark.parametrize(
    "kwargs,error",
    [
        ({"window": "wayland"}, ValueError),
        ({"window": True}, ValueError),
        ({"window": -5}, ValueError),
        ({"window": 1 << 40}, ValueError),
        ({"window": 3.5}, ValueError),
        ({"size": (0, 480)}, ValueError),
        ({"size": (640, 100000)}, ValueError),
        ({"size": "640x480"}, ValueError),
        ({"size": (640.5, 480)}, ValueError),
        ({"handlers": ["OnStartUp"]}, TypeError),
    ],
)
def test_create_refuses_bad_windows_and_sizes(kwargs, error):
    with pytest.raises(error):
        kestrova.create(PROGID, **kwargs)


def test_create_wants_a_string():
    with pytest.raises(TypeError):
        kestrova.create(42)


def test_underscore_names_are_python_attributes_only(cam):
    with pytest.raises(AttributeError):
        cam._NoSuchMember
    with pytest.raises(AttributeError):
        cam._Brightness = 4
