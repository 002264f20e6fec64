#!/usr/bin/env python3
"""The layout rule, as the compiler sees it.

Product code (the control's rooms and the public header) may reach only the
C++ standard library, the platform's headers and its own headers. A grep of
the product files' own #include lines cannot see what a platform header pulls
in after them, so this check asks the compiler instead: it reruns every
product source's compile command from the build's compile database as
preprocess-only with the include tree printed, and walks that tree.

Every header included by a product source, a product header or a platform
header must itself be a product header, a platform header or a header of the
C++ standard library. What a standard header includes beneath it (glibc's
bits, the compiler's own headers) is the library's business and is not
inspected. Anything else is a leak, reported as the chain of includes that
reaches it, and the check fails.

Who may include whom comes from the room table, src/rooms.txt, which the
build reads too for the rooms' link lines. A room includes only its own
headers, those of the rooms its row names, the platform and the public
header. The public header includes only itself. The platform's folders are
layers, lowest first: a folder includes only itself, the folders below it
and the public header, never a room. To see the platform's own includes the
check also walks every platform source of the database (whose Linux and
third-party includes are its business). An include against the table is
reported as the chain that reaches it, with the rule it breaks.

usage: check_includes.py COMPILE_COMMANDS_JSON SOURCE_ROOT
"""

import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

ROOM_TABLE = "src/rooms.txt"
PUBLIC_DIR = "include/kestrova"
PLATFORM_DIR = "src/platform"

# Arguments of a compile command that name its outputs; preprocess-only runs
# write nothing, so these go. The value says whether the next argument is the
# option's operand.
OUTPUT_OPTIONS = {"-o": True, "-c": False, "-MD": False, "-MMD": False,
                  "-MF": True, "-MT": True, "-MQ": True, "-MP": False,
                  "--serialize-diagnostics": True}

TREE_LINE = re.compile(r"^(\.+) (.+)$")
ERROR_LINE = re.compile(r": (fatal )?error: ")
DEPENDENCY_OPTION = re.compile(r"^-f(?:sanitize-(?:system-)?ignorelist|sanitize-blacklist|depfile-entry)=(.+)$")


def under(path, directory):
    return path == directory or path.startswith(directory + os.sep)


class TableError(Exception):
    pass


def read_room_table(path):
    """The table's rooms ({room: rooms it may use}, in order) and layers."""
    rooms = {}
    layers = None
    try:
        with open(path, encoding="utf-8") as stream:
            lines = stream.read().splitlines()
    except OSError as error:
        raise TableError(f"cannot read the room table {path}: {error.strerror}") from error
    for number, line in enumerate(lines, 1):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "room" and len(words) >= 2:
            name, uses = words[1], words[2:]
            unknown = [u for u in uses if u not in rooms]
            if name in rooms or unknown:
                raise TableError(f"{path}:{number}: a room is listed once, after the rooms "
                                 f"it uses ({' '.join(unknown) or name})")
            rooms[name] = uses
        elif words[0] == "platform" and len(words) >= 2 and layers is None:
            layers = words[1:]
        else:
            raise TableError(f"{path}:{number}: neither a room nor the platform's layers")
    if not rooms or layers is None:
        raise TableError(f"{path}: the table needs its rooms and the platform's layers")
    return rooms, layers


class Layout:
    """Sorts a header path into product, platform, standard or other, and
    says whether one file may include another."""

    def __init__(self, root, rooms, layers):
        self.root = os.path.realpath(root)
        self.rooms = rooms
        self.layers = layers
        self.room_dirs = {name: os.path.join(self.root, "src", name) for name in rooms}
        self.public = os.path.join(self.root, PUBLIC_DIR)
        self.product = list(self.room_dirs.values()) + [self.public]
        self.platform = os.path.join(self.root, PLATFORM_DIR)

    def is_product(self, path):
        return any(under(path, d) for d in self.product)

    def place(self, path):
        """("room", name), ("public", None), ("platform", folder) or None."""
        for name, directory in self.room_dirs.items():
            if under(path, directory):
                return ("room", name)
        if under(path, self.public):
            return ("public", None)
        if under(path, self.platform):
            parts = os.path.relpath(path, self.platform).split(os.sep)
            return ("platform", parts[0] if len(parts) > 1 else "")
        return None

    def describe(self, place):
        kind, name = place
        if kind == "room":
            return f"room {name}"
        if kind == "public":
            return "the public header"
        return f"platform/{name}"

    def broken_rule(self, parent, child):
        """Why parent may not include child, or None when it may."""
        here, there = self.place(parent), self.place(child)
        if here is None or there is None:
            return None
        kind, name = here
        if kind == "room":
            uses = self.rooms[name]
            if there[0] != "room" or there[1] == name or there[1] in uses:
                return None
            allowed = ", ".join([name] + uses)
            return (f"room {name} includes {self.describe(there)}; it may include only the "
                    f"rooms {allowed}, the platform and the public header")
        if kind == "public":
            if there[0] == "public":
                return None
            return f"the public header includes {self.describe(there)}; it may include only itself"
        # The platform.
        for folder in (name, there[1] if there[0] == "platform" else None):
            if folder is not None and folder not in self.layers:
                return (f"platform/{folder} is not among the platform's layers in "
                        f"{ROOM_TABLE} ({' '.join(self.layers)})")
        if there[0] == "public":
            return None
        if there[0] == "room":
            return f"platform/{name} includes {self.describe(there)}; the platform includes no room"
        if self.layers.index(there[1]) <= self.layers.index(name):
            return None
        below = self.layers[:self.layers.index(name)]
        return (f"platform/{name} includes platform/{there[1]}, a layer above it; it may "
                f"include only itself, {', '.join(below) or 'no other folder'} and the "
                "public header")

    def kind(self, path, standard_dirs):
        if self.is_product(path):
            return "product"
        if under(path, self.platform):
            return "platform"
        if any(under(path, d) for d in standard_dirs):
            return "standard"
        return "other"

    def show(self, path):
        if under(path, self.root):
            return os.path.relpath(path, self.root)
        return path


