#!/usr/bin/env python3
"""Kestrova as a host's developer meets it once installed.

One install into an empty prefix (the `install` case, which the others
need), then each case uses that prefix the way a user would: the headers
compiled alone, a host built with find_package(Kestrova) and with
pkg-config, run against the installed and registered module, its files read
back by ffprobe; the man page rendered by man (skipped, status 77, where man
is not installed), the completion run by bash;
a module that moved after it was registered.

usage: check_sdk.py CASE --build BUILD_DIR --prefix PREFIX --work DIR
                         --source SOURCE_DIR --cxx COMPILER
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys

HOST_SOURCE = "tests/downstream/CaptureHost.cc"
CXX_FLAGS = ["-std=c++20", "-Wall", "-Wextra", "-Wshadow", "-Werror"]
# The exit status of a case that could not run here (ctest's SKIP_RETURN_CODE).
SKIPPED = 77


class Failure(Exception):
    pass


def run(command, env=None, cwd=None, check=True, timeout=120):
    result = subprocess.run(command, env=env, cwd=cwd, capture_output=True, text=True,
                            timeout=timeout, check=False)
    if check and result.returncode != 0:
        raise Failure(f"{' '.join(command)} exited with {result.returncode}:\n"
                      f"{result.stdout}{result.stderr}")
    return result


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def libdir(prefix):
    """The installed library folder: where the package file says it is."""
    for base, _, names in os.walk(prefix):
        if "kestrova.pc" in names:
            return os.path.dirname(base)
    raise Failure(f"no kestrova.pc under {prefix}")


def host_env(work):
    """A registry of the case's own, and no catalogue folder from outside."""
    env = dict(os.environ)
    env["KESTROVA_REGISTRY"] = os.path.join(work, "registry")
    env.pop("KESTROVA_CATALOGUE_DIR", None)
    env.pop("KESTROVA_SIMULATED_DEVICES", None)
    env.pop("DISPLAY", None)
    return env


def register(tool, env):
    """Runs the installed tool's register, as a package's post-install step."""
    return run([tool, "register"], env=env).stdout


def probe(path):
    result = run(["ffprobe", "-v", "error", "-of", "json", "-show_format", "-show_streams",
                  path])
    return json.loads(result.stdout)


def check_host_outputs(out):
    still = probe(os.path.join(out, "still.png"))
    streams = still["streams"]
    if (streams[0]["codec_name"], streams[0]["width"], streams[0]["height"]) != ("png", 320, 240):
        raise Failure(f"the still is not a 320x240 PNG: {streams[0]}")
    clip = probe(os.path.join(out, "clip.wmv"))
    kinds = {s["codec_type"]: s["codec_name"] for s in clip["streams"]}
    if not kinds.get("video", "").startswith("wmv") or not kinds.get("audio", "").startswith("wma"):
        raise Failure(f"the recording is not Windows Media video with sound: {kinds}")
    duration = float(clip["format"].get("duration", 0))
    if not 1.0 <= duration <= 4.0:
        raise Failure(f"the 2 s recording lasts {duration} s")


def run_host(binary, out, env):
    result = run([binary, fresh(out)], env=env, timeout=60)
    lines = result.stdout.splitlines()
    if "device Downstream Cam" not in lines:
        raise Failure(f"the host did not use the simulated device:\n{result.stdout}")
    motion = [l for l in lines if l.startswith("motion events ")]
    if not motion or motion[0].startswith("motion events 0"):
        raise Failure(f"the event sink received no motion event:\n{result.stdout}")
    check_host_outputs(out)


def build_with_pkg_config(args, prefix, output):
    env = dict(os.environ)
    env["PKG_CONFIG_PATH"] = os.path.join(libdir(prefix), "pkgconfig")
    flags = run(["pkg-config", "--cflags", "--libs", "kestrova"], env=env).stdout.split()
    library = run(["pkg-config", "--variable=libdir", "kestrova"], env=env).stdout.strip()
    run([args.cxx, *CXX_FLAGS, os.path.join(args.source, HOST_SOURCE), "-o", output, *flags,
         f"-Wl,-rpath,{library}"])
    return output


# ---- The cases ----------------------------------------------------------------


