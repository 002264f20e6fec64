"""The package as a user installs it: pip into a fresh virtual environment
without the network, imported from a folder outside the source tree, the
native libraries found by the variable or by the installed layout, and the
motion alarm example run from there against a scripted simulated camera."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import kestrova
from conftest import SOURCE_ROOT

EXAMPLE = SOURCE_ROOT / "examples" / "motion_alarm.py"


def project_version():
    text = (SOURCE_ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*Kestrova\s+VERSION\s+([0-9][0-9.]*)", text)
    assert found, "no project(Kestrova VERSION ...) in CMakeLists.txt"
    return found.group(1)


def bare_environment(**extra):
    """An environment without the test's own choices of libraries and
    package, as a user's shell has it (the registry stays the session's)."""
    env = {
        key: value
        for key, value in os.environ.items()
        if key not in ("PYTHONPATH", "KESTROVA_PLATFORM_LIBRARY", "KESTROVA_MODULE", "KESTROVA_LIBRARY_DIR")
    }
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A venv with the package pip-installed from a copy of python/ (pip
    builds in the folder it is given, which stays the source tree's own).
    Debian's setuptools builds a wheel only with python3-wheel, which a venv
    sees through --system-site-packages."""
    root = tmp_path_factory.mktemp("venv")
    source = root / "src"
    shutil.copytree(SOURCE_ROOT / "python", source, ignore=shutil.ignore_patterns("__pycache__", "*.egg-info", "build"))
    env = bare_environment()
    made = subprocess.run(
        [sys.executable, "-m", "venv", "--system-site-packages", str(root / "v")],
        capture_output=True, text=True, timeout=120, env=env,
    )
    assert made.returncode == 0, made.stderr
    python = root / "v" / "bin" / "python"
    installed = subprocess.run(
        [str(python), "-m", "pip", "install", "--no-index", "--no-build-isolation", "--no-deps", str(source)],
        capture_output=True, text=True, timeout=240, env=env,
    )
    assert installed.returncode == 0, installed.stdout + installed.stderr
    return root, python


def run_in(venv, code, cwd, **env):
    _, python = venv
    return subprocess.run(
        [str(python), "-c", code], capture_output=True, text=True, timeout=120, cwd=cwd, env=bare_environment(**env)
    )


def library_dir():
    return str(Path(kestrova.library_path).parent)


def test_the_version_is_the_projects():
    assert kestrova.__version__ == project_version()


def test_installed_package_finds_the_libraries_named_by_the_variable(venv, tmp_path):
    root, _ = venv
    done = run_in(
        venv,
        "import importlib.metadata, kestrova\n"
        "print(kestrova.__file__)\n"
        "print(kestrova.library_path)\n"
        "print(kestrova.__version__, importlib.metadata.version('kestrova'))\n"
        "cam = kestrova.create('Kestrova.VideoCapture')\n"
        "print(cam.GetCaptureDriverNameByIndex(0))\n"
        "cam.close()\n",
        tmp_path,
        KESTROVA_LIBRARY_DIR=library_dir(),
    )
    assert done.returncode == 0, done.stderr
    package, library, versions, device = done.stdout.splitlines()
    assert Path(package).is_relative_to(root / "v"), package
    assert (Path(package).parent / "py.typed").is_file()  # type checkers read its hints
    assert Path(library) == Path(library_dir()) / "libkestrova-platform.so"
    assert versions == f"{project_version()} {project_version()}"
    assert device


