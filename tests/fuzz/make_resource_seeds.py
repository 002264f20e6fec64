#!/usr/bin/env python3
"""Writes the resource fuzzer's seed corpus into tests/fuzz/corpus/resource.

The seeds are real ELF files made by clang and the linker: a small shared
module with two resources, a relocatable object with two others, and copies
of the module damaged in each way the reader must refuse or tell apart (a
file cut short at each of its tables, tables and sections pointing outside
the file or overflowing, a foreign class or byte order, a name table that is
no string table or does not end its last name, a resource without bytes in
the file, a name given twice, an id spelled with a leading zero, a type
library damaged inside its section), then a type library file and files that
are no module at all. Run it again only to change the corpus; the seeds are
kept in the tree as they are.

    tests/fuzz/make_resource_seeds.py [clang]
"""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus", "resource")
KPTL = os.path.join(HERE, "corpus", "type_library", "fixture.kptl")

EHDR = struct.Struct("<16sHHIQQQIHHHHHH")
SHDR = struct.Struct("<IIQQQQIIQQ")
SHT_PROGBITS, SHT_NOBITS = 1, 8


def build(clang, work):
    source = os.path.join(work, "res.S")
    with open(source, "w") as out:
        out.write(f"""
    .section kp_res.TYPELIB.1,"a"
    .incbin "{KPTL}"
    .section kp_res.STRING.100,"a"
    .ascii "Kestrova"
    .section .note.GNU-stack,"",%progbits
""")
    module = os.path.join(work, "module.so")
    subprocess.run([clang, "-shared", "-nostdlib", "-s", "-Wl,--build-id=none",
                    "-Wl,-z,noseparate-code", "-Wl,-z,max-page-size=16", "-o", module, source],
                   check=True)
    object_source = os.path.join(work, "object.S")
    with open(object_source, "w") as out:
        out.write(f"""
    .section kp_res.REGISTRY.101,"a"
    .ascii "HKCR {{ NoRemove CLSID {{ }} }}"
    .section kp_res.TYPELIB.2,"a"
    .incbin "{KPTL}"
    .section .note.GNU-stack,"",%progbits
""")
    obj = os.path.join(work, "object.o")
    subprocess.run([clang, "-c", "-o", obj, object_source], check=True)
    with open(module, "rb") as m, open(obj, "rb") as o:
        return bytearray(m.read()), bytearray(o.read())


class Elf:
    def __init__(self, data):
        self.data = bytearray(data)
        f = EHDR.unpack_from(self.data, 0)
        self.shoff, self.shnum, self.shstrndx = f[6], f[12], f[13]

    def header(self, field, value):
        names = ["ident", "type", "machine", "version", "entry", "phoff", "shoff", "flags",
                 "ehsize", "phentsize", "phnum", "shentsize", "shnum", "shstrndx"]
        f = list(EHDR.unpack_from(self.data, 0))
        f[names.index(field)] = value
        EHDR.pack_into(self.data, 0, *f)
        return self

    def section(self, i):
        return list(SHDR.unpack_from(self.data, self.shoff + i * SHDR.size))

    def set_section(self, i, field, value):
        names = ["name", "type", "flags", "addr", "offset", "size", "link", "info", "align",
                 "entsize"]
        s = self.section(i)
        s[names.index(field)] = value
        SHDR.pack_into(self.data, self.shoff + i * SHDR.size, *s)
        return self

    def name_table(self):
        s = self.section(self.shstrndx)
        return s[4], s[5]

    def index_of(self, name):
        offset, size = self.name_table()
        table = bytes(self.data[offset:offset + size])
        for i in range(self.shnum):
            start = self.section(i)[0]
            if table[start:table.index(b"\0", start)] == name:
                return i
        raise KeyError(name)


def main():
    clang = sys.argv[1] if len(sys.argv) > 1 else "clang"
    with tempfile.TemporaryDirectory() as work:
        module, obj = build(clang, work)
    with open(KPTL, "rb") as f:
        kptl = f.read()

    seeds = {"module.so": module, "object.o": obj}
    m = Elf(module)
    typelib = m.index_of(b"kp_res.TYPELIB.1")
    string = m.index_of(b"kp_res.STRING.100")
    names_offset, names_size = m.name_table()
    resource_offset = m.section(typelib)[4]

    seeds["cut_in_header"] = module[:40]
    seeds["cut_before_section_table"] = module[:m.shoff]
    seeds["cut_in_section_table"] = module[:m.shoff + 3 * SHDR.size + 10]
    seeds["cut_in_name_table"] = module[:names_offset + names_size // 2]
    variants = {
        "resource_past_end": lambda e: e.set_section(
            typelib, "size", len(module) - resource_offset + 1),
        "resource_offset_overflow": lambda e: e.set_section(
            typelib, "offset", 0xFFFFFFFFFFFFFF00).set_section(typelib, "size", 0x200),
        "resource_without_bytes": lambda e: e.set_section(typelib, "type", SHT_NOBITS),
        "elf32": lambda e: e.header("ident", bytes(module[:4]) + b"\x01" + bytes(module[5:16])),
        "big_endian": lambda e: e.header("ident", bytes(module[:5]) + b"\x02" + bytes(module[6:16])),
        "section_entry_size": lambda e: e.header("shentsize", 0x38),
        "name_table_index_beyond": lambda e: e.header("shstrndx", e.shnum),
        "name_table_index_undefined": lambda e: e.header("shstrndx", 0),
        "name_table_not_strings": lambda e: e.set_section(e.shstrndx, "type", SHT_PROGBITS),
        "name_table_past_end": lambda e: e.set_section(e.shstrndx, "size", len(module)),
        "name_beyond_table": lambda e: e.set_section(typelib, "name", names_size + 7),
        "no_section_table": lambda e: e.header("shoff", 0).header("shnum", 0),
        "section_table_without_count": lambda e: e.header("shnum", 0),
        "section_count_past_end": lambda e: e.header("shnum", 0xFFFF),
        "name_given_twice": lambda e: e.set_section(string, "name", e.section(typelib)[0]),
    }
    for name, change in variants.items():
        seeds[name] = change(Elf(module)).data

    unterminated = bytearray(module)
    unterminated[names_offset + names_size - 1] = ord("x")
    seeds["last_name_unterminated"] = unterminated
    leading_zero = bytearray(module)
    at = leading_zero.index(b"kp_res.STRING.100")
    leading_zero[at:at + 17] = b"kp_res.STRING.010"
    seeds["id_with_leading_zero"] = leading_zero
    damaged = bytearray(module)
    damaged[resource_offset + 8] ^= 0x01  # the payload size no longer matches
    seeds["damaged_type_library"] = damaged
    seeds["type_library_file"] = kptl
    seeds["not_a_module"] = b"not a module, only text\n"
    seeds["elf_magic_only"] = b"\x7fELF"

    os.makedirs(CORPUS, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(CORPUS, name), "wb") as out:
            out.write(bytes(data))
    print(f"{len(seeds)} seeds in {CORPUS}")


if __name__ == "__main__":
    main()
