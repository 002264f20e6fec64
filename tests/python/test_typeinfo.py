"""The control's members as the type information tells them: dir(), the
docstrings and signatures help() shows, and arguments by name. The kestrova
tool's typelib command reads the same type library with the platform's C++
reader, so its listing is the independent account the package must agree
with."""

import inspect
import os
import pydoc
import re
import subprocess
from pathlib import Path

import pytest

import kestrova

# "[id(8), method] SaveCurFrame(BSTR FileName, long Type, [out, retval] VARIANT_BOOL* pVal) "help""
LINE = re.compile(r'^\s+\[id\((-?\d+)\), (method|propget|propput|propputref)\] (\w+)\((.*)\) "(.*)"$')


def tool():
    module = Path(kestrova.module_path(os.environ.get("KESTROVA_MODULE")))
    found = module.parent.parent / "bin" / "kestrova"
    if not found.is_file():
        pytest.skip(f"no kestrova tool at {found}")
    return found


def typelib_members(interface="IVideoCapture"):
    """{name: (dispid, kinds, [input parameter names], help)} of one
    interface, from the tool's listing."""
    # The tool carries its own sanitizer runtime when it has one: the one
    # preloaded into this interpreter would clash with it.
    env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    done = subprocess.run(
        [str(tool()), "typelib", "--module", kestrova.module_path(os.environ.get("KESTROVA_MODULE"))],
        capture_output=True, text=True, timeout=60, env=env,
    )
    assert done.returncode == 0, done.stderr
    members, inside = {}, False
    for line in done.stdout.splitlines():
        if line.startswith(("interface ", "dispinterface ")):
            inside = line.split()[1] == interface
            continue
        found = LINE.match(line) if inside else None
        if not found:
            continue
        dispid, kind, name, params, help_text = found.groups()
        # Commas inside [...] separate attributes, not parameters.
        parts = filter(None, (p.strip() for p in re.split(r",(?![^\[]*\])", params)))
        inputs = [p.split()[-1] for p in parts if "retval" not in p]
        entry = members.setdefault(name, [int(dispid), set(), [], help_text])
        entry[1].add(kind)
        if kind == "method":
            entry[2] = inputs
    assert members, done.stdout
    return members


def test_dir_and_docstrings_agree_with_the_type_library(cam):
    members = typelib_members()
    listed = set(dir(cam))
    assert set(members) <= listed, sorted(set(members) - listed)
    cls = type(cam)
    for name, (dispid, kinds, inputs, help_text) in members.items():
        attribute = inspect.getattr_static(cls, name)
        doc = attribute.__doc__
        assert help_text in doc, (name, doc)
        if "method" in kinds:
            parameters = list(inspect.signature(getattr(cam, name)).parameters)
            assert parameters == inputs, name
            assert f"{name}({', '.join(inputs)}" in re.sub(r": \w+", "", doc), doc
        else:
            assert isinstance(attribute, property), name
            access = {frozenset({"propget"}): "read-only", frozenset({"propput"}): "write-only"}
            assert access.get(frozenset(kinds), "read and write") in doc, (name, kinds, doc)


def test_help_of_a_method_shows_its_signature_and_help_string(cam):
    text = pydoc.render_doc(cam.SaveCurFrame, renderer=pydoc.plaintext)
    assert "SaveCurFrame(FileName: str, Type: int) -> bool" in text
    assert "Saves current video frame as image file." in text
    assert cam.SaveCurFrame.__name__ == "SaveCurFrame"
    # help() of the object itself lists the properties with their help.
    whole = pydoc.render_doc(cam, renderer=pydoc.plaintext)
    assert "Brightness" in whole and "Gets or sets brightness offset." in whole


@pytest.mark.parametrize(
    "args,kwargs,error",
    [
        ((), {"Index": 0}, None),
        ((0,), {}, None),
        ((), {"index": 0}, "not one of its arguments"),
        ((0,), {"Index": 0}, "given twice"),
        ((0,), {"Extra": 1}, "not one of its arguments"),
        ((0, 1), {"Index": 0}, "takes 1 arguments"),
    ],
)
def test_methods_take_their_arguments_by_name(cam, args, kwargs, error):
    if error is None:
        assert cam.GetCaptureDriverNameByIndex(*args, **kwargs) == cam.GetCaptureDriverNameByIndex(0)
        return
    with pytest.raises(TypeError, match=error):
        cam.GetCaptureDriverNameByIndex(*args, **kwargs)


def test_a_missing_argument_before_a_named_one_is_refused(previewing, scratch):
    with pytest.raises(TypeError, match="missing its argument 'FileName'"):
        previewing.SaveCurFrame(Type=kestrova.StillType.PNG)
    path = scratch / "named.png"
    assert previewing.SaveCurFrame(Type=kestrova.StillType.PNG, FileName=str(path)) is True
    assert path.read_bytes().startswith(b"\x89PNG")


def test_typed_members_keep_the_late_bound_behaviour(cam):
    # Names are still matched without regard to case, as IDispatch does,
    # and the kinds still decide what an attribute may do.
    cam.brightness = 12
    assert cam.Brightness == 12
    with pytest.raises(kestrova.MemberError, match="read-only"):
        cam.CaptureDriverCount = 3
    with pytest.raises(kestrova.MemberError):
        cam.NoSuchMember
    cam.close()
    with pytest.raises(kestrova.ComError, match="closed"):
        cam.Brightness