def command_arguments(entry):
    if "arguments" in entry:
        return list(entry["arguments"])
    return shlex.split(entry["command"])


def preprocess_command(entry):
    """The entry's own command, made preprocess-only with the tree printed.

    -fshow-skipped-includes lists a header again where it is included a
    second time and skipped by its guard; without it a platform header that
    includes <string.h> after <cstring> already brought it in would be
    invisible. -v prints the compiler's search list, from which the standard
    library's directories are read.
    """
    arguments = command_arguments(entry)
    kept = [arguments[0]]
    skip_next = False
    for argument in arguments[1:]:
        if skip_next:
            skip_next = False
            continue
        if argument in OUTPUT_OPTIONS:
            skip_next = OUTPUT_OPTIONS[argument]
            continue
        kept.append(argument)
    kept += ["-E", "-H", "-v", "-o", os.devnull]
    if is_clang(arguments[0]):
        kept.append("-fshow-skipped-includes")
    return kept


_clang_answers = {}


def is_clang(compiler):
    if compiler not in _clang_answers:
        try:
            version = subprocess.run([compiler, "--version"], capture_output=True,
                                     text=True, check=False).stdout
        except OSError:
            version = ""
        _clang_answers[compiler] = "clang" in version
    return _clang_answers[compiler]


def standard_library_dirs(stderr_lines, directory, layout):
    """The C++ standard library's directories among the compiler's search list.

    A directory of the list holds the C++ library when it has the library's
    <vector> (libstdc++'s and libc++'s main directory) or libstdc++'s
    target-specific bits/c++config.h. The C library's and the compiler's own
    directories have neither, so a header found there directly is not
    standard C++.
    """
    found = []
    listing = False
    for line in stderr_lines:
        if line.startswith("#include <...> search starts here:"):
            listing = True
            continue
        if line.startswith("End of search list."):
            break
        if listing and line.startswith(" "):
            candidate = os.path.realpath(os.path.join(directory, line.strip()))
            if under(candidate, layout.root):
                continue
            if (os.path.isfile(os.path.join(candidate, "vector"))
                    or os.path.isfile(os.path.join(candidate, "bits", "c++config.h"))):
                found.append(candidate)
    return found


def listed_dependencies(stderr_lines, directory):
    """Files the compiler lists among the includes that are not included.

    A sanitizer build depends on the sanitizer's ignore list, and clang
    prints it in the include tree as if the source included it first. The
    compiler's own command line (printed by -v) names these files.
    """
    found = set()
    for line in stderr_lines:
        if not (line.startswith(" \"") and " -cc1 " in line):
            continue
        for argument in shlex.split(line):
            match = DEPENDENCY_OPTION.match(argument)
            if match:
                found.add(os.path.realpath(os.path.join(directory, match.group(1))))
    return found


