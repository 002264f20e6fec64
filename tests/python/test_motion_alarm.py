"""The motion alarm example, run as a user runs it."""

import subprocess
import sys

from conftest import SOURCE_ROOT, child_environment

EXAMPLE = SOURCE_ROOT / "examples" / "motion_alarm.py"


def run_example(*args, timeout=120):
    return subprocess.run(
        [sys.executable, str(EXAMPLE), *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=child_environment(),
    )


def test_level_zero_records_clips_that_play(tmp_path):
    out = tmp_path / "clips"
    done = run_example(
        "--seconds", "3", "--clip-seconds", "1", "--level", "0", "--device", "test pattern", "--out", str(out)
    )
    assert done.returncode == 0, done.stderr
    clips = sorted(out.glob("*.avi"))
    assert clips, done.stdout
    assert f"{len(clips)} clips" in done.stdout
    for clip in clips:
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", str(clip)],
            capture_output=True, text=True, timeout=60,
        )
        assert probe.returncode == 0, probe.stderr
        assert int(probe.stdout.strip()) > 0


def test_a_level_nothing_reaches_records_nothing(tmp_path):
    out = tmp_path / "clips"
    done = run_example("--seconds", "1.5", "--level", "100000", "--device", "test pattern", "--out", str(out))
    assert done.returncode == 0, done.stderr
    assert list(out.iterdir()) == []
    assert "0 clips" in done.stdout


def test_usage_and_bad_options():
    shown = run_example("--help")
    assert shown.returncode == 0
    for option in ("--seconds", "--out", "--level", "--clip-seconds"):
        assert option in shown.stdout
    for bad in (["--seconds", "0"], ["--clip-seconds", "-1"], ["--level", "high"], ["--device", "no such camera"]):
        done = run_example(*bad, "--out", "/tmp/kestrova-never-written")
        assert done.returncode != 0, bad
        assert done.stderr.strip(), bad
