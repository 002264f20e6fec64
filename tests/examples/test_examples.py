"""The hosts of docs/hosting.md, run as their users run them.

The GUI hosts (GTK 3 in Python, Qt 5 in C++) each run under a private Xvfb
with the test pattern as the only device, press Start and Still by their
own options, and are looked at by ffmpeg's X11 grabber: the control's area
shows the picture over most of itself, in all four quarters (a control
sited before its area had a size shows it around a corner), and the
picture moves between two grabs. The C++ hosts run headless; their still
and their Windows Media clip are read back by ffprobe and decoded by
ffmpeg. Every code block of the guide must be a piece of an example, so
that what the guide shows is what the tests build and run.

The environment names the libraries (KESTROVA_PLATFORM_LIBRARY,
KESTROVA_MODULE), the package (PYTHONPATH) and the folder of the built
examples (KESTROVA_EXAMPLES_BIN); CTest sets them all."""

import json
import os
import queue
import random
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

SOURCE_ROOT = Path(__file__).resolve().parent.parent.parent
EXAMPLES = SOURCE_ROOT / "examples"
GUIDE = SOURCE_ROOT / "docs" / "hosting.md"
BIN = Path(os.environ.get("KESTROVA_EXAMPLES_BIN", SOURCE_ROOT / "build" / "default" / "bin"))
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, with the GTK bindings


