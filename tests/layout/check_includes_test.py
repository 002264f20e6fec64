#!/usr/bin/env python3
"""Plants layout-rule violations in small source trees and runs the include
check on them: each tree gets its own compile database, so what is judged is
what the compiler includes, as in the real build. Every tree gets the
repository's own room table (src/rooms.txt, beside the check's folder)
unless the case brings one, so the planted sideways and upward includes are
judged by the rules the build links by.

usage: check_includes_test.py CHECK_SCRIPT CXX_COMPILER
"""

import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

# One line of the check's report: the chain from a product file to the
# header it must not reach.
def chain(*files):
    *inside, reached = files
    return re.compile("^" + " -> ".join(re.escape(f) for f in inside)
                      + r" -> /\S*/" + re.escape(reached) + "$", re.M)


# A line naming an include against the room table, with the rule it breaks.
def against(rule, *files):
    return re.compile("^" + " -> ".join(re.escape(f) for f in files) + ": " + rule, re.M)


LEAKY_PLATFORM_HEADER = {
    "src/platform/win/Leaky.h": "#pragma once\n#include <sys/socket.h>\nusing Socket = int;\n",
}

CLEAN_TREE = {
    "src/control/Planted.cc":
        '#include <vector>\n#include "platform/com/Clean.h"\n'
        "std::vector<kp::Handle> handles;\n",
    "src/platform/com/Clean.h":
        "#pragma once\n#include <cstdint>\n#include <string>\n"
        '#include "platform/com/Handle.h"\n',
    "src/platform/com/Handle.h":
        "#pragma once\n#include <cstdint>\nnamespace kp { using Handle = std::uint32_t; }\n",
    # The platform's own sources meet Linux; only what product code
    # reaches is judged.
    "src/platform/com/Clean.cc": '#include "platform/com/Clean.h"\n#include <sys/socket.h>\n',
}

