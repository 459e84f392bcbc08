"""The oldest releases that pyproject.toml allows, for CI's step that tests against them.

Prints one pinned requirement per line ("scipy==1.12.0", "dask[array]==2024.12.0"): the lower
bound of every main dependency and of every requirement of the extras given (default: test,
which holds what the suite imports). With --check, instead verifies that the interpreter
running it has exactly those releases installed (pip may have upgraded one while installing the
project) and exits non-zero naming any that differs.

Run: python3 .ci/floors.py [--check] [EXTRA ...]   (from the repository root)
"""

import importlib.metadata
import re
import sys
import tomllib

BOUND = re.compile(r"^\s*([A-Za-z0-9][A-Za-z0-9._-]*)(\[[^\]]*\])?\s*(?:[^;]*?)>=\s*([0-9][^,;\s]*)")


def floors(extras):
    project = tomllib.load(open("pyproject.toml", "rb"))["project"]
    requirements = list(project["dependencies"])
    for extra in extras:
        requirements += project["optional-dependencies"][extra]
    pinned = {}
    for requirement in requirements:
        match = BOUND.match(requirement)
        if match:
            name, extra, version = match.groups()
            pinned[name.lower()] = (name + (extra or ""), version)
    return pinned


def same(a, b):
    """Equal releases, trailing zeros aside (1.12 is 1.12.0)."""
    def parts(v):
        p = v.split(".")
        while len(p) > 1 and p[-1] == "0":
            p.pop()
        return p
    return parts(a) == parts(b)


def main(argv):
    check = "--check" in argv
    extras = [a for a in argv if a != "--check"] or ["test"]
    pinned = floors(extras)
    if not check:
        for requirement, version in pinned.values():
            print(f"{requirement}=={version}")
        return 0
    wrong = []
    for name, (_, version) in pinned.items():
        installed = importlib.metadata.version(name)
        status = "ok" if same(installed, version) else "DIFFERENT"
        print(f"{name:<14} floor {version:<12} installed {installed:<12} {status}")
        if not same(installed, version):
            wrong.append(name)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
