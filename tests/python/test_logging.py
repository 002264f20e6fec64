"""The platform's log in Python's logging: a refusal's reason arrives as a
record of the logger "kestrova" at its level; lines from other threads
arrive while the host thread pumps; without the bridge the lines go to
standard error as before."""

import logging
import socket
import threading

import pytest

import kestrova
from conftest import run_python


class Records(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []
        self.guard = threading.Lock()

    def emit(self, record):
        with self.guard:
            self.records.append(record)

    def texts(self, level=None):
        with self.guard:
            return [r.getMessage() for r in self.records if level is None or r.levelno == level]


@pytest.fixture
def records():
    handler = Records()
    logger = logging.getLogger("kestrova")
    logger.addHandler(handler)
    before_level = kestrova._lib.KpGetLogLevel()
    kestrova.log_to_python(level=logging.DEBUG)
    yield handler
    kestrova.log_to_python(False)
    kestrova._lib.KpSetLogLevel(before_level)
    logger.removeHandler(handler)
    logger.setLevel(logging.NOTSET)


# A refused call, whether it needs a running preview, and a part of the
# reason the warning gives.
REFUSALS = [
    (lambda cam: cam.StartBroadcast(18090), False, "StartBroadcast refused: no preview runs"),
    (lambda cam: cam.StartCapture("/missing/dir/x.wmv"), False, "StartCapture refused: no preview runs"),
    (lambda cam: cam.StartCapture("/missing/dir/x.wmv"), True, "'/missing/dir/x.wmv' cannot be created"),
    (lambda cam: cam.StartCapture("/missing/dir/x.avi"), True, "'/missing/dir/x.avi' cannot be created"),
]


@pytest.mark.parametrize("call,preview,reason", REFUSALS, ids=[r[2] for r in REFUSALS])
def test_a_refusal_arrives_as_a_warning_with_its_reason(records, request, call, preview, reason):
    cam = request.getfixturevalue("previewing" if preview else "cam")
    assert call(cam) is False
    assert any(reason in text for text in records.texts(logging.WARNING)), records.texts()


def test_a_broadcast_on_a_taken_port_says_which_port(records, previewing):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        assert previewing.StartBroadcast(port) is False
    assert any(f"port {port}" in text for text in records.texts(logging.WARNING)), records.texts()


@pytest.mark.parametrize(
    "platform_level,python_level",
    [(1, logging.ERROR), (2, logging.WARNING), (3, logging.INFO), (4, logging.DEBUG)],
)
def test_each_level_maps_to_pythons(records, platform_level, python_level):
    kestrova._lib.KpLogText(platform_level, f"line at {platform_level}".encode())
    assert f"line at {platform_level}" in records.texts(python_level)


def test_lines_from_other_threads_arrive_while_the_host_pumps(records):
    """Threads log while the host thread waits in pump(): each line needs
    the interpreter for the callback, which the pumping thread must not
    hold, and none may be lost."""
    count, threads = 200, 4

    def log(index):
        for line in range(count):
            kestrova._lib.KpLogText(2, f"thread {index} line {line}".encode())

    workers = [threading.Thread(target=log, args=(i,)) for i in range(threads)]
    for worker in workers:
        worker.start()
    while any(worker.is_alive() for worker in workers):
        kestrova.pump(0.05)
    for worker in workers:
        worker.join(timeout=30)
    texts = set(records.texts(logging.WARNING))
    for index in range(threads):
        for line in (0, count - 1):
            assert f"thread {index} line {line}" in texts
    assert len([t for t in texts if t.startswith("thread ")]) == count * threads


def test_without_the_bridge_lines_go_to_standard_error():
    """A child: before log_to_python() and after log_to_python(False) the
    platform writes its own line; in between the logging handler gets it."""
    done = run_python(
        "import logging, sys, kestrova\n"
        "logging.basicConfig(stream=sys.stdout, format='logged %(name)s %(levelname)s %(message)s')\n"
        "kestrova._lib.KpLogText(2, b'one')\n"
        "sys.stderr.flush()\n"
        "kestrova.log_to_python()\n"
        "kestrova._lib.KpLogText(2, b'two')\n"
        "kestrova.log_to_python(False)\n"
        "kestrova._lib.KpLogText(2, b'three')\n"
    )
    assert done.returncode == 0, done.stderr
    assert "kestrova: warning: one" in done.stderr
    assert "kestrova: warning: three" in done.stderr
    assert "two" not in done.stderr
    assert done.stdout.strip() == "logged kestrova WARNING two"


def test_the_interpreter_exits_while_a_thread_still_logs():
    """A daemon thread logs through the bridge until the interpreter is
    gone: the exit neither hangs nor crashes."""
    done = run_python(
        "import logging, threading, kestrova\n"
        "logging.basicConfig(level=logging.WARNING, format='%(message)s')\n"
        "kestrova.log_to_python()\n"
        "def spin():\n"
        "    while True:\n"
        "        kestrova._lib.KpLogText(2, b'spinning')\n"
        "threading.Thread(target=spin, daemon=True).start()\n"
        "kestrova.pump(0.2)\n"
        "print('leaving', flush=True)\n",
        timeout=60,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert "leaving" in done.stdout