# name, files, database entries (source, extra flags), expected exit status,
# patterns the report must match, the number of chains it must list.
CASES = [
    ("a platform header that includes a POSIX header leaks it into the control",
     {"src/control/Planted.cc": '#include "platform/win/Leaky.h"\nSocket s;\n',
      **LEAKY_PLATFORM_HEADER},
     [("src/control/Planted.cc", [])], 1,
     [chain("src/control/Planted.cc", "src/platform/win/Leaky.h", "sys/socket.h")], 1),

    ("the standard library, the platform and the product's own headers pass",
     CLEAN_TREE,
     [("src/control/Planted.cc", []), ("src/platform/com/Clean.cc", [])], 0,
     [re.compile(r"^1 product sources reach only", re.M)], 0),

    # A room's row names the rooms below it; one beside it is out of reach,
    # however many sources come through the header that reaches it.
    ("a room including a room its row does not name fails, once per include",
     {"src/capture/Client.h": '#pragma once\n#include "display/Display.h"\n',
      "src/capture/Client.cc": '#include "capture/Client.h"\n',
      "src/capture/Detection.cc": '#include <vector>\n#include "capture/Client.h"\n',
      "src/display/Display.h": "#pragma once\nstruct Display {};\n"},
     [("src/capture/Client.cc", []), ("src/capture/Detection.cc", [])], 1,
     [re.compile(r"^src/capture/(Client|Detection)\.cc -> src/capture/Client\.h -> "
                 r"src/display/Display\.h: room capture includes room display; it may include "
                 r"only the rooms capture, pipeline, the platform and the public header$", re.M),
      re.compile(r"^1 include\(s\) go against the room table", re.M)], 1),

    ("rooms including the rooms below them, the platform and the public header pass",
     {"src/control/Control.cc":
          '#include "capture/Client.h"\n#include "display/Display.h"\n#include "wmv/Writer.h"\n',
      "src/capture/Client.h": '#pragma once\n#include "pipeline/Pump.h"\n',
      "src/display/Display.h": '#pragma once\n#include "pipeline/Sink.h"\n',
      "src/wmv/Writer.h": '#pragma once\n#include "pipeline/Sink.h"\n#include "kestrova/Api.h"\n',
      "src/pipeline/Pump.h": '#pragma once\n#include "pipeline/Sink.h"\n',
      "src/pipeline/Sink.h": '#pragma once\n#include "platform/com/Clean.h"\n',
      "include/kestrova/Api.h": "#pragma once\n#include <cstdint>\n",
      **{k: v for k, v in CLEAN_TREE.items() if k.startswith("src/platform/")}},
     [("src/control/Control.cc", [])], 0,
     [re.compile(r"^1 product sources reach only .* every include follows the room table$",
                 re.M)], 0),

    # The platform's folders are layers: an include back up ties two of
    # them together, even where no product source comes that way.
    ("a platform folder including a layer above it fails, seen from the platform's own source",
     {"src/control/Planted.cc": '#include "platform/com/Handle.h"\n',
      "src/platform/com/Handle.h": "#pragma once\nnamespace kp { using Handle = int; }\n",
      "src/platform/com/Picture.h": '#pragma once\n#include "platform/win/Window.h"\n',
      "src/platform/com/Picture.cc": '#include "platform/com/Picture.h"\n',
      "src/platform/win/Window.h": '#pragma once\n#include "platform/com/Handle.h"\n'},
     [("src/control/Planted.cc", []), ("src/platform/com/Picture.cc", [])], 1,
     [against(r"platform/com includes platform/win, a layer above it; it may include only "
              r"itself, sync and the public header$",
              "src/platform/com/Picture.cc", "src/platform/com/Picture.h",
              "src/platform/win/Window.h")], 1),

    ("the platform including a room, the public header a platform header, or a folder "
     "without a layer fails",
     {"src/control/Planted.cc": '#include "kestrova/Api.h"\n#include "platform/media/Writer.h"\n',
      "include/kestrova/Api.h": '#pragma once\n#include "platform/com/Handle.h"\n',
      "src/platform/com/Handle.h": "#pragma once\nnamespace kp { using Handle = int; }\n",
      "src/platform/media/Writer.h":
          '#pragma once\n#include "pipeline/Sink.h"\n#include "platform/extra/Extra.h"\n',
      "src/pipeline/Sink.h": "#pragma once\nstruct Sink {};\n",
      "src/platform/extra/Extra.h": "#pragma once\nstruct Extra {};\n"},
     [("src/control/Planted.cc", [])], 1,
     [against("the public header includes platform/com; it may include only itself",
              "src/control/Planted.cc", "include/kestrova/Api.h", "src/platform/com/Handle.h"),
      against("platform/media includes room pipeline; the platform includes no room",
              "src/control/Planted.cc", "src/platform/media/Writer.h", "src/pipeline/Sink.h"),
      against(r"platform/extra is not among the platform's layers in src/rooms\.txt",
              "src/control/Planted.cc", "src/platform/media/Writer.h",
              "src/platform/extra/Extra.h")], 3),

    # The table itself is checked before anything is judged by it.
    ("a room table whose row names a room not yet listed fails",
     {"src/rooms.txt": "room control capture\nroom capture\nplatform sync com\n",
      **CLEAN_TREE},
     [("src/control/Planted.cc", [])], 1,
     [re.compile(r"^\S*src/rooms\.txt:1: a room is listed once, after the rooms it uses "
                 r"\(capture\)$", re.M)], 0),

    # A sanitizer's ignore list shows up in clang's include tree; it is a
    # dependency of the build, not a header the control includes.
    ("a sanitizer build's ignore list is no include",
     CLEAN_TREE,
     [("src/control/Planted.cc", ["-fsanitize=address,undefined"])], 0,
     [re.compile(r"^1 product sources reach only", re.M)], 0),

    # <cstring> enters <string.h> first, so the platform header's own
    # include of it is skipped by the guard; it is still the platform header
    # exposing a C header.
    ("a C header a standard header already brought in is still caught",
     {"src/control/Planted.cc": '#include <cstring>\n#include "platform/win/Leaky.h"\n',
      "src/platform/win/Leaky.h": "#pragma once\n#include <string.h>\n"},
     [("src/control/Planted.cc", [])], 1,
     [chain("src/control/Planted.cc", "src/platform/win/Leaky.h", "string.h")], 1),

    ("a leak deep in the platform is reported once, from the product header that reaches it",
     {"src/wmv/Writer.h": '#pragma once\n#include "platform/media/Media.h"\n',
      "src/wmv/Writer.cc": '#include "wmv/Writer.h"\n',
      "src/wmv/Broadcaster.cc": '#include <vector>\n#include "wmv/Writer.h"\n',
      "src/platform/media/Media.h": '#pragma once\n#include "platform/media/MediaThread.h"\n',
      "src/platform/media/MediaThread.h": "#pragma once\n#include <pthread.h>\n"},
     [("src/wmv/Broadcaster.cc", []), ("src/wmv/Writer.cc", [])], 1,
     [re.compile(r"^src/wmv/(Broadcaster|Writer)\.cc -> src/wmv/Writer\.h -> "
                 r"src/platform/media/Media\.h -> src/platform/media/MediaThread\.h -> "
                 r"/\S*/pthread\.h$", re.M)], 1),

    # <stdint.h> is the compiler's own header, allowed beneath <cstdint>
    # but not as product code's choice.
    ("product code naming a Linux or C header itself is caught",
     {"src/pipeline/Stage.cc": '#include "pipeline/Stage.h"\n',
      "src/pipeline/Stage.h":
          "#pragma once\n#include <vector>\n#include <unistd.h>\n#include <stdint.h>\n"},
     [("src/pipeline/Stage.cc", [])], 1,
     [chain("src/pipeline/Stage.cc", "src/pipeline/Stage.h", "unistd.h"),
      chain("src/pipeline/Stage.cc", "src/pipeline/Stage.h", "stdint.h")], 2),

    ("the public header is product code too",
     {"src/control/Module.cc": '#include "kestrova/Api.h"\n',
      "include/kestrova/Api.h": "#pragma once\n#include <dlfcn.h>\n"},
     [("src/control/Module.cc", [])], 1,
     [chain("src/control/Module.cc", "include/kestrova/Api.h", "dlfcn.h")], 1),

    # The command's own definitions decide what is included, as they do for
    # the compiler.
    ("an include enabled by the compile command's flags is caught",
     {"src/control/Planted.cc": '#include "platform/win/Leaky.h"\n',
      "src/platform/win/Leaky.h":
          "#pragma once\n#ifdef KP_WITH_SOCKETS\n#include <sys/socket.h>\n#endif\n"},
     [("src/control/Planted.cc", ["-DKP_WITH_SOCKETS"])], 1,
     [chain("src/control/Planted.cc", "src/platform/win/Leaky.h", "sys/socket.h")], 1),
    ("the same include disabled by the compile command's flags passes",
     {"src/control/Planted.cc": '#include "platform/win/Leaky.h"\n',
      "src/platform/win/Leaky.h":
          "#pragma once\n#ifdef KP_WITH_SOCKETS\n#include <sys/socket.h>\n#endif\n"},
     [("src/control/Planted.cc", [])], 0, [], 0),

    # A tree the preprocessor cannot finish is not a tree that passes.
    ("a product source that does not preprocess fails the check",
     {"src/control/Planted.cc": '#include "platform/gone/Gone.h"\n'},
     [("src/control/Planted.cc", [])], 1,
     [re.compile(r"^src/control/Planted\.cc: the preprocessor failed: .*Gone\.h", re.M)], 0),

    ("a database without product sources fails the check",
     CLEAN_TREE,
     [("src/platform/com/Clean.cc", [])], 1,
     [re.compile(r"^no product source of ", re.M)], 0),
]

