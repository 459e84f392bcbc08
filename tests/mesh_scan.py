"""The literal bounding-box scan of the mesh kernels (mesh_scan.cpp), compiled and loaded with ctypes.

It follows the library's arithmetic in the same order, so on one thread its results are the
library's bit for bit: the tests use it as an oracle, the benchmarks as the plain way to compare with.
"""

import ctypes
import os
import pathlib
import shutil
import subprocess

import numpy as np

SOURCE = pathlib.Path(__file__).resolve().parent / "mesh_scan.cpp"
_u64, _int = ctypes.c_uint64, ctypes.c_int


def compiler():
    """The C++ compiler to build the scan with ($CXX, else c++ or g++), or None."""
    for name in (os.environ.get("CXX"), "c++", "g++", "clang++"):
        if name and shutil.which(name):
            return name
    return None


def _pointer(array, dtype):
    assert array.dtype == dtype and array.flags.c_contiguous, "the scan reads raw C-ordered arrays"
    return ctypes.c_void_p(array.ctypes.data)


class Scan:
    """The scan built into `directory` (the compiler's own optimisation, contraction off, no vectorisation)."""

    def __init__(self, directory, optimisation="-O3"):
        library = pathlib.Path(directory) / "mesh_scan.so"
        subprocess.run([compiler(), optimisation, "-fopenmp", "-ffp-contract=off", "-fno-fast-math", "-fno-tree-vectorize",
                        "-shared", "-fPIC", str(SOURCE), "-o", str(library)], check=True)
        self.lib = ctypes.CDLL(str(library))

    @staticmethod
    def _mesh(labels, connectivity, nodes):
        return ([_pointer(labels, np.uint32)] + [_u64(n) for n in labels.shape],
                [_pointer(connectivity, np.uint32), _u64(len(connectivity)), _pointer(nodes, np.float64)])

    def gradient_per_tet(self, labels, gradient, connectivity, nodes, threads=1, out=None):
        out = np.empty((len(connectivity), 3)) if out is None else out
        volume, mesh = self._mesh(labels, connectivity, nodes)
        self.lib.scan_gradient_per_tet(*volume, _pointer(gradient, np.float32), *mesh, _pointer(out, np.float64),
                                       _int(threads))
        return out

    def global_matrix(self, labels, gradient, connectivity, nodes, threads=1, out=None):
        dofs = 3 * len(nodes)
        out = np.empty((dofs, dofs)) if out is None else out
        volume, mesh = self._mesh(labels, connectivity, nodes)
        self.lib.scan_global_matrix(*volume, _pointer(gradient, np.float32), *mesh, _u64(len(nodes)),
                                    _pointer(out, np.float64), _int(threads))
        return out

    def global_vector(self, labels, gradient, image1, image2, connectivity, nodes, threads=1, out=None):
        out = np.empty(3 * len(nodes)) if out is None else out
        volume, mesh = self._mesh(labels, connectivity, nodes)
        self.lib.scan_global_vector(*volume, _pointer(gradient, np.float32), _pointer(image1, np.float32),
                                    _pointer(image2, np.float32), *mesh, _u64(len(nodes)), _pointer(out, np.float64),
                                    _int(threads))
        return out

    def mesh_transformation(self, source, labels, out, connectivity, nodes, displacements, threads=1):
        """Writes into `out` (voxels that are not sampled keep their value) and returns it."""
        _, mesh = self._mesh(labels, connectivity, nodes)
        self.lib.scan_apply_mesh_transformation(_pointer(source, np.float32), _pointer(labels, np.uint32),
                                                _pointer(out, np.float32), *[_u64(n) for n in labels.shape], *mesh,
                                                _pointer(displacements, np.float64), _int(threads))
        return out