def case_install(args):
    """An empty prefix receives every part, and the tool runs from there."""
    prefix = args.prefix
    shutil.rmtree(prefix, ignore_errors=True)
    run(["cmake", "--install", args.build, "--prefix", prefix], timeout=300)
    lib = libdir(prefix)
    expected = [
        "bin/kestrova",
        "include/kestrova/IVideoCapture.h",
        "include/kestrova/Host.h",
        "share/man/man1/kestrova.1",
        "share/bash-completion/completions/kestrova",
        "lib/python3/dist-packages/kestrova/__init__.py",
        "lib/systemd/system/kestrova.service",
        "etc/kestrova/kestrova.toml",
    ]
    missing = [p for p in expected if not os.path.exists(os.path.join(prefix, p))]
    for name in ("libkestrova-platform.so", "libKestrova.so", "WMSysPr9.prx",
                 "cmake/Kestrova/KestrovaConfig.cmake",
                 "cmake/Kestrova/KestrovaConfigVersion.cmake", "pkgconfig/kestrova.pc"):
        if not os.path.exists(os.path.join(lib, name)):
            missing.append(os.path.relpath(os.path.join(lib, name), prefix))
    if missing:
        raise Failure(f"the install lacks {missing}")

    # The service runs the installed tool on the installed configuration.
    with open(os.path.join(prefix, "lib/systemd/system/kestrova.service")) as f:
        unit = f.read()
    wanted = (f"ExecStart={os.path.join(prefix, 'bin', 'kestrova')} serve --config "
              f"{os.path.join(prefix, 'etc', 'kestrova', 'kestrova.toml')}")
    if wanted not in unit:
        raise Failure(f"the installed service does not say {wanted!r}:\n{unit}")

    # Each library names its major version in its SONAME, and that name is
    # a file of the install.
    for name in ("libkestrova-platform.so", "libKestrova.so"):
        dynamic = run(["readelf", "-d", os.path.join(lib, name)]).stdout
        soname = re.search(r"\(SONAME\)\s+Library soname: \[(.+)\]", dynamic)
        if soname is None or not re.fullmatch(re.escape(name) + r"\.\d+", soname.group(1)):
            raise Failure(f"{name} has no versioned SONAME:\n{dynamic}")
        if not os.path.exists(os.path.join(lib, soname.group(1))):
            raise Failure(f"{name}'s SONAME {soname.group(1)} is no file of the install")

    # The installed tool runs with no library path, and the platform finds
    # the installed catalogue beside itself.
    env = host_env(fresh(os.path.join(args.work, "install")))
    env.pop("LD_LIBRARY_PATH", None)
    tool = os.path.join(prefix, "bin", "kestrova")
    run([tool, "--version"], env=env)
    profiles = run([tool, "profiles"], env=env).stdout
    if not re.match(r"\d+ profiles", profiles) or profiles.startswith("0 profiles"):
        raise Failure(f"the installed tool lists no profile:\n{profiles}")


def case_headers(args):
    """Each public header compiles alone, with only the prefix's include folder."""
    include = os.path.join(args.prefix, "include")
    headers = sorted(os.listdir(os.path.join(include, "kestrova")))
    failed = []
    for header in headers:
        result = subprocess.run(
            [args.cxx, *CXX_FLAGS, "-fsyntax-only", "-I", include, "-x", "c++", "-"],
            input=f"#include <kestrova/{header}>\n", capture_output=True, text=True, check=False)
        if result.returncode != 0:
            failed.append(f"{header}:\n{result.stderr}")
    if failed:
        raise Failure("headers that do not stand alone:\n" + "\n".join(failed))


