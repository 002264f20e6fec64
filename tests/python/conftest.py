"""The scripting host's tests. The session has a registry file of its own,
chosen before the package first touches the registry; the module is
registered there, and every control is then made from its ProgID alone.

KESTROVA_PLATFORM_LIBRARY and KESTROVA_MODULE name the libraries under test
(CTest sets both); without them the package's own search applies."""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

SCRATCH = Path(tempfile.mkdtemp(prefix="kestrova-pytest-"))
os.environ["KESTROVA_REGISTRY"] = str(SCRATCH / "registry")

import kestrova  # noqa: E402  (after the registry is chosen)

SOURCE_ROOT = Path(__file__).resolve().parent.parent.parent
TEST_PATTERN = "Kestrova Test Pattern"
PROGID = "Kestrova.VideoCapture"
CLSID = "{02A67144-F2B2-4923-A931-EA1BA52A6738}"


@pytest.fixture(scope="session", autouse=True)
def registered():
    path = kestrova.register(os.environ.get("KESTROVA_MODULE"))
    yield path
    shutil.rmtree(SCRATCH, ignore_errors=True)


@pytest.fixture(autouse=True)
def no_leftover_handler_errors():
    """Each test starts and ends without an event handler's exception
    waiting for pump()."""
    kestrova._pending.clear()
    yield
    kestrova._pending.clear()


@pytest.fixture
def cam():
    with kestrova.create(PROGID) as control:
        yield control


def pattern_index(control):
    names = [control.GetCaptureDriverNameByIndex(i) for i in range(control.CaptureDriverCount)]
    assert TEST_PATTERN in names, names
    return names.index(TEST_PATTERN)


@pytest.fixture
def previewing(cam):
    """A control previewing the test pattern, with its first frames in."""
    cam.CaptureDriverIndex = pattern_index(cam)
    assert cam.StartPreview() is True
    kestrova.pump(0.4)
    yield cam
    cam.StopPreview()


@pytest.fixture
def scratch(tmp_path):
    return tmp_path


def child_environment(**extra):
    """The environment for a Python child of the test: the same libraries,
    registry and package."""
    env = dict(os.environ)
    env["KESTROVA_PLATFORM_LIBRARY"] = kestrova.library_path
    env["KESTROVA_MODULE"] = kestrova.module_path(os.environ.get("KESTROVA_MODULE"))
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(SOURCE_ROOT / "python"), env.get("PYTHONPATH")]))
    env.update(extra)
    return env


def run_python(code_or_args, timeout=60, env=None, **kwargs):
    args = [sys.executable] + (code_or_args if isinstance(code_or_args, list) else ["-c", code_or_args])
    return subprocess.run(
        args, capture_output=True, text=True, timeout=timeout, env=env or child_environment(), **kwargs
    )