@pytest.fixture(scope="module")
def environment(tmp_path_factory):
    """The hosts' environment: a registry of their own with the module
    registered in it, and the test pattern as the only capture device."""
    registry = tmp_path_factory.mktemp("registry") / "registry"
    env = dict(os.environ)
    env["KESTROVA_REGISTRY"] = str(registry)
    env["KESTROVA_SIMULATED_DEVICES"] = "pattern"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.pop("DISPLAY", None)
    done = subprocess.run(
        [sys.executable, "-c", "import kestrova; kestrova.register()"],
        env=env, capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr
    return env


@pytest.fixture
def display():
    """A private X server; Xvfb picks a free display and says which."""
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed")
    read, write = os.pipe()
    server = subprocess.Popen(
        ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
        pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
    )
    os.close(write)
    with os.fdopen(read) as numbers:
        number = numbers.readline().strip()
    assert number, "Xvfb did not come up"
    yield f":{number}"
    server.terminate()
    server.wait(10)


class Host:
    """A host process whose standard output is read line by line, by a
    thread of the test's own, so that a wait for a line has a deadline."""

    def __init__(self, command, env, cwd):
        self.lines = []
        self.process = subprocess.Popen(
            command, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def expect(self, pattern, timeout=30):
        """The match of the first line (read so far or to come) that matches."""
        regex = re.compile(pattern)
        for line in self.lines:
            if regex.search(line):
                return regex.search(line)
        end = time.monotonic() + timeout
        while True:
            try:
                line = self._queue.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                self._queue.put(None)
                break
            self.lines.append(line)
            if regex.search(line):
                return regex.search(line)
        said = "\n".join(self.lines)
        if self.process.poll() is not None:
            said += f"\nand ended with {self.process.returncode}, its errors:\n" + self.process.stderr.read()
        raise AssertionError(f"no line like {pattern!r}; the host said:\n" + said)

    def finish(self, timeout=30):
        """The exit status and the standard error, once the host has ended."""
        try:
            self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("the host did not end:\n" + "\n".join(self.lines))
        self._reader.join(10)
        while True:
            line = self._queue.get()
            if line is None:
                break
            self.lines.append(line)
        return self.process.returncode, self.process.stderr.read()


def grab(display, window):
    """The window's pixels as the X server shows them, read by ffmpeg's X11
    grabber: (width, height, RGB bytes)."""
    info = subprocess.run(
        ["xwininfo", "-display", display, "-id", str(window)], capture_output=True, text=True, timeout=30
    ).stdout
    width = int(re.search(r"Width: (\d+)", info).group(1))
    height = int(re.search(r"Height: (\d+)", info).group(1))
    done = subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-window_id", str(window),
         "-video_size", f"{width}x{height}", "-i", display,
         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
        capture_output=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert len(done.stdout) == width * height * 3, (len(done.stdout), width, height)
    return width, height, done.stdout


def lit_share(width, height, pixels, left, top, right, bottom):
    """The share of the pixels in the box that are not the control's black."""
    lit = 0
    for y in range(top, bottom):
        row = pixels[(y * width + left) * 3:(y * width + right) * 3]
        lit += sum(1 for x in range(0, len(row), 3) if row[x] > 24 or row[x + 1] > 24 or row[x + 2] > 24)
    return lit / ((right - left) * (bottom - top))


def differing_pixels(first, second):
    return sum(1 for x in range(0, len(first), 3) if first[x:x + 3] != second[x:x + 3])


def probe(path):
    """ffprobe's streams and format of a file, as {'streams': [...], 'format': {...}}."""
    done = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries",
         "stream=codec_type,codec_name,width,height:format=format_name,duration", "-of", "json", str(path)],
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


GUI_HOSTS = {
    "gtk": lambda still: [SYSTEM_PYTHON, str(EXAMPLES / "gtk" / "gtk_host.py"), "--still", still],
    "qt": lambda still: [str(BIN / "qt_host"), "--still", still],
}


def _gtk_missing():
    if not os.path.exists(SYSTEM_PYTHON):
        return True
    done = subprocess.run(
        [SYSTEM_PYTHON, "-c", "import gi; gi.require_version('Gtk', '3.0'); gi.require_version('GdkX11', '3.0')"],
        capture_output=True,
    )
    return done.returncode != 0


@pytest.mark.parametrize("name", sorted(GUI_HOSTS))
def test_a_gui_host_shows_the_live_picture_in_its_area(name, environment, display, tmp_path):
    if name == "gtk" and _gtk_missing():
        pytest.skip("GTK 3 for Python is not installed")
    if name == "qt" and not (BIN / "qt_host").exists():
        pytest.skip("the Qt example was not built (Qt 5 Widgets not found)")
    env = dict(environment, DISPLAY=display, XDG_RUNTIME_DIR=str(tmp_path))
    still = tmp_path / "still.png"
    # The host presses Stop after 6 s and closes its window after 8 s.
    presses = ["--start", "--still-after", "1.5", "--stop-after", "6", "--seconds", "8"]
    host = Host(GUI_HOSTS[name](str(still)) + presses, env, tmp_path)
    try:
        area = int(host.expect(r"^area (0x[0-9a-f]+)$").group(1), 16)
        assert host.expect(r"^previewing (.*)$").group(1) == "Kestrova Test Pattern"
        host.expect(r"^saved ")
        width, height, first = grab(display, area)
        assert (width, height) == (640, 480)
        # The picture fills the area: each quarter is mostly lit (the test
        # pattern's bars, its counter band at the bottom is partly dark).
        quarters = [(0, 0, 320, 240), (320, 0, 640, 240), (0, 240, 320, 480), (320, 240, 640, 480)]
        shares = [lit_share(width, height, first, *box) for box in quarters]
        assert min(shares) > 0.5, shares
        # It is live: the counter, the square and the clock move.
        deadline = time.monotonic() + 10
        while True:
            time.sleep(0.3)
            _, _, second = grab(display, area)
            changed = differing_pixels(first, second)
            if changed > 50 or time.monotonic() > deadline:
                break
        assert changed > 50, "the picture did not change between two grabs"
        # Stopped, the area is the control's black again.
        host.expect(r"^stopped$")
        _, _, stopped = grab(display, area)
        assert lit_share(width, height, stopped, 0, 0, width, height) < 0.01
    finally:
        code, err = host.finish()
    assert code == 0, err
    streams = probe(still)["streams"]
    assert [(s["codec_name"], s["width"], s["height"]) for s in streams] == [("png", 640, 480)]


# Each host's command, and a line it must print: the Python host counts
# the motion reports of its 2.5 s of preview, one at every check (250 ms)
# while the test pattern's square moves, not one at the start of motion.
HEADLESS_HOSTS = {
    "minimal_host": (lambda: [str(BIN / "minimal_host")], r"^recorded .*; motion at the last check: yes$"),
    "com_host": (lambda: [str(BIN / "com_host")], r"^motion at the last check: yes$"),
    "minimal_host.py": (
        lambda: [sys.executable, str(EXAMPLES / "minimal_host.py")],
        r"^recorded .*; ([5-9]|[1-9][0-9]+) motion reports, [1-9][0-9]* with motion$",
    ),
}


@pytest.mark.parametrize("name", sorted(HEADLESS_HOSTS))
def test_the_headless_host_saves_a_still_and_records_two_seconds_of_wmv(name, environment, tmp_path):
    command, expected = HEADLESS_HOSTS[name]
    host = Host(command() + [str(tmp_path)], environment, tmp_path)
    code, err = host.finish(timeout=60)
    assert code == 0, "\n".join(host.lines) + err
    assert "previewing Kestrova Test Pattern" in "\n".join(host.lines)
    host.expect(expected, timeout=0)

    still = probe(tmp_path / "still.jpg")
    assert [(s["codec_name"], s["width"], s["height"]) for s in still["streams"]] == [("mjpeg", 640, 480)]

    clip = tmp_path / "clip.wmv"
    found = probe(clip)
    assert found["format"]["format_name"] == "asf"
    kinds = {s["codec_type"]: s["codec_name"] for s in found["streams"]}
    assert kinds.get("video") in ("wmv1", "wmv2"), kinds
    assert kinds.get("audio") == "wmav2", kinds
    assert 1.5 <= float(found["format"]["duration"]) <= 3.0, found["format"]
    decoded = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", str(clip), "-f", "null", "-"], capture_output=True, text=True, timeout=60
    )
    assert decoded.returncode == 0 and decoded.stderr == "", decoded.stderr


