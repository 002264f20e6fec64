"""A registry file that cannot be read is told apart from a ProgID that is
not registered: create() raises with the file's name, the line and what is
wrong there, and the file is kept as it was."""

import pytest

from conftest import PROGID, run_python, child_environment

MAGIC = "KESTROVA REGISTRY 1\n"

CREATE = """
import kestrova
try:
    kestrova.create({progid!r})
except kestrova.ComError as error:
    print(hex(error.hresult))
    print(str(error))
else:
    print("created")
"""


@pytest.mark.parametrize(
    "text,where",
    [
        (MAGIC + 'value "v" sz "x"\nkey\nend\n', ":2: a value without a key"),
        (MAGIC + 'key\nkey "Kestrova.VideoCapture"\n', ':4: the file ends before its "end" line: it was cut short'),
        (MAGIC + "key\n[Kestrova.VideoCapture]\nend\n", ":3: a line that is neither a key nor a value"),
        (MAGIC + 'key\nkey "A\\q"\nend\n', ":3: an unknown escape \\q"),
        ("\x00\x01\x02garbage\n", ':1: not a registry file: the first line is not "KESTROVA REGISTRY 1"'),
        ("", ': the file is empty; a registry file starts with the line "KESTROVA REGISTRY 1"'),
    ],
    ids=["value-without-key", "cut-short", "neither-key-nor-value", "bad-escape", "binary", "empty"],
)
def test_a_damaged_registry_says_where_and_what(tmp_path, text, where):
    registry = tmp_path / "registry"
    registry.write_bytes(text.encode("latin-1"))
    result = run_python(CREATE.format(progid=PROGID), env=child_environment(KESTROVA_REGISTRY=str(registry)))
    assert result.returncode == 0, result.stderr
    hresult, message = result.stdout.splitlines()[:2]
    assert hresult == "0x800703f1"  # HRESULT_FROM_WIN32(ERROR_BADDB)
    assert f"{registry}{where}" in message
    assert registry.read_bytes() == text.encode("latin-1")


def test_a_missing_progid_in_a_sound_registry_names_no_file(tmp_path):
    registry = tmp_path / "registry"
    registry.write_text(MAGIC + "key\nend\n")
    result = run_python(CREATE.format(progid=PROGID), env=child_environment(KESTROVA_REGISTRY=str(registry)))
    assert result.returncode == 0, result.stderr
    hresult, message = result.stdout.splitlines()[:2]
    assert hresult == "0x800401f3"  # CO_E_CLASSSTRING
    assert "is no registered ProgID" in message
    assert f"{registry}:" not in message