# The names a prefix's library folder holds: with the development links, or
# only the versioned ones a runtime install has (the SONAME's link and the
# file), where the SONAME is the one to load.
LAYOUTS = {
    "development": (["libkestrova-platform.so", "libKestrova.so"], "libkestrova-platform.so", "libKestrova.so"),
    "runtime": (
        ["libkestrova-platform.so.0", "libkestrova-platform.so.0.1.0", "libKestrova.so.0", "libKestrova.so.0.1.0"],
        "libkestrova-platform.so.0",
        "libKestrova.so.0",
    ),
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
def test_installed_package_finds_libraries_installed_beside_it(venv, tmp_path, layout):
    """cmake --install puts the libraries in <prefix>/lib, the package under
    <prefix>/lib/python3.X/site-packages: found with no variable set."""
    root, _ = venv
    names, platform, module = LAYOUTS[layout]
    prefix_lib = root / "v" / "lib"
    for name in names:
        source = "libKestrova.so" if name.startswith("libKestrova") else "libkestrova-platform.so"
        shutil.copy2(Path(library_dir()) / source, prefix_lib / name)
    try:
        done = run_in(venv, "import kestrova; print(kestrova.library_path); print(kestrova.module_path())", tmp_path)
    finally:
        for name in names:
            (prefix_lib / name).unlink()
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [str(prefix_lib / platform), str(prefix_lib / module)]


def test_a_package_installed_as_cmake_does_finds_its_prefix(tmp_path):
    """cmake --install: the package folder as it is under
    <prefix>/lib/python3/dist-packages, the runtime's versioned libraries in
    <prefix>/lib."""
    prefix_lib = tmp_path / "prefix" / "lib"
    shutil.copytree(
        SOURCE_ROOT / "python" / "kestrova",
        prefix_lib / "python3" / "dist-packages" / "kestrova",
        ignore=shutil.ignore_patterns("__pycache__"),
    )
    shutil.copy2(Path(library_dir()) / "libkestrova-platform.so", prefix_lib / "libkestrova-platform.so.0")
    done = subprocess.run(
        [sys.executable, "-c", "import kestrova; print(kestrova.library_path)"],
        capture_output=True, text=True, timeout=60, cwd=tmp_path,
        env=bare_environment(PYTHONPATH=str(prefix_lib / "python3" / "dist-packages")),
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(prefix_lib / "libkestrova-platform.so.0")


@pytest.mark.parametrize(
    "variable,expected",
    [
        # Nothing set, nothing installed: every place is named.
        (None, ["the installed prefix", "/v/lib/libkestrova-platform.so", "the system loader"]),
        # A wrong folder is reported, not passed over for another copy.
        ("empty", ["KESTROVA_LIBRARY_DIR", "no such file"]),
    ],
)
def test_an_import_that_finds_nothing_names_where_it_looked(venv, tmp_path, variable, expected):
    extra = {}
    if variable == "empty":
        (tmp_path / "empty").mkdir()
        extra["KESTROVA_LIBRARY_DIR"] = str(tmp_path / "empty")
        expected = expected + [str(tmp_path / "empty" / "libkestrova-platform.so")]
    done = run_in(venv, "import kestrova", tmp_path, **extra)
    assert done.returncode != 0
    assert "ImportError" in done.stderr
    for text in expected:
        assert text in done.stderr, done.stderr
    assert "the build tree" not in done.stderr  # not imported from the source folder


def test_motion_alarm_sees_one_motion_of_a_scripted_camera(venv, tmp_path):
    # The camera stands still for 4 s, moves for 0.8 s, then stands still.
    # Starting and stopping a clip restart the device's stream, and with it
    # the scene from its beginning, so the 4 s of stillness also keep a
    # second motion out of the 7 s watched.
    _, python = venv
    out = tmp_path / "clips"
    done = subprocess.run(
        [
            str(python), str(EXAMPLE),
            "--fake-devices", "fake:name=Door,fps=20,motion=still:4s/move:800ms/still:600s",
            "--device", "Door", "--seconds", "7", "--interval", "200",
            "--start-after", "2", "--end-after", "3", "--out", str(out),
        ],
        capture_output=True, text=True, timeout=120, cwd=tmp_path,
        env=bare_environment(KESTROVA_LIBRARY_DIR=library_dir()),
    )
    assert done.returncode == 0, done.stdout + done.stderr
    lines = done.stdout.splitlines()
    assert lines.count("motion started") == 1, done.stdout
    assert lines.count("motion ended") == 1, done.stdout
    assert lines.index("motion started") < lines.index("motion ended")
    clips = sorted(out.glob("*.avi"))
    assert len(clips) == 1, done.stdout
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
         "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", str(clips[0])],
        capture_output=True, text=True, timeout=60,
    )
    assert probe.returncode == 0, probe.stderr
    assert int(probe.stdout.strip()) > 0


def test_motion_alarm_refuses_a_bad_device_spec(venv, tmp_path):
    _, python = venv
    done = subprocess.run(
        [str(python), str(EXAMPLE), "--fake-devices", "fake:fps=0", "--out", str(tmp_path / "clips")],
        capture_output=True, text=True, timeout=60, cwd=tmp_path,
        env=bare_environment(KESTROVA_LIBRARY_DIR=library_dir()),
    )
    assert done.returncode == 2
    assert "fps" in done.stderr, done.stderr