def test_the_guides_simulated_devices_command_records_from_its_fake(environment, tmp_path):
    command = re.search(r"^KESTROVA_SIMULATED_DEVICES='([^']*)' build/default/bin/minimal_host$",
                        GUIDE.read_text(), re.M)
    assert command, "the guide's command with simulated devices is gone"
    host = Host([str(BIN / "minimal_host"), str(tmp_path)],
                dict(environment, KESTROVA_SIMULATED_DEVICES=command.group(1)), tmp_path)
    code, err = host.finish(timeout=60)
    assert code == 0, "\n".join(host.lines) + err
    assert "previewing Door" in host.lines
    kinds = sorted(s["codec_type"] for s in probe(tmp_path / "clip.wmv")["streams"])
    assert kinds == ["audio", "video"]


def free_port():
    """A port free now and below the kernel's range of ephemeral ports, so
    that no other test's outgoing connection takes it as its own port in the
    seconds before the host listens on it."""
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    generator = random.Random()
    for _ in range(200):
        port = generator.randrange(max(1024, low - 12000), low)
        with socket.socket() as probe_socket:
            try:
                probe_socket.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port below the ephemeral range")


def test_the_com_host_meets_the_one_writer_and_the_one_thread_and_broadcasts(environment, tmp_path):
    port = free_port()
    host = Host([str(BIN / "com_host"), str(tmp_path), str(port)], dict(environment, KESTROVA_LOG="warning"), tmp_path)
    try:
        host.expect(f"^broadcasting on port {port}$", timeout=60)
        # A player of the broadcast: ffmpeg reads a second of it.
        played = subprocess.run(
            ["ffmpeg", "-v", "error", "-rw_timeout", "10000000", "-i", f"http://127.0.0.1:{port}/",
             "-t", "1", "-f", "null", "-"],
            capture_output=True, text=True, timeout=60,
        )
        assert played.returncode == 0, played.stderr
    finally:
        code, err = host.finish(timeout=60)
    out = "\n".join(host.lines)
    assert code == 0, out + err
    assert "broadcast while recording: refused" in out
    assert "a call from another thread: 0x8001010E (RPC_E_WRONG_THREAD)" in out
    assert "the clients changed" in out
    # The refusal says why, once, in the log.
    assert err.count("StartBroadcast refused: a recording runs") == 1, err


def _code_blocks(text):
    """(language, [lines]) of each fenced block of a Markdown text."""
    blocks = []
    for found in re.finditer(r"^```(\w*)\n(.*?)^```", text, re.M | re.S):
        blocks.append((found.group(1), found.group(2).splitlines()))
    return blocks


def _pieces(lines):
    """The runs of lines between elisions ('...' alone, or as a comment)."""
    pieces, current = [], []
    for line in lines:
        if line.strip() in ("...", "// ...", "# ..."):
            if current:
                pieces.append(current)
            current = []
        elif line.strip():
            current.append(line.strip())
    if current:
        pieces.append(current)
    return pieces


def _contains(haystack, needle):
    return any(haystack[k:k + len(needle)] == needle for k in range(len(haystack) - len(needle) + 1))


def missing_samples(guide, sources):
    """The pieces of the guide's code blocks (all but shell commands) that
    are in none of the sources, each a list of stripped lines; sources maps
    names to their stripped non-empty lines."""
    missing = []
    for language, lines in _code_blocks(guide):
        if language == "sh":
            continue
        for piece in _pieces(lines):
            if not any(_contains(source, piece) for source in sources.values()):
                missing.append(piece)
    return missing


def test_every_sample_of_the_guide_is_a_piece_of_an_example():
    sources = {}
    for path in sorted(EXAMPLES.rglob("*")):
        if path.suffix in (".cc", ".h", ".py", ".txt"):
            sources[path] = [line.strip() for line in path.read_text().splitlines() if line.strip()]
    guide = GUIDE.read_text()
    assert _code_blocks(guide), "the guide has no code sample"
    missing = missing_samples(guide, sources)
    assert not missing, "these samples of the guide are in no example:\n\n" + "\n\n".join(
        "\n".join(piece) for piece in missing
    )


SOURCE = {"a.cc": ["int a = 1;", "int b = 2;", "int c = 3;"]}


@pytest.mark.parametrize(
    "guide, missing",
    [
        # Pieces between elisions are looked for each on its own, indented
        # or not, blank lines left out.
        ("```cpp\n  int a = 1;\n\n// ...\nint c = 3;\n```\n", []),
        # A changed line is caught, and so are lines in another order.
        ("```cpp\nint a = 1;\nint b = 20;\n```\n", [["int a = 1;", "int b = 20;"]]),
        ("```cpp\nint b = 2;\nint a = 1;\n```\n", [["int b = 2;", "int a = 1;"]]),
        # A block without a language is a sample too; shell commands are not.
        ("```\nint d = 4;\n```\n```sh\nmake\n```\n", [["int d = 4;"]]),
    ],
)
def test_a_sample_that_is_no_example_is_named(guide, missing):
    assert missing_samples(guide, SOURCE) == missing
