"""Stills from a script: files written by SaveCurFrame, read back by an
independent decoder, and the bytes of GetCurFrame."""

import json
import shutil
import subprocess

import pytest

import kestrova

# Type number, file name, the file's first bytes, ffprobe's codec.
FORMATS = [
    (0, "still.bmp", [b"BM"], "bmp"),
    (1, "still.jpg", [b"\xff\xd8\xff"], "mjpeg"),
    (2, "still.gif", [b"GIF87a", b"GIF89a"], "gif"),
    (3, "still.tif", [b"II*\x00", b"MM\x00*"], "tiff"),
    (4, "still.png", [b"\x89PNG\r\n\x1a\n"], "png"),
]


def probe(path):
    done = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "json", str(path)],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)["streams"][0]


@pytest.mark.parametrize("kind,name,magic,codec", FORMATS, ids=[f[1] for f in FORMATS])
def test_save_cur_frame_writes_each_format(previewing, scratch, kind, name, magic, codec):
    path = scratch / name
    assert previewing.SaveCurFrame(str(path), kind) is True
    data = path.read_bytes()
    assert any(data.startswith(m) for m in magic), data[:8]
    if shutil.which("ffprobe"):
        stream = probe(path)
        assert stream["codec_name"] == codec
        assert (stream["width"], stream["height"]) == (previewing.VideoWidth, previewing.VideoHeight)


def test_save_cur_frame_takes_a_unicode_file_name(previewing, scratch):
    path = scratch / "Bild – größer ☀.png"
    assert previewing.SaveCurFrame(str(path), 4) is True
    assert path.read_bytes().startswith(b"\x89PNG")


def test_save_cur_frame_without_a_preview_answers_false(cam, scratch):
    path = scratch / "none.png"
    assert cam.SaveCurFrame(str(path), 4) is False
    assert not path.exists()


def test_get_cur_frame_is_four_bytes_a_pixel(previewing):
    frame = previewing.GetCurFrame()
    assert type(frame) is bytes
    assert len(frame) == 4 * previewing.VideoWidth * previewing.VideoHeight
    # A picture, not a cleared buffer.
    assert len(set(frame)) > 1


def test_get_cur_frame_without_a_preview_is_black(cam):
    cam.CaptureDriverIndex = 0
    frame = cam.GetCurFrame()
    assert isinstance(frame, bytes)
    assert frame.count(0) >= len(frame) * 3 // 4
