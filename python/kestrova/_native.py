"""The platform library through ctypes: finding and loading it, the VARIANT
layout it uses, and the prototypes of its scripting-host functions
(src/platform/script/ScriptHost.h)."""

import ctypes
import ctypes.util
import os
import sysconfig
from pathlib import Path

LIBRARY_NAME = "libkestrova-platform.so"
MODULE_NAME = "libKestrova.so"

PACKAGE_DIR = Path(__file__).resolve().parent
# The repository root when the package is used from the source tree
# (python/kestrova/_native.py).
SOURCE_ROOT = PACKAGE_DIR.parent.parent
BUILD_LIBRARY = SOURCE_ROOT / "build" / "default" / "lib" / LIBRARY_NAME


class _VariantValue(ctypes.Union):
    _fields_ = [
        ("llVal", ctypes.c_int64),
        ("ullVal", ctypes.c_uint64),
        ("lVal", ctypes.c_int32),
        ("ulVal", ctypes.c_uint32),
        ("iVal", ctypes.c_int16),
        ("uiVal", ctypes.c_uint16),
        ("cVal", ctypes.c_int8),
        ("bVal", ctypes.c_uint8),
        ("fltVal", ctypes.c_float),
        ("dblVal", ctypes.c_double),
        ("boolVal", ctypes.c_int16),
        ("pointer", ctypes.c_void_p),
        ("record", ctypes.c_void_p * 2),
    ]


class VARIANT(ctypes.Structure):
    """24 bytes: the type, three reserved words, then a 16-byte value at
    offset 8, as the platform lays it out."""

    _fields_ = [
        ("vt", ctypes.c_uint16),
        ("wReserved1", ctypes.c_uint16),
        ("wReserved2", ctypes.c_uint16),
        ("wReserved3", ctypes.c_uint16),
        ("value", _VariantValue),
    ]


assert ctypes.sizeof(VARIANT) == 24 and VARIANT.value.offset == 8

VARIANT_P = ctypes.POINTER(VARIANT)
EVENT_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, VARIANT_P, ctypes.c_uint32)
LOG_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p)


def in_folder(folder, name):
    """The file of the library `name` in folder: the name itself (the
    development link), else its versioned name (the SONAME link, the one a
    runtime-only install has: libkestrova-platform.so.0), else the name
    itself, which does not exist, for the report."""
    folder = Path(folder)
    plain = folder / name
    if plain.exists():
        return str(plain)
    try:
        versioned = [
            entry for entry in folder.glob(name + ".*") if entry.name[len(name) + 1 :].replace(".", "").isdigit()
        ]
    except OSError:
        versioned = []
    if versioned:
        # The shortest is the SONAME (name.0), which follows the installed version.
        return str(min(versioned, key=lambda entry: (len(entry.name), entry.name)))
    return str(plain)


def _installed_folders():
    """The library folders of the prefix the package is installed under:
    <prefix>/lib/python3/dist-packages/kestrova (a system install) or
    <prefix>/lib/python3.X/site-packages/kestrova (a venv, pip --prefix)
    next to <prefix>/lib, where cmake --install puts the libraries, and its
    multiarch and lib64 neighbours."""
    package = PACKAGE_DIR
    for parent in package.parents:
        if parent.name in ("site-packages", "dist-packages"):
            libdir = parent.parent.parent  # <prefix>/lib (above python3.X)
            prefix = libdir.parent
            folders = [libdir]
            multiarch = sysconfig.get_config_var("MULTIARCH")
            if multiarch:
                folders.append(libdir / multiarch)
                folders.append(prefix / "lib" / multiarch)
            folders += [prefix / "lib", prefix / "lib64"]
            unique = []
            for folder in folders:
                if folder not in unique:
                    unique.append(folder)
            return unique
    return []


def _from_source_tree():
    """Whether the package is imported from the repository's python/ folder."""
    return PACKAGE_DIR == SOURCE_ROOT / "python" / "kestrova" and (SOURCE_ROOT / "CMakeLists.txt").is_file()


def candidates():
    """Where the platform library is looked for, in order, as (origin, path)
    pairs, and whether the first is an explicit choice (then it is the only
    one tried: a wrong setting is reported rather than passed over for
    another copy of the library)."""
    folder = os.environ.get("KESTROVA_LIBRARY_DIR")
    if folder:
        return [("KESTROVA_LIBRARY_DIR", in_folder(folder, LIBRARY_NAME))], True
    named = os.environ.get("KESTROVA_PLATFORM_LIBRARY")
    if named:
        return [("KESTROVA_PLATFORM_LIBRARY", named)], True
    found = []
    if _from_source_tree():
        found.append(("the build tree", str(BUILD_LIBRARY)))
    for folder in _installed_folders():
        found.append(("the installed prefix", in_folder(folder, LIBRARY_NAME)))
    system = ctypes.util.find_library("kestrova-platform")
    found.append(("the system loader", system or LIBRARY_NAME))
    return found, False


def _loaded_path(path):
    """The file the loader took for path (a bare name is searched for)."""
    if os.sep in path:
        return os.path.abspath(path)
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                name = line.rstrip("\n").split(" ")[-1]
                if os.path.basename(name) == path:
                    return name
    except OSError:
        pass
    return path


