"""The platform's log in Python's logging.

By default the platform writes its lines to standard error itself
("kestrova: warning: ..."). log_to_python() installs a callback that hands
every line to the logger "kestrova" at the matching level instead, so that a
host's own logging configuration (handlers, format, filters) applies.

Threads. The platform logs on whichever thread has something to say: the
host thread, but also its capture, writer and network threads, which Python
never made. ctypes makes such a call take the GIL for the callback; the host
thread does not hold the GIL while it waits in pump() or in a call on the
control (ctypes lets go of it around every foreign call), and the platform
holds none of its locks while it calls the callback, so a record arriving
while the host pumps neither waits on the host nor makes it wait. The
callback object is kept by this module for as long as the process runs, and
it is taken out again when the interpreter exits, before Python can no
longer run it.
"""

from __future__ import annotations

import atexit
import logging
import threading
from typing import Optional

from . import _native

LOGGER_NAME = "kestrova"

# The platform's levels (src/platform/log/Log.h) and Python's.
LOG_OFF, LOG_ERROR, LOG_WARNING, LOG_INFO, LOG_DEBUG = 0, 1, 2, 3, 4
_TO_PYTHON = {LOG_ERROR: logging.ERROR, LOG_WARNING: logging.WARNING, LOG_INFO: logging.INFO, LOG_DEBUG: logging.DEBUG}

_lib = None
_NO_CALLBACK = _native.LOG_CALLBACK()  # a null pointer: the platform's standard error again
_lock = threading.Lock()
_installed = False
_logger = logging.getLogger(LOGGER_NAME)


def _python_level(level: int) -> int:
    return _TO_PYTHON.get(level, logging.WARNING if level < LOG_ERROR else logging.DEBUG)


def platform_level(python_level: int) -> int:
    """The platform's level that tells what a logger at python_level shows."""
    if python_level <= logging.DEBUG:
        return LOG_DEBUG
    if python_level <= logging.INFO:
        return LOG_INFO
    if python_level <= logging.WARNING:
        return LOG_WARNING
    if python_level <= logging.CRITICAL:
        return LOG_ERROR
    return LOG_OFF


@_native.LOG_CALLBACK
def _on_line(context, level, text):
    # Nothing may leave here into C; logging's own handlers report their
    # failures themselves (logging.raiseExceptions).
    try:
        if _installed:
            line = text.decode("utf-8", "replace") if text else ""
            _logger.log(_python_level(level), "%s", line)
        else:
            # A line that raced the callback's removal goes where it would
            # have gone without one.
            _lib.KpLogToStandardError(level, text)
    except BaseException:  # noqa: B036 - a failure here must not reach C
        pass


def bind(library) -> None:
    global _lib
    _lib = library


def log_to_python(enable: bool = True, level: Optional[int] = None) -> logging.Logger:
    """Hands the platform's log lines to the logger "kestrova" (enable=True)
    or back to standard error (False). level, a logging level, sets the
    logger's level and which lines the platform tells to match (otherwise
    KESTROVA_LOG's setting holds: warnings and errors when it is unset).
    Answers the logger."""
    global _installed
    with _lock:
        _installed = bool(enable)
        _lib.KpSetLogCallback(_on_line if enable else _NO_CALLBACK, None)
    if level is not None:
        _logger.setLevel(level)
        _lib.KpSetLogLevel(platform_level(_logger.level))
    return _logger


def logging_to_python() -> bool:
    """Whether the platform's lines go to the logger "kestrova"."""
    return _installed


@atexit.register
def _uninstall():
    global _installed
    if _lib is not None and _installed:
        _installed = False
        _lib.KpSetLogCallback(_NO_CALLBACK, None)