def check_entry(entry, layout):
    """Preprocesses one product or platform source; answers (leaks,
    includes against the table as {(parent, child): (chain, rule)}, reached,
    error). A platform source's Linux and third-party includes are no leaks:
    only its includes of the platform, the product and the public header are
    judged."""
    directory = entry.get("directory", ".")
    source = os.path.realpath(os.path.join(directory, entry["file"]))
    command = preprocess_command(entry)
    try:
        result = subprocess.run(command, cwd=directory, capture_output=True,
                                text=True, errors="replace", check=False)
    except OSError as error:
        return [], {}, {source}, (f"{layout.show(source)}: cannot run {command[0]} in "
                                  f"{directory}: {error.strerror}")
    lines = result.stderr.splitlines()
    if result.returncode != 0:
        messages = [l for l in lines if ERROR_LINE.search(l)]
        detail = "; ".join(messages[:3]) or f"exit status {result.returncode}"
        return [], {}, {source}, f"{layout.show(source)}: the preprocessor failed: {detail}"

    standard = standard_library_dirs(lines, directory, layout)
    not_headers = listed_dependencies(lines, directory)
    if not standard:
        return [], {}, {source}, (f"{layout.show(source)}: the compiler reported no C++ "
                                  "standard library directory")

    from_product = layout.is_product(source)
    leaks = []
    sideways = {}
    reached = {source}
    # The chain from the source down to the current header: (path, inspected).
    # A header is inspected when it is product or platform code; what an
    # inspected header includes must pass, what the others include is not
    # looked at.
    chain = [(source, True)]
    for line in lines:
        match = TREE_LINE.match(line)
        if not match:
            continue
        depth = len(match.group(1))
        if depth == 1 and os.path.realpath(os.path.join(directory, match.group(2))) in not_headers:
            continue
        del chain[depth:]
        parent_inspected = chain[-1][1]
        inspected = False
        # Most of the tree lies beneath standard headers and is never looked
        # at, so only the headers that are judged have their paths resolved.
        path = None
        if parent_inspected:
            path = os.path.realpath(os.path.join(directory, match.group(2)))
            kind = layout.kind(path, standard)
            if kind == "other":
                if from_product:
                    leaks.append([p for p, _ in chain] + [path])
            elif kind in ("product", "platform"):
                inspected = True
                if kind == "product":
                    reached.add(path)
                parent = chain[-1][0]
                rule = layout.broken_rule(parent, path)
                if rule is not None and (parent, path) not in sideways:
                    sideways[(parent, path)] = ([p for p, _ in chain] + [path], rule)
        chain.append((path, inspected))
    return leaks, sideways, reached, None


def product_files(layout):
    for directory in layout.product:
        for base, _, names in os.walk(directory):
            for name in names:
                if name.endswith((".h", ".hpp", ".cc", ".cpp")):
                    yield os.path.join(base, name)


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    database_path, root = argv[1], argv[2]
    try:
        rooms, layers = read_room_table(os.path.join(root, ROOM_TABLE))
    except TableError as error:
        print(error)
        return 1
    layout = Layout(root, rooms, layers)
    try:
        with open(database_path, encoding="utf-8") as stream:
            database = json.load(stream)
    except (OSError, ValueError) as error:
        print(f"cannot read the compile database {database_path}: {error}")
        return 1

    entries = []
    seen = set()
    product_sources = 0
    for entry in database:
        source = os.path.realpath(os.path.join(entry.get("directory", "."), entry["file"]))
        if source in seen:
            continue
        if layout.is_product(source):
            product_sources += 1
        elif not under(source, layout.platform):
            continue
        seen.add(source)
        entries.append(entry)
    if not product_sources:
        # An empty selection would pass vacuously; it means the database and
        # the source root do not belong together.
        print(f"no product source of {layout.root} in {database_path}")
        return 1

    leaks = {}
    sideways = {}
    reached = set()
    errors = []
    workers = min(len(entries), os.cpu_count() or 4)
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for found, against, files, error in pool.map(lambda e: check_entry(e, layout), entries):
            if error:
                errors.append(error)
            reached |= files
            for edge, found_chain in against.items():
                # One line per include: the same header's include of another
                # is the same fault, whichever source reaches it.
                sideways.setdefault(edge, found_chain)
            for chain in found:
                # One line per leak: the same chain below the last product file
                # is the same fault, however many sources include that file.
                last_product = max(i for i, p in enumerate(chain) if layout.is_product(p))
                leaks.setdefault(tuple(chain[last_product:]), chain)

    for error in sorted(errors):
        print(error)
    for chain in sorted(leaks.values(), key=lambda c: [layout.show(p) for p in c]):
        print(" -> ".join(layout.show(p) for p in chain))
    for chain, rule in sorted(sideways.values(), key=lambda c: [layout.show(p) for p in c[0]]):
        print(" -> ".join(layout.show(p) for p in chain) + ": " + rule)

    unreached = sorted(layout.show(p) for p in product_files(layout)
                       if os.path.realpath(p) not in reached)
    for path in unreached:
        print(f"note: {path} is not reached by any product source in the compile database, "
              "so its includes were not checked")

    if leaks:
        print(f"{len(leaks)} include chain(s) take product code outside the C++ standard "
              "library, the platform and the product; a platform header that needs such a "
              "header keeps it in its .cc or in an internal header only the platform includes")
    if sideways:
        print(f"{len(sideways)} include(s) go against the room table {ROOM_TABLE}: a room "
              "includes only the rooms its row names, and a platform folder only the layers "
              "below it; move the shared piece down, into the room or the folder that both "
              "may include")
    if errors or leaks or sideways:
        return 1
    print(f"{product_sources} product sources reach only the C++ standard library, "
          "the platform and the product, and every include follows the room table")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