def load_library():
    """The platform library and the path it was loaded from; ImportError,
    naming every place looked at and why each failed, when none would load."""
    found, explicit = candidates()
    failures = []
    for origin, path in found:
        if os.sep in path and not os.path.exists(path):
            failures.append(f"{path} (from {origin}): no such file")
            continue
        try:
            library = ctypes.CDLL(path)
        except OSError as error:
            failures.append(f"{path} (from {origin}): {error}")
            continue
        return library, _loaded_path(path)
    hint = (
        "set KESTROVA_LIBRARY_DIR to the folder that holds it"
        if explicit
        else "build it (cmake --build build/default), install it, or set KESTROVA_LIBRARY_DIR to its folder"
    )
    raise ImportError(
        f"kestrova: cannot load the platform library {LIBRARY_NAME}; tried " + "; ".join(failures) + f". {hint}."
    )


def _prototype(library, name, restype, *argtypes):
    function = getattr(library, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


OPTIONAL_FUNCTIONS = {
    "KpScriptInstallSimulatedDevices": (ctypes.c_int32, ctypes.c_char_p),
}


def bind(library):
    """The functions used by the package, with their C types."""
    c_int32, c_uint32, c_void_p = ctypes.c_int32, ctypes.c_uint32, ctypes.c_void_p
    p_int32, p_uint32, p_void = ctypes.POINTER(c_int32), ctypes.POINTER(c_uint32), ctypes.POINTER(c_void_p)
    functions = {
        "KpScriptVariantSize": (c_uint32,),
        "KpScriptErrorDescription": (ctypes.c_char_p,),
        "KpScriptErrorArgument": (c_int32,),
        "KpLastRegistryError": (ctypes.c_char_p,),
        "KpScriptSetRegistryPath": (c_int32, ctypes.c_char_p),
        "KpScriptInitialize": (c_int32, c_int32, ctypes.c_char_p),
        "KpScriptCreateWindow": (c_int32, ctypes.c_uint64, c_int32, c_int32, c_int32, p_void),
        "KpScriptDestroyWindow": (c_int32, c_void_p),
        "KpScriptCreateObject": (c_int32, ctypes.c_char_p, p_void),
        "KpScriptSiteObject": (c_int32, c_void_p, c_void_p),
        "KpScriptReleaseObject": (c_int32, c_void_p),
        "KpScriptGetMember": (c_int32, c_void_p, ctypes.c_char_p, p_int32, p_int32),
        "KpScriptInvoke": (c_int32, c_void_p, c_int32, ctypes.c_uint16, VARIANT_P, c_uint32, VARIANT_P),
        "KpScriptConnectEvents": (c_int32, c_void_p, EVENT_CALLBACK, c_void_p, p_uint32),
        "KpScriptDisconnectEvents": (c_int32, c_void_p, c_uint32),
        "KpScriptGetEventId": (c_int32, c_void_p, ctypes.c_char_p, p_int32),
        "KpScriptPump": (c_int32, c_uint32),
        "KpScriptPostQuit": (None,),
        "KpVariantFromInt64": (c_int32, VARIANT_P, ctypes.c_int64),
        "KpVariantFromDouble": (c_int32, VARIANT_P, ctypes.c_double),
        "KpVariantFromBool": (c_int32, VARIANT_P, c_int32),
        "KpVariantFromUtf8": (c_int32, VARIANT_P, ctypes.c_char_p, c_uint32),
        "KpVariantFromBytes": (c_int32, VARIANT_P, ctypes.c_char_p, c_uint32),
        "KpVariantFromObject": (c_int32, VARIANT_P, c_void_p),
        "KpVariantGetUtf8": (c_int32, VARIANT_P, ctypes.c_char_p, c_uint32, p_uint32),
        "KpVariantGetBytes": (c_int32, VARIANT_P, ctypes.c_char_p, c_uint32, p_uint32),
        "KpVariantGetObject": (c_int32, VARIANT_P, p_void),
        "VariantClear": (c_int32, VARIANT_P),
        "SysStringLen": (c_uint32, c_void_p),
        "SysFreeString": (None, c_void_p),
        "KpSetLogCallback": (None, LOG_CALLBACK, c_void_p),
        "KpSetLogLevel": (None, ctypes.c_int),
        "KpGetLogLevel": (ctypes.c_int,),
        "KpLogText": (None, ctypes.c_int, ctypes.c_char_p),
        "KpLogToStandardError": (None, ctypes.c_int, ctypes.c_char_p),
    }
    for name, (restype, *argtypes) in functions.items():
        try:
            _prototype(library, name, restype, *argtypes)
        except AttributeError:
            raise ImportError(
                f"kestrova: the platform library {library._name} has no {name}; "
                "it is older than this package (rebuild it)"
            ) from None
    # Newer than some builds of the library: install_devices() says so when
    # it is missing, and nothing else needs it.
    for name, (restype, *argtypes) in OPTIONAL_FUNCTIONS.items():
        if hasattr(library, name):
            _prototype(library, name, restype, *argtypes)
    if library.KpScriptVariantSize() != ctypes.sizeof(VARIANT):
        raise ImportError("kestrova: the platform library's VARIANT is not 24 bytes")
    return library
