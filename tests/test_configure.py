"""CMake's configure step stops a compiler older than the library's minimum with one message.

A wrapper script stands in for the old compiler: it runs the real one with the version macros
redefined, so that CMake identifies it as that older release. Needs the source tree (skipped
where the tests run from a copy without it), CMake and the real compiler.
"""

import os
import pathlib
import shutil
import subprocess

import pytest

SOURCE = pathlib.Path(__file__).resolve().parent.parent


def minimum(name):
    """VESMARK_MIN_GCC or VESMARK_MIN_CLANG as set in CMakeLists.txt."""
    for line in (SOURCE / "CMakeLists.txt").read_text().splitlines():
        if line.startswith(f"set({name} "):
            return int(line.split()[1].rstrip(")"))
    raise AssertionError(f"{name} is not set in CMakeLists.txt")


@pytest.fixture(scope="module")
def cmake():
    if not (SOURCE / "CMakeLists.txt").is_file():
        pytest.skip("no source tree beside the tests")
    path = shutil.which("cmake")
    if path is None:
        pytest.skip("cmake is not installed")
    return path


def configure(cmake, tmp_path, compiler, macros):
    """Configures the source tree with `compiler` reporting the given version macros."""
    real = shutil.which(compiler)
    if real is None:
        pytest.skip(f"{compiler} is not installed")
    flags = " ".join(f"-U{name} -D{name}={value}" for name, value in macros.items())
    wrapper = tmp_path / f"old-{compiler}"
    wrapper.write_text(f'#!/bin/sh\nexec "{real}" -Wno-builtin-macro-redefined {flags} "$@"\n')
    wrapper.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if k not in ("CC", "CXX", "CXXFLAGS")}
    done = subprocess.run([cmake, "-S", str(SOURCE), "-B", str(tmp_path / "build"), f"-DCMAKE_CXX_COMPILER={wrapper}",
                           "-DSKBUILD_PROJECT_NAME=vesmark", "-DSKBUILD_PROJECT_VERSION=0.1.0"],
                          capture_output=True, text=True, env=env, timeout=300)
    return done.returncode, " ".join((done.stdout + done.stderr).split())


@pytest.mark.parametrize("compiler, macros, found, install", [
    ("g++", {"__GNUC__": "{below}", "__GNUC_MINOR__": 4}, "is GCC {below}.4", [
        "apt-get install g++-{min}", "CC=gcc-{min} CXX=g++-{min} pip install .", "dnf install gcc-toolset-{min}"]),
    ("clang++", {"__clang_major__": "{below}", "__clang_minor__": 0}, "is Clang {below}.0", [
        "apt-get install clang-{min} libomp-{min}-dev", "CC=clang-{min} CXX=clang++-{min} pip install ."]),
])
def test_an_old_compiler_stops_at_configure_with_what_to_install(cmake, tmp_path, compiler, macros, found, install):
    least = minimum("VESMARK_MIN_GCC" if compiler == "g++" else "VESMARK_MIN_CLANG")
    below = least - 1
    status, output = configure(cmake, tmp_path, compiler, {k: str(v).format(below=below) for k, v in macros.items()})
    assert status != 0
    assert output.count("CMake Error") == 1, output
    assert found.format(below=below) in output, output
    assert f"needs {'GCC' if compiler == 'g++' else 'Clang'} {least} or newer" in output, output
    for command in install:
        assert command.format(min=least) in output, output
    # Stopped before looking for anything else.
    assert "Python" not in output and "OpenMP" not in output, output


@pytest.mark.parametrize("compiler, macros", [
    ("g++", {"__GNUC__": "{min}", "__GNUC_MINOR__": 0}),
    ("clang++", {"__clang_major__": "{min}", "__clang_minor__": 0}),
])
def test_the_minimum_itself_passes_the_check(cmake, tmp_path, compiler, macros):
    least = minimum("VESMARK_MIN_GCC" if compiler == "g++" else "VESMARK_MIN_CLANG")
    _, output = configure(cmake, tmp_path, compiler, {k: str(v).format(min=least) for k, v in macros.items()})
    assert "or newer" not in output, output
    # Went on to the next checks (whose outcome depends on this machine).
    assert "OpenMP" in output or "Python" in output, output