def case_cmake_host(args):
    """find_package(Kestrova) builds a host that records from the registered module."""
    work = fresh(os.path.join(args.work, "cmake-host"))
    build = os.path.join(work, "build")
    configure = ["cmake", "-S", os.path.join(args.source, "tests/downstream"), "-B", build,
                 f"-DCMAKE_PREFIX_PATH={args.prefix}", f"-DCMAKE_CXX_COMPILER={args.cxx}"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    run(configure)
    run(["cmake", "--build", build])
    package = dict(line.split("=", 1) for line in
                   open(os.path.join(build, "package.txt"), encoding="utf-8").read().split())
    env = host_env(work)
    said = register(package["tool"], env)
    # The tool registers the module it was installed beside.
    if os.path.realpath(package["module"]) != os.path.realpath(said.split()[1]):
        raise Failure(f"register took another module than {package['module']}:\n{said}")
    run_host(os.path.join(build, "capture-host"), os.path.join(work, "out"), env)


def case_pkg_config_host(args):
    """pkg-config --cflags --libs kestrova alone builds the same host."""
    work = fresh(os.path.join(args.work, "pkg-config-host"))
    binary = build_with_pkg_config(args, args.prefix, os.path.join(work, "capture-host"))
    env = host_env(work)
    register(os.path.join(args.prefix, "bin", "kestrova"), env)
    run_host(binary, os.path.join(work, "out"), env)


class Skipped(Exception):
    pass


def tool_commands(tool):
    """The commands the installed tool's help lists."""
    section = run([tool, "help"]).stdout.split("\ncommands:\n", 1)[1]
    return re.findall(r"^  ([a-z]+) ", section, re.M)


def case_man_page(args):
    """The man page has an entry for every command and man renders it cleanly."""
    page = os.path.join(args.prefix, "share/man/man1/kestrova.1")
    text = open(page, encoding="utf-8").read()
    commands = tool_commands(os.path.join(args.prefix, "bin", "kestrova"))
    undocumented = [c for c in commands if not re.search(rf"^\.B {c}\b", text, re.M)]
    if undocumented:
        raise Failure(f"the man page has no entry for {undocumented}")
    version = run([os.path.join(args.prefix, "bin", "kestrova"), "--version"]).stdout.split()[-1]
    if not re.match(rf'\.TH KESTROVA 1 "[^"]*" "Kestrova {re.escape(version)}"', text):
        raise Failure(f"the man page is not of version {version}: {text.splitlines()[0]}")
    if shutil.which("man") is None:
        raise Skipped("man is not installed (man-db), so the page was not rendered")
    env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
    rendered = run(["man", "--warnings", "-l", page], env=env)
    if rendered.stderr.strip():
        raise Failure(f"man warns about the page:\n{rendered.stderr}")
    if "register" not in rendered.stdout:
        raise Failure(f"the page renders without its commands:\n{rendered.stdout[:400]}")


def case_completion(args):
    """The completion file is valid bash and completes the tool's commands and options."""
    tool = os.path.join(args.prefix, "bin", "kestrova")
    commands = tool_commands(tool)
    completion = os.path.join(args.prefix, "share/bash-completion/completions/kestrova")
    run(["bash", "-n", completion])

    def complete(*words):
        script = (f"source {completion}\n"
                  f"COMP_WORDS=({' '.join(repr(w) for w in (tool, *words))})\n"
                  f"COMP_CWORD={len(words)}\n_kestrova\nprintf '%s\\n' \"${{COMPREPLY[@]}}\"\n")
        return run(["bash", "-c", script]).stdout.split()

    # (the words typed, what completing the last one offers)
    cases = [
        (("",), set(commands) | {"--help", "--version"}),
        (("rec",), {"record"}),
        (("record", "--f"), {"--file", "--format", "--fake-devices"}),
        (("record", "--format", ""), {"avi", "wmv"}),
        (("record", "--seconds", ""), set()),
        (("help", "bro"), {"broadcast"}),
        (("register", "--"), {"--unregister", "--module", "--help"}),
    ]
    for words, wanted in cases:
        got = set(complete(*words))
        if got != wanted:
            raise Failure(f"completing {words} offers {sorted(got)}, not {sorted(wanted)}")


def case_moved_module(args):
    """A registered module that moved away is named, and registering again mends it."""
    work = fresh(os.path.join(args.work, "moved"))
    moved = os.path.join(work, "prefix")
    shutil.copytree(args.prefix, moved, symlinks=True)
    env = host_env(work)
    register(os.path.join(moved, "bin", "kestrova"), env)
    lib = libdir(moved)
    for name in os.listdir(lib):
        if name.startswith("libKestrova.so"):
            os.replace(os.path.join(lib, name), os.path.join(work, name))

    binary = build_with_pkg_config(args, args.prefix, os.path.join(work, "capture-host"))
    result = run([binary, work, "--create-only"], env=env, check=False)
    if result.returncode != 1 or not re.search(
            re.escape(lib) + r"/libKestrova\.so[.0-9]*: no such module file", result.stderr):
        raise Failure(f"the missing module is not named (status {result.returncode}):\n"
                      f"{result.stdout}{result.stderr}")

    said = register(os.path.join(args.prefix, "bin", "kestrova"), env)
    if not re.search(r"replaced the registration of " + re.escape(lib) +
                     r"/libKestrova\.so[.0-9]*, which no longer exists", said):
        raise Failure(f"registering again does not tell the missing module:\n{said}")
    run([binary, work, "--create-only"], env=env)


def case_register_beside_platform(args):
    """register takes the module beside the platform library the tool runs with,
    wherever the library folder is (a multiarch one is no ../lib)."""
    work = fresh(os.path.join(args.work, "multiarch"))
    prefix = os.path.join(work, "prefix")
    shutil.copytree(args.prefix, prefix, symlinks=True)
    lib = libdir(prefix)
    multiarch = os.path.join(lib, "x86_64-linux-gnu")
    os.makedirs(multiarch)
    for name in os.listdir(lib):
        if name.startswith(("libKestrova.so", "libkestrova-platform.so")):
            os.replace(os.path.join(lib, name), os.path.join(multiarch, name))
    env = host_env(work)
    env["LD_LIBRARY_PATH"] = multiarch
    said = register(os.path.join(prefix, "bin", "kestrova"), env)
    if not said.startswith(f"registered {multiarch}/libKestrova.so"):
        raise Failure(f"register did not take the module beside the platform:\n{said}")


CASES = {
    "install": case_install,
    "headers": case_headers,
    "cmake-host": case_cmake_host,
    "pkg-config-host": case_pkg_config_host,
    "man-page": case_man_page,
    "completion": case_completion,
    "moved-module": case_moved_module,
    "register-beside-platform": case_register_beside_platform,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--build", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--cxx", required=True)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    try:
        CASES[args.case](args)
    except Skipped as skipped:
        print(f"{args.case}: skipped: {skipped}")
        return SKIPPED
    except (Failure, subprocess.TimeoutExpired) as failure:
        print(f"{args.case}: {failure}", file=sys.stderr)
        return 1
    print(f"{args.case}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
