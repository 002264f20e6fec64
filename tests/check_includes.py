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

usage: check_includes.py COMPILE_COMMANDS_JSON SOURCE_ROOT
"""

import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

PRODUCT_DIRS = ("src/control", "src/capture", "src/pipeline", "src/display",
                "src/stills", "src/wmv", "include/kestrova")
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


class Layout:
    """Sorts a header path into product, platform, standard or other."""

    def __init__(self, root):
        self.root = os.path.realpath(root)
        self.product = [os.path.join(self.root, d) for d in PRODUCT_DIRS]
        self.platform = os.path.join(self.root, PLATFORM_DIR)

    def is_product(self, path):
        return any(under(path, d) for d in self.product)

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
    """Preprocesses one product source; answers (leaks, reached, error)."""
    directory = entry.get("directory", ".")
    source = os.path.realpath(os.path.join(directory, entry["file"]))
    command = preprocess_command(entry)
    try:
        result = subprocess.run(command, cwd=directory, capture_output=True,
                                text=True, errors="replace", check=False)
    except OSError as error:
        return [], {source}, (f"{layout.show(source)}: cannot run {command[0]} in {directory}: "
                              f"{error.strerror}")
    lines = result.stderr.splitlines()
    if result.returncode != 0:
        messages = [l for l in lines if ERROR_LINE.search(l)]
        detail = "; ".join(messages[:3]) or f"exit status {result.returncode}"
        return [], {source}, f"{layout.show(source)}: the preprocessor failed: {detail}"

    standard = standard_library_dirs(lines, directory, layout)
    not_headers = listed_dependencies(lines, directory)
    if not standard:
        return [], {source}, (f"{layout.show(source)}: the compiler reported no C++ "
                           "standard library directory")

    leaks = []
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
                leaks.append([p for p, _ in chain] + [path])
            elif kind in ("product", "platform"):
                inspected = True
                if kind == "product":
                    reached.add(path)
        chain.append((path, inspected))
    return leaks, reached, None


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
    layout = Layout(root)
    try:
        with open(database_path, encoding="utf-8") as stream:
            database = json.load(stream)
    except (OSError, ValueError) as error:
        print(f"cannot read the compile database {database_path}: {error}")
        return 1

    entries = []
    seen = set()
    for entry in database:
        source = os.path.realpath(os.path.join(entry.get("directory", "."), entry["file"]))
        if layout.is_product(source) and source not in seen:
            seen.add(source)
            entries.append(entry)
    if not entries:
        # An empty selection would pass vacuously; it means the database and
        # the source root do not belong together.
        print(f"no product source of {layout.root} in {database_path}")
        return 1

    leaks = {}
    reached = set()
    errors = []
    workers = min(len(entries), os.cpu_count() or 4)
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        for found, files, error in pool.map(lambda e: check_entry(e, layout), entries):
            if error:
                errors.append(error)
            reached |= files
            for chain in found:
                # One line per leak: the same chain below the last product file
                # is the same fault, however many sources include that file.
                last_product = max(i for i, p in enumerate(chain) if layout.is_product(p))
                leaks.setdefault(tuple(chain[last_product:]), chain)

    for error in sorted(errors):
        print(error)
    for chain in sorted(leaks.values(), key=lambda c: [layout.show(p) for p in c]):
        print(" -> ".join(layout.show(p) for p in chain))

    unreached = sorted(layout.show(p) for p in product_files(layout)
                       if os.path.realpath(p) not in reached)
    for path in unreached:
        print(f"note: {path} is not reached by any product source in the compile database, "
              "so its includes were not checked")

    if leaks:
        print(f"{len(leaks)} include chain(s) take product code outside the C++ standard "
              "library, the platform and the product; a platform header that needs such a "
              "header keeps it in its .cc or in an internal header only the platform includes")
    if errors or leaks:
        return 1
    print(f"{len(entries)} product sources reach only the C++ standard library, "
          "the platform and the product")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