CHAIN_LINE = re.compile(r"^\S+ -> ", re.M)


ROOM_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src",
                          "rooms.txt")


def write_tree(root, files, entries, compiler):
    if "src/rooms.txt" not in files:
        with open(ROOM_TABLE, encoding="utf-8") as stream:
            files = {"src/rooms.txt": stream.read(), **files}
    for name, text in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as stream:
            stream.write(text)
    build = os.path.join(root, "build")
    os.makedirs(build)
    database = []
    for source, flags in entries:
        # Shaped like CMake's entries, plus the dependency-file options many
        # build systems add: the check must drop the outputs the command
        # names (obj/ does not exist, so a kept -MD -MF fails the run).
        obj = "obj/" + source.replace("/", "_") + ".o"
        command = [compiler, "-I" + os.path.join(root, "include"), "-I" + os.path.join(root, "src"),
                   "-std=c++20", *flags, "-MD", "-MT", obj, "-MF", obj + ".d",
                   "-o", obj, "-c", os.path.join(root, source)]
        database.append({"directory": build, "file": os.path.join(root, source),
                         "command": " ".join(command)})
    path = os.path.join(build, "compile_commands.json")
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(database, stream, indent=2)
    return path


def run_case(check, compiler, case):
    name, files, entries, status, patterns, chains = case
    with tempfile.TemporaryDirectory(prefix="kestrova-layout-") as root:
        database = write_tree(root, files, entries, compiler)
        result = subprocess.run([sys.executable, check, database, root],
                                capture_output=True, text=True, check=False)
    report = result.stdout + result.stderr
    faults = []
    if result.returncode != status:
        faults.append(f"exit status {result.returncode}, expected {status}")
    faults += [f"no line matching {p.pattern}" for p in patterns if not p.search(report)]
    listed = len(CHAIN_LINE.findall(report))
    if listed != chains:
        faults.append(f"{listed} chains listed, expected {chains}")
    return faults, report


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    check, compiler = argv[1], argv[2]
    failed = 0
    with concurrent.futures.ThreadPoolExecutor() as pool:
        results = list(pool.map(lambda case: run_case(check, compiler, case), CASES))
    for case, (faults, report) in zip(CASES, results):
        print(("FAIL " if faults else "ok   ") + case[0])
        if faults:
            failed += 1
            for fault in faults:
                print("     " + fault)
            print("     the check said:")
            print("".join("       " + line + "\n" for line in report.splitlines()), end="")
    print(f"{len(CASES) - failed} of {len(CASES)} planted trees judged as expected")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
