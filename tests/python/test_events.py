"""Events: Python callables as handlers of the control's default source
interface, their arguments converted, delivered by the message loop; a
handler's exception kept for pump()."""

import time

import pytest

import kestrova
from conftest import PROGID, pattern_index


def test_choosing_a_device_reports_its_start_up_in_percent(cam):
    percents = []
    cam.on("OnStartUp", percents.append)
    cam.CaptureDriverIndex = pattern_index(cam)
    kestrova.pump(0)
    assert percents == [0, 20, 40, 60, 80, 100]
    assert all(type(p) is int for p in percents)


def test_motion_reports_arrive_as_bools_at_the_interval(previewing):
    reports = []
    previewing.on("OnMotionDetected", lambda motion: reports.append((time.monotonic(), motion)))
    previewing.MotionDetectionInterval = 250
    previewing.MotionDetectionEnable = True
    kestrova.pump(1.6)
    previewing.MotionDetectionEnable = False
    assert 3 <= len(reports) <= 8, reports
    assert all(type(motion) is bool for _, motion in reports)
    gaps = [b[0] - a[0] for a, b in zip(reports, reports[1:])]
    assert min(gaps) > 0.15, gaps


def test_handlers_given_at_creation_hear_the_first_events():
    percents = []
    with kestrova.create(PROGID, handlers={"OnStartUp": percents.append}) as control:
        control.CaptureDriverIndex = pattern_index(control)
        kestrova.pump(0)
    assert percents[-1] == 100


def test_on_as_a_decorator_and_off(cam):
    seen = []

    @cam.on("onstartup")  # event names are case-insensitive
    def started(percent):
        seen.append(percent)

    cam.CaptureDriverIndex = pattern_index(cam)
    kestrova.pump(0)
    count = len(seen)
    assert count == 6
    cam.off("OnStartUp")
    cam.CaptureDriverIndex = pattern_index(cam)
    kestrova.pump(0)
    assert len(seen) == count


def test_a_later_handler_replaces_the_earlier_one(cam):
    first, second = [], []
    cam.on("OnStartUp", first.append)
    cam.on("OnStartUp", second.append)
    cam.CaptureDriverIndex = pattern_index(cam)
    kestrova.pump(0)
    assert first == [] and second[-1] == 100


def test_an_exception_in_a_handler_is_raised_by_the_next_pump(cam):
    class Boom(Exception):
        pass

    def handler(percent):
        raise Boom(f"at {percent}")

    cam.on("OnStartUp", handler)
    # Fired inside the put: nothing crosses into the control.
    cam.CaptureDriverIndex = pattern_index(cam)
    with pytest.raises(Boom, match="at 0") as caught:
        kestrova.pump(0)
    assert "5 later exception(s)" in " ".join(getattr(caught.value, "__notes__", []))
    # Raised once: the loop goes on afterwards.
    assert kestrova.pump(0) is True


def test_an_exception_in_a_handler_ends_a_long_pump_early(previewing):
    def handler(motion):
        raise RuntimeError("stop")

    previewing.on("OnMotionDetected", handler)
    previewing.MotionDetectionInterval = 100
    previewing.MotionDetectionEnable = True
    started = time.monotonic()
    with pytest.raises(RuntimeError, match="stop"):
        kestrova.pump(10)
    previewing.MotionDetectionEnable = False
    assert time.monotonic() - started < 2


@pytest.mark.parametrize(
    "name,handler,error",
    [
        ("OnNothing", print, kestrova.MemberError),
        ("", print, kestrova.MemberError),
        ("OnStartUp", 42, TypeError),
    ],
)
def test_bad_handlers_are_refused(cam, name, handler, error):
    with pytest.raises(error):
        cam.on(name, handler)


def test_an_unknown_event_name_is_disp_e_unknownname(cam):
    with pytest.raises(AttributeError) as caught:
        cam.on("OnNothing", print)
    assert caught.value.hresult == kestrova.DISP_E_UNKNOWNNAME


def test_quit_ends_the_pump_early():
    kestrova.quit()
    started = time.monotonic()
    assert kestrova.pump(5) is False
    assert time.monotonic() - started < 1


def test_pump_runs_timers_for_the_time_asked():
    started = time.monotonic()
    assert kestrova.pump(0.3) is True
    assert 0.28 <= time.monotonic() - started < 1.5


@pytest.mark.parametrize("seconds,error", [(-1, ValueError), (float("nan"), ValueError), ("1", TypeError), (True, TypeError)])
def test_pump_refuses_what_is_no_duration(seconds, error):
    with pytest.raises(error):
        kestrova.pump(seconds)


def _choose_pattern(control):
    control.CaptureDriverIndex = pattern_index(control)


def _watch_motion(control):
    _choose_pattern(control)
    assert control.StartPreview() is True
    control.MotionDetectionInterval = 100
    control.MotionDetectionEnable = True


@pytest.mark.parametrize(
    "event,trigger",
    [("OnStartUp", _choose_pattern), ("OnMotionDetected", _watch_motion)],
    ids=["inside-a-put", "inside-the-loop"],
)
def test_a_handler_may_close_its_own_control(event, trigger):
    control = kestrova.create(PROGID)
    window = control._window
    seen = []

    def handler(value):
        seen.append(value)
        control.close()

    control.on(event, handler)
    trigger(control)
    kestrova.pump(0.8)
    assert len(seen) == 1  # no event reaches the script after the close
    assert control._handle is None
    assert kestrova._lib.KpScriptDestroyWindow(window) & 0xFFFFFFFF == kestrova.E_INVALIDARG
