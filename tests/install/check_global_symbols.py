#!/usr/bin/python3
"""Fails when a library defines a global symbol outside the project's names.

usage: check_global_symbols.py LIBRARY...

Every global symbol that `nm -C --defined-only -g` lists must belong to TargetTracker (its
members, typeinfo, ...) or to namespace target_tracker. Not the project's and so let through:
weak template instantiations and inline functions of OpenCV and the standard library, which
every user of those headers emits too, and what the compiler and linker add (DW.ref.*, the
section bounds _init, _end, ...).
"""
import re
import subprocess
import sys

OURS = ("TargetTracker::", "target_tracker::")
FOREIGN_WEAK = ("cv::", "std::", "__gnu_cxx::", "__cxxabiv1::")
# <new>'s inline placement forms, emitted weak by unoptimised builds.
STD_INLINE = {"operator~new", "operator~new[]", "operator~delete", "operator~delete[]"}
LINKER = {"_init", "_fini", "_edata", "_end", "__bss_start"}
# "typeinfo for X", "vtable for X", "guard variable for X", ...: the symbol belongs to X.
SPECIAL = re.compile(r"^(?:typeinfo name for |typeinfo for |vtable for |VTT for |"
                     r"construction vtable for .*?-in-|guard variable for |"
                     r"non-virtual thunk to |virtual thunk to |covariant return thunk to )")
# Operators whose angle brackets would upset the bracket count below.
OPERATORS = re.compile(r"operator(<=>|<<=|>>=|<<|>>|<=|>=|->\*|->|<|>)")


def owner(demangled):
    """The qualified name that a demangled symbol belongs to, without its return type."""
    name = demangled
    while True:
        stripped = SPECIAL.sub("", name, count=1)
        if stripped == name:
            break
        name = stripped
    name = OPERATORS.sub("operator@", name).replace("operator@ <", "operator@<")
    # "operator new", "operator bool": one word, not a return type and a name.
    name = name.replace("operator ", "operator~")
    # A function template's return type precedes its name at bracket depth 0.
    depth, start = 0, 0
    for i, c in enumerate(name):
        if c in "<(":
            if c == "(" and depth == 0:
                return name[start:i]
            depth += 1
        elif c in ">)":
            depth -= 1
        elif c == " " and depth == 0:
            start = i + 1
    return name[start:]


def offenders(library):
    listing = subprocess.run(["nm", "-C", "--defined-only", "-g", library], check=True,
                             capture_output=True, text=True).stdout
    found = []
    for line in listing.splitlines():
        parts = line.split(" ", 2)
        if len(parts) != 3:
            continue  # an archive member's header or a blank line
        kind, demangled = parts[1], parts[2]
        if demangled in LINKER or demangled.startswith("DW.ref."):
            continue
        name = owner(demangled)
        if name.startswith(OURS):
            continue
        if kind in "WVu" and (name.startswith(FOREIGN_WEAK) or name in STD_INLINE):
            continue
        found.append(f"{kind} {demangled}")
    return sorted(set(found))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    failed = False
    for library in sys.argv[1:]:
        bad = offenders(library)
        for line in bad:
            print(f"{library}: global symbol outside the project's names: {line}")
        failed |= bool(bad)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
