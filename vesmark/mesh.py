"""Tetrahedral meshes over volumes and global (finite-element) image correlation.

Conventions: volumes are arrays of shape (nz, ny, nx); node positions and displacements are
rows (z, y, x) in voxels, with voxel (z, y, x) centred on the integer point (z, y, x); the
degree of freedom of node n along axis d is 3 n + d. A displacement u maps a point x of
``image1`` to x + u in ``image2``.

- :func:`box_mesh` meshes the box of a volume with tetrahedra;
- :func:`label_voxels` finds the tetrahedron of every voxel centre;
- :func:`global_matrix` assembles the Gauss–Newton matrix of mesh correlation as a sparse
  matrix, each stored value bit for bit the entry of ``Vesmark.computeDICglobalMatrix``;
- :func:`correlate` measures the node displacements between two volumes.
"""

from __future__ import annotations

import dataclasses
import enum
import importlib
import itertools
import math
import os
import pathlib
from collections.abc import Iterable
from typing import Any, Literal

import numpy as np
import numpy.typing as npt
import scipy.interpolate
import scipy.sparse
import scipy.sparse.csgraph
import scipy.sparse.linalg

import Vesmark

from . import _checks, _native

__all__ = ["MeshCorrelation", "Status", "box_mesh", "correlate", "global_matrix", "label_voxels"]

FloatArray = npt.NDArray[np.float64]
Float32Array = npt.NDArray[np.float32]
UIntArray = npt.NDArray[np.uint32]
BoolArray = npt.NDArray[np.bool_]
SolverName = Literal["auto", "lu", "cg", "amg"]

# Node and element indices are uint32 and len(connectivity) marks "no element" in the labels.
_MAX_NODES = 2**32 - 2
_MAX_ELEMENTS = 2**32 - 1


# ---- argument conversion ---------------------------------------------------------------------

def _nodes(nodes: Any) -> FloatArray:
    if isinstance(nodes, (str, bytes)) or nodes is None:
        raise TypeError(f"nodes must be an array (nnodes, 3) of real coordinates (z, y, x), got {_checks._show(nodes)}")
    array = np.asarray(nodes)
    _checks.real_dtype("nodes", array)
    if array.ndim != 2 or array.shape[1] != 3:
        raise ValueError(f"nodes must have shape (nnodes, 3), got {array.shape}")
    if array.shape[0] > _MAX_NODES:
        raise ValueError(f"at most 2^32 - 2 nodes are supported, got {array.shape[0]}")
    return np.ascontiguousarray(array, dtype=np.float64)


def _connectivity(connectivity: Any) -> UIntArray:
    if isinstance(connectivity, (str, bytes)) or connectivity is None:
        raise TypeError(f"connectivity must be an integer array (nelem, 4) of node indices, "
                        f"got {_checks._show(connectivity)}")
    array = np.asarray(connectivity)
    if array.ndim != 2 or array.shape[1] != 4:
        raise ValueError(f"connectivity must have shape (nelem, 4), got {array.shape}")
    return _uint32(array, "connectivity", "integer node indices", "node indices")


def _labels(labels: Any) -> UIntArray:
    if isinstance(labels, (str, bytes)):
        raise TypeError(f"labels must be an integer volume (nz, ny, nx), got {_checks._show(labels)}")
    return _uint32(np.asarray(labels), "labels", "integer element indices", "values")


def _uint32(values: npt.NDArray[Any], name: str, kind: str, what: str) -> UIntArray:
    """`values` as a C-contiguous uint32 array: integers of another dtype are range-checked first."""
    if values.dtype != np.uint32:
        if values.dtype.kind not in "iu":
            raise TypeError(f"{name} must hold {kind}, got dtype {values.dtype}")
        if values.size and (values.min() < 0 or values.max() >= 2**32):
            raise ValueError(f"{name} holds {what} outside [0, 2^32)")
    return np.ascontiguousarray(values, dtype=np.uint32)


def _check_mesh(nodes: FloatArray, connectivity: UIntArray) -> None:
    """Refuses what :func:`label_voxels` refuses, with its messages: node indices out of range,
    non-finite coordinates of the nodes that elements use, and elements without volume."""
    nnodes = nodes.shape[0]
    if connectivity.size == 0:
        return
    if connectivity.shape[0] > _MAX_ELEMENTS:
        raise ValueError(f"at most 2^32 - 1 elements fit uint32 labels, got {connectivity.shape[0]}")
    flat = connectivity.reshape(-1)
    bad = np.flatnonzero(flat >= nnodes)
    if bad.size:
        at = int(bad[0])
        raise ValueError(f"connectivity[{at // 4}][{at % 4}] = {int(flat[at])} is not a node index "
                         f"(nnodes = {nnodes})")
    tets = nodes[connectivity.astype(np.intp)]                    # (nelem, 4, 3)
    wrong = ~(np.abs(tets) <= 1e15)
    if wrong.any():
        element, vertex, axis = (int(i[0]) for i in np.nonzero(wrong))
        node = int(connectivity[element, vertex])
        raise ValueError(f"nodes[{node}] (node {vertex} of element {element}) has coordinate "
                         f"{tets[element, vertex, axis]}: coordinates must be finite and within 1e15 voxels")
    edges = tets[:, 1:] - tets[:, :1]
    volume = np.einsum("ij,ij->i", edges[:, 2], np.cross(edges[:, 0], edges[:, 1]))
    flat_elements = np.flatnonzero(volume == 0)
    if flat_elements.size:
        raise ValueError(f"element {int(flat_elements[0])} has no volume (its four vertices lie in one plane)")


# ---- meshes ----------------------------------------------------------------------------------

def _cube_tetrahedra() -> npt.NDArray[np.intp]:
    """The six tetrahedra of a cube along its main diagonal (corner 0 to corner 7, bits z, y, x):
    each walks from corner 0 to corner 7 one axis at a time. Every face of the cube is then split
    along its own diagonal from its lowest to its highest corner, the same in the neighbouring
    cube: the tetrahedra of neighbouring cubes meet face to face."""
    out = []
    for order in itertools.permutations((4, 2, 1)):
        corners = [0, order[0], order[0] + order[1], 7]
        # det of the edges (z, y, x) is the sign of the permutation: odd ones swap two vertices.
        inversions = sum(a < b for a, b in itertools.combinations(order, 2))
        if inversions % 2:
            corners[1], corners[2] = corners[2], corners[1]
        out.append(corners)
    return np.array(out, dtype=np.intp)


_CUBE_TETRAHEDRA = _cube_tetrahedra()


def box_mesh(shape: Iterable[int], cell: float) -> tuple[FloatArray, UIntArray]:
    """A conforming tetrahedral mesh of the box spanned by the voxel centres of a volume.

    The box [0, nz - 1] x [0, ny - 1] x [0, nx - 1] (in voxels, axes z, y, x) is cut along each
    axis into ``round((n - 1) / cell)`` equal cells (at least 1), each cell into 6 tetrahedra
    along its main diagonal; the cells of neighbouring cubes match face to face.

    Parameters
    ----------
    shape : sequence of 3 int
        The volume's extents (nz, ny, nx), each at least 2 voxels.
    cell : float
        The wanted edge of a cell in voxels, a real number > 0 (16.9 is as valid as 16): the
        cells are then stretched or shrunk along each axis so that a whole number of them spans
        the box exactly.

    Returns
    -------
    nodes : ndarray of float64, shape (nnodes, 3)
        Node positions (z, y, x) in voxels, in C order of the node grid (x fastest).
    connectivity : ndarray of uint32, shape (nelem, 4)
        Node indices of each tetrahedron, 6 consecutive rows per cell in C order of the cells.
        Every tetrahedron is positively oriented: det(v1 - v0, v2 - v0, v3 - v0), the vectors
        taken as rows (z, y, x), is positive.

    Raises
    ------
    TypeError
        ``shape`` is not three integers, or ``cell`` is not a real number (a string, a bool).
    ValueError
        An extent below 2, ``cell`` not finite or not positive, or a cell so small that the mesh
        would have more than 2^32 - 2 nodes or 2^32 - 1 tetrahedra (uint32 indices).

    Examples
    --------
    >>> nodes, connectivity = box_mesh((64, 64, 64), 16)
    >>> nodes.shape, connectivity.shape
    ((125, 3), (384, 4))
    """
    extents = _checks.shape3("shape", shape)
    size = _checks.real("cell", cell, above=0.0)
    if min(extents) < 2:
        raise ValueError(f"every extent of shape must be at least 2 voxels for a box with volume, got {extents}")
    ratios = [(n - 1) / size for n in extents]
    if math.prod(r + 1.5 for r in ratios) > _MAX_NODES:    # also for ratios too large for an int
        counts = " x ".join(f"{r + 1:.3g}" for r in ratios)
        raise ValueError(f"cell={size!r} over shape {extents} gives about {counts} nodes; at most 2^32 - 2 nodes "
                         "and 2^32 - 1 tetrahedra fit uint32 indices: choose a larger cell")
    cells = [max(1, round(r)) for r in ratios]
    nnodes = math.prod(c + 1 for c in cells)
    if nnodes > _MAX_NODES or 6 * math.prod(cells) > _MAX_ELEMENTS:
        raise ValueError(f"cell={size!r} over shape {extents} gives {' x '.join(str(c + 1) for c in cells)} = "
                         f"{nnodes} nodes and {6 * math.prod(cells)} tetrahedra; at most 2^32 - 2 nodes and "
                         "2^32 - 1 tetrahedra fit uint32 indices: choose a larger cell")
    axes = [np.linspace(0.0, n - 1.0, c + 1) for n, c in zip(extents, cells)]
    grid = np.meshgrid(*axes, indexing="ij")
    nodes = np.ascontiguousarray(np.stack([g.reshape(-1) for g in grid], axis=1))
    node_of = np.arange(nnodes, dtype=np.int64).reshape([c + 1 for c in cells])
    corners = np.stack([node_of[(b >> 2) & 1:((b >> 2) & 1) + cells[0], (b >> 1) & 1:((b >> 1) & 1) + cells[1],
                                b & 1:(b & 1) + cells[2]].reshape(-1) for b in range(8)], axis=1)  # (cells, 8)
    connectivity = corners[:, _CUBE_TETRAHEDRA].reshape(-1, 4)  # 6 rows per cell
    return nodes, connectivity.astype(np.uint32)


def label_voxels(shape: Iterable[int], nodes: npt.ArrayLike, connectivity: npt.ArrayLike, *,
                 threads: int | None = None) -> UIntArray:
    """The tetrahedron holding each voxel centre.

    Voxel (z, y, x) is the point (z, y, x) in the nodes' voxel coordinates. It gets the index of
    the tetrahedron that contains it (boundary included); a point on a face or edge shared by
    several tetrahedra gets the lowest of their indices, and a point in none gets
    ``len(connectivity)``. The tests are exact (filtered orientation determinants): neighbouring
    tetrahedra leave no voxel centre between them. Any tetrahedral mesh, of either orientation.

    Parameters
    ----------
    shape : sequence of 3 int
        The volume's extents (nz, ny, nx), each at least 0.
    nodes : array_like of real, shape (nnodes, 3)
        Node positions (z, y, x) in voxels.
    connectivity : array_like of int, shape (nelem, 4)
        Node indices of each tetrahedron.
    threads : int, optional
        OpenMP threads; None or 0 for the runtime's default. The labels do not depend on it.

    Returns
    -------
    ndarray of uint32, shape ``shape``
        The element index of each voxel, ``len(connectivity)`` for none.

    Raises
    ------
    TypeError
        A wrong type: ``shape`` not three integers, ``threads`` not an integer (a bool, a float,
        a string), non-real nodes or non-integer connectivity.
    ValueError
        Wrong shapes, node indices out of range, tetrahedra without volume, node coordinates that
        are not finite (or beyond 1e15 voxels), a negative thread count.

    Examples
    --------
    >>> nodes, connectivity = box_mesh((32, 32, 32), 8)
    >>> labels = label_voxels((32, 32, 32), nodes, connectivity)
    >>> bool((labels < len(connectivity)).all())
    True
    """
    extents = _checks.shape3("shape", shape)
    count = _checks.threads(threads)
    result: UIntArray = _native.label_voxels(list(extents), _nodes(nodes), _connectivity(connectivity), count)
    return result


def global_matrix(labels: npt.ArrayLike, gradient: npt.ArrayLike, connectivity: npt.ArrayLike,
                  nodes: npt.ArrayLike, *, threads: int | None = None) -> scipy.sparse.csr_array:
    """The Gauss–Newton matrix of mesh correlation as a sparse matrix.

    Entry (3 p + a, 3 q + b) is the sum, over the voxels of each element holding nodes p and q,
    of ((g_a g_b) N_q) N_p, with g the image gradient and N the element's linear shape functions
    at the voxel centre; elements are summed in increasing order. Each stored value has the bits
    of the same entry of ``Vesmark.computeDICglobalMatrix``, for any number of threads.

    Parameters
    ----------
    labels : array_like of int, shape (nz, ny, nx)
        The tetrahedron of each voxel (as :func:`label_voxels` gives it); ``len(connectivity)``
        or more: none.
    gradient : array_like of float32, shape (3, nz, ny, nx)
        The image gradient along z, y, x (grey levels per voxel).
    connectivity : array_like of int, shape (nelem, 4)
        Node indices of each tetrahedron.
    nodes : array_like of real, shape (nnodes, 3)
        Node positions (z, y, x) in voxels.
    threads : int, optional
        OpenMP threads; None or 0 for the runtime's default.

    Returns
    -------
    scipy.sparse.csr_array of float64, shape (3 nnodes, 3 nnodes)
        It stores exactly the pairs of degrees of freedom whose nodes share an element (zero
        where no voxel contributes), columns sorted in each row. Memory: the matrix plus working
        storage below its size, never a dense (3 nnodes)² array.

    Raises
    ------
    TypeError
        Non-integer labels or connectivity, non-real nodes, ``threads`` not an integer.
    ValueError
        Wrong shapes, labels or node indices out of range, node coordinates that are not finite,
        tetrahedra without volume, a negative thread count.

    Examples
    --------
    >>> volume = np.random.default_rng(0).random((32, 32, 32), dtype=np.float32)
    >>> nodes, connectivity = box_mesh(volume.shape, 8)
    >>> labels = label_voxels(volume.shape, nodes, connectivity)
    >>> gradient = np.stack(np.gradient(volume))
    >>> global_matrix(labels, gradient, connectivity, nodes).shape
    (375, 375)
    """
    count = _checks.threads(threads)
    labels_ = _labels(labels)
    if isinstance(gradient, (str, bytes)) or gradient is None:
        raise TypeError(f"gradient must be a float32 array (3, nz, ny, nx), got {_checks._show(gradient)}")
    gradient_ = np.asarray(gradient)
    _checks.real_dtype("gradient", gradient_)
    gradient_ = np.ascontiguousarray(gradient_, dtype=np.float32)
    nodes_, connectivity_ = _nodes(nodes), _connectivity(connectivity)
    _check_mesh(nodes_, connectivity_)
    data, indices, indptr = _native.global_matrix(labels_, gradient_, connectivity_, nodes_, count)
    dofs = 3 * nodes_.shape[0]
    return scipy.sparse.csr_array((data, indices, indptr), shape=(dofs, dofs))


# ---- correlation -----------------------------------------------------------------------------

class Status(enum.IntEnum):
    """How a mesh correlation ended (the values of ``MeshCorrelation.status``)."""

    #: The root mean square of the last update over the nodes was below ``tolerance`` voxels.
    CONVERGED = 0
    #: ``max_iterations`` updates without converging; the displacements are the last estimate.
    ITERATION_LIMIT = 1
    #: An update was not finite; the displacements are the last finite ones.
    DIVERGED = 2


@dataclasses.dataclass(frozen=True)
class MeshCorrelation:
    """The result of :func:`correlate`.

    Attributes
    ----------
    displacements : ndarray of float64, shape (nnodes, 3)
        (z, y, x) in voxels: node n of ``image1`` moves to ``nodes[n] + displacements[n]`` in
        ``image2``.
    status : Status
        How the iterations ended.
    iterations : int
        Gauss–Newton updates made on the given mesh (those of the coarse start not counted).
    residual : float
        Root mean square of image1 - image2(x + u(x)) over the labelled voxels, grey levels, at
        the returned displacements.
    residual_history : ndarray of float64, shape (iterations + 1,)
        The same before the first update and after each one; its last value is ``residual``.
    unconstrained : ndarray of bool, shape (nnodes,)
        Nodes that no voxel constrains along some axis (a zero diagonal entry of the image
        matrix). Without regularisation those components stay at zero; with it, they follow
        their neighbours (and stay at zero where no neighbour, near or far, is constrained).
    regularisation : float
        The regularisation length used, in voxels (0: none).
    coarse_levels : int
        How many times the volumes were binned for the coarse start (0: none was needed).
    """

    displacements: FloatArray
    status: Status
    iterations: int
    residual: float
    residual_history: FloatArray
    unconstrained: BoolArray
    regularisation: float
    coarse_levels: int

    def write_vtu(self, path: str | os.PathLike[str], nodes: npt.ArrayLike,
                  connectivity: npt.ArrayLike) -> pathlib.Path:
        """Write the mesh and this result as a VTK unstructured grid (``.vtu``), as the
        ``vesmark mesh`` command does: :func:`vesmark.io.write_mesh_vtu` with the point data
        ``displacement`` (x, y, z, voxels) and ``unconstrained`` (1 for unconstrained nodes).

        Parameters
        ----------
        path : str or os.PathLike
            The file to write (replaced whole).
        nodes : array_like of real, shape (nnodes, 3)
            The node positions (z, y, x) in voxels given to :func:`correlate`.
        connectivity : array_like of int, shape (nelem, 4)
            The tetrahedra given to :func:`correlate`.

        Returns
        -------
        pathlib.Path
            The path written.

        Raises
        ------
        ValueError
            Nodes or connectivity that do not fit the displacements.

        Examples
        --------
        >>> result = correlate(image1, image2, nodes, connectivity)      # doctest: +SKIP
        >>> result.write_vtu("mesh.vtu", nodes, connectivity)            # doctest: +SKIP
        """
        from . import io

        return io.write_mesh_vtu(path, nodes, connectivity, self.displacements,
                                 point_data={"unconstrained": self.unconstrained.astype(np.uint8)})


def _edges(connectivity: UIntArray) -> npt.NDArray[np.int64]:
    """The mesh's edges (nedges, 2) as node pairs, lower index first, each once, sorted."""
    pairs = connectivity[:, [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]].reshape(-1, 2).astype(np.int64)
    low, high = pairs.min(axis=1), pairs.max(axis=1)
    keys = np.unique((low << 32 | high)[low != high])     # node indices are below 2^32
    return np.stack([keys >> 32, keys & 0xFFFFFFFF], axis=1)


def _node_laplacian(edges: npt.NDArray[np.int64], nnodes: int) -> scipy.sparse.csr_array:
    """Graph Laplacian (nnodes, nnodes) of the mesh edges, each edge weighted 1."""
    rows = np.concatenate([edges[:, 0], edges[:, 1]])
    columns = np.concatenate([edges[:, 1], edges[:, 0]])
    adjacency = scipy.sparse.csr_array((np.ones(rows.size), (rows, columns)), shape=(nnodes, nnodes))
    degree: FloatArray = np.asarray(adjacency.sum(axis=1), dtype=np.float64).ravel()
    return (scipy.sparse.diags_array(degree) - adjacency).tocsr()


def _matched_labels(labels: UIntArray, nodes: FloatArray, connectivity: UIntArray) -> UIntArray:
    """The labels without the voxels that never reach the right-hand side, so that the matrix and
    the vector sum over the same voxels: the volume's outermost layer (applyMeshTransformation
    never samples it) and, per element, the voxels on the upper planes of its scan box
    (computeDICglobalVector's scan stops before them, computeDICglobalMatrix's does not)."""
    nelem = len(connectivity)
    out = labels.copy()
    for axis in range(3):
        index: list[slice | int] = [slice(None)] * 3
        for end in (0, -1):
            index[axis] = end
            out[tuple(index)] = nelem
    if nelem == 0:
        return out
    tets = nodes[connectivity.astype(np.int64)]
    top = np.clip(np.max(tets, axis=1), 0, np.array(labels.shape) - 1.0)
    last = np.ceil(top).astype(np.int64)                        # (nelem, 3)
    for z in range(labels.shape[0]):                            # a plane at a time: little memory
        plane = out[z]
        inside = plane < nelem
        element = plane[inside].astype(np.int64)
        ys, xs = np.nonzero(inside)
        drop = (last[element, 0] == z) | (last[element, 1] == ys) | (last[element, 2] == xs)
        plane[ys[drop], xs[drop]] = nelem
    return out


def _jacobi_preconditioner(matrix: scipy.sparse.csr_array) -> scipy.sparse.bsr_array:
    """The inverse of each node's 3x3 diagonal block, as a block-diagonal matrix."""
    n = matrix.shape[0] // 3
    blocks = np.zeros((n, 3, 3))
    coo = matrix.tocoo()
    same = coo.row // 3 == coo.col // 3
    blocks[coo.row[same] // 3, coo.row[same] % 3, coo.col[same] % 3] = coo.data[same]
    try:
        inverse = np.linalg.inv(blocks)
    except np.linalg.LinAlgError as error:
        raise ValueError("a node's 3x3 block of the correlation matrix is singular: some displacements are "
                         "not determined by the images; pass regularisation='auto' or a length > 0") from error
    return scipy.sparse.bsr_array((inverse, np.arange(n), np.arange(n + 1)), shape=matrix.shape)


class _Solver:
    """Solves A x = b for one symmetric positive definite matrix and many right-hand sides:
    factorised or preconditioned once."""

    def __init__(self, matrix: scipy.sparse.csr_array, method: str) -> None:
        self.method = method
        self.matrix = matrix.tocsr()
        self.preconditioner: Any = None
        if method == "lu":
            try:
                self.lu = scipy.sparse.linalg.splu(matrix.tocsc(), permc_spec="MMD_AT_PLUS_A")
            except RuntimeError as error:  # SuperLU: "Factor is exactly singular"
                raise ValueError("the correlation matrix is singular: some displacements are not determined by "
                                 "the images; pass regularisation='auto' or a length > 0") from error
        elif method == "cg":
            self.preconditioner = _jacobi_preconditioner(self.matrix)
        else:
            # pyamg ships no type information: reached through importlib, its objects are Any.
            try:
                pyamg = importlib.import_module("pyamg")
            except ImportError as error:
                raise ImportError("solver='amg' needs pyamg: pip install \"vesmark[amg]\" (or pyamg)") from error
            n = matrix.shape[0] // 3
            # Aggregates of whole nodes; the near null space is the three translations.
            blocked = scipy.sparse.bsr_matrix(scipy.sparse.csr_matrix(self.matrix), blocksize=(3, 3))
            translations = np.kron(np.ones((n, 1)), np.eye(3))
            hierarchy = pyamg.smoothed_aggregation_solver(blocked, B=translations, max_coarse=300,
                                                          strength=("symmetric", {"theta": 0.05}))
            self.preconditioner = hierarchy.aspreconditioner(cycle="V")

    def __call__(self, rhs: FloatArray) -> FloatArray:
        if self.method == "lu":
            solution: FloatArray = self.lu.solve(rhs)
            return solution
        x, info = scipy.sparse.linalg.cg(self.matrix, rhs, rtol=1e-10, atol=0.0, maxiter=10 * len(rhs),
                                         M=self.preconditioner)
        if info > 0:
            raise ValueError(f"conjugate gradients did not converge in {info} iterations")
        return np.asarray(x, dtype=np.float64)


# Chosen from benchmarks/bench_mesh_solvers.py (set-up plus 8 solves of the matrix correlate
# builds, box meshes over a speckle 256^3 volume, 1.2.10^4 to 3.1.10^5 unknowns, regularisation
# lengths 0, 24 and 96 voxels): block Jacobi CG took the least time in every case, 14 to 71
# times less than SuperLU (whose factorisation alone takes 13 to 66 times CG's total) and 1.9 to
# 6.7 times less than smoothed-aggregation AMG. With the default length the matrix is about as
# well conditioned at 3.10^5 unknowns as at 10^4, so CG's iteration count hardly grows and AMG's
# set-up is never paid back; AMG's margin shrinks only for lengths of many elements (1.9 at 96
# voxels over cells of 5.5). SuperLU remains the fallback where a node's 3x3 block is singular.
def _choose_solver() -> str:
    return "cg"


# The default regularisation length in voxels: displacement waves shorter than this are damped by
# the regularisation, longer ones are set by the images. Measured on speckle and plane-wave
# textures (wavelengths 8 to 12 voxels) with fields of 2 to 2.5 voxels bent over 128 to 256
# voxels: 16 leaves too much noise on cells of 8 (0.022 voxel against 0.017), 32 biases cells of
# 16 (0.050 against 0.038), none leaves cells of 8 unconverged (0.10 to 0.14).
_AUTO_LENGTH = 24.0
# The coarse start is tried when the first update does not take the residual below this
# fraction of its start while moving the nodes by more than _SMALL_UPDATE voxels (RMS).
_PROGRESS = 0.5
_SMALL_UPDATE = 0.1
# The coarse start needs volumes of at least this many voxels along every axis after binning,
# and a coarse mesh of at least 2 cells along every axis.
_COARSE_MINIMUM = 16


@dataclasses.dataclass(frozen=True)
class _Settings:
    max_iterations: int
    tolerance: float
    regularisation: float | None            # a length in voxels; None: auto
    coarse_start: bool
    solver: str
    threads: int
    progress: bool


def _element_size(nodes: FloatArray, connectivity: UIntArray) -> float:
    """The edge of the cube whose volume is that of 6 mean tetrahedra: the cell of a box mesh."""
    tets = nodes[connectivity.astype(np.intp)]
    edges = tets[:, 1:] - tets[:, :1]
    volume = np.abs(np.einsum("ij,ij->i", edges[:, 2], np.cross(edges[:, 0], edges[:, 1]))) / 6
    return float(np.cbrt(6 * volume.mean()))


def _penalty(matrix: scipy.sparse.csr_array, edges: npt.NDArray[np.int64], nodes: FloatArray,
             length: float) -> scipy.sparse.csr_array:
    """The regularisation matrix: the mesh graph Laplacian (per axis) weighted so that, for a plane
    wave of displacement with wavelength `length`, it equals the image matrix.

    For a smooth field the image term of a node is the mean of u^T M u / u^T u over constant
    fields (the sum of each axis's block entries over 3 nnodes); for a wave of wave number k the
    graph Laplacian's is k^2 times the sum of the squared edge lengths over 3 nnodes (the mean
    over directions of the edges' projections). The weight makes both equal at k = 2 pi / length:
    the data rule waves longer than the length, the regularisation shorter ones, whatever the
    grey-level scale and the element size."""
    nnodes = nodes.shape[0]
    translations = np.zeros((3 * nnodes, 3))
    for axis in range(3):
        translations[axis::3, axis] = 1.0
    data = float(np.trace(translations.T @ (matrix @ translations))) / (3 * nnodes)
    squared = float(np.sum((nodes[edges[:, 0]] - nodes[edges[:, 1]]) ** 2))
    wave = (2 * np.pi / length) ** 2 * squared / (3 * nnodes)
    weight = data / wave if wave > 0 and data > 0 else 0.0
    laplacian = _node_laplacian(edges, nnodes)
    return (weight * scipy.sparse.kron(laplacian, scipy.sparse.eye_array(3), format="csr")).tocsr()


def _free_components(edges: npt.NDArray[np.int64], constrained: BoolArray) -> BoolArray:
    """With regularisation, the components (nnodes, 3) that the solve determines: those of nodes
    joined through the mesh's edges to a node constrained along the same axis."""
    nnodes = constrained.shape[0]
    graph = scipy.sparse.csr_array((np.ones(len(edges)), (edges[:, 0], edges[:, 1])), shape=(nnodes, nnodes))
    _, component = scipy.sparse.csgraph.connected_components(graph, directed=False)
    free = np.zeros_like(constrained)
    for axis in range(3):
        free[:, axis] = np.isin(component, component[constrained[:, axis]])
    return free


def _binned(volume: Float32Array) -> Float32Array:
    out = np.empty(tuple(n // 2 for n in volume.shape), np.float32)
    Vesmark.binningFloat(volume, out, np.zeros(3, np.int32), 2)
    return out


def _coarse_start(image1: Float32Array, image2: Float32Array, nodes: FloatArray, size: float,
                  settings: _Settings) -> tuple[FloatArray, int] | None:
    """Displacements of `nodes` from a correlation of the volumes binned by 2 on a box mesh of
    elements twice as large (in voxels of the unbinned volumes), itself started from a coarser
    level when its first update falls short; None where the volumes or the mesh are too small."""
    shape = tuple(n // 2 for n in image1.shape)
    cells = [round((n - 1) / size) for n in shape]      # size in unbinned voxels = 2 size / 2 binned
    if min(shape) < _COARSE_MINIMUM or min(cells) < 2:
        return None
    coarse1, coarse2 = _binned(image1), _binned(image2)
    coarse_nodes, coarse_connectivity = box_mesh(shape, size)
    length = None if settings.regularisation is None else settings.regularisation / 2
    coarse_settings = dataclasses.replace(settings, tolerance=settings.tolerance / 2, regularisation=length,
                                          progress=False)
    try:
        result = _correlate(coarse1, coarse2, coarse_nodes, coarse_connectivity, None, None, coarse_settings)
    except ValueError:      # e.g. a singular matrix without regularisation: no coarse start, not an error
        return None
    if result.status == Status.DIVERGED:
        return None
    # Binned voxel q holds unbinned voxels 2 q and 2 q + 1: it sits at 2 q + 0.5.
    grid = result.displacements.reshape([c + 1 for c in cells] + [3])
    axes = [np.linspace(0.0, n - 1.0, c + 1) for n, c in zip(shape, cells)]
    points = np.clip((nodes - 0.5) / 2, 0.0, np.array(shape, float) - 1.0)
    interpolator = scipy.interpolate.RegularGridInterpolator(axes, grid, method="linear")
    return 2.0 * interpolator(points), result.coarse_levels + 1


def correlate(image1: npt.ArrayLike, image2: npt.ArrayLike, nodes: npt.ArrayLike, connectivity: npt.ArrayLike,
              *, labels: npt.ArrayLike | None = None, initial: npt.ArrayLike | None = None,
              max_iterations: int = 20, tolerance: float = 1e-3,
              regularisation: float | Literal["auto"] = "auto", coarse_start: bool = True,
              solver: SolverName = "auto", threads: int | None = None, progress: bool = True) -> MeshCorrelation:
    """Node displacements that map ``image1`` onto ``image2``, by global Gauss–Newton.

    The matrix is assembled once from the gradient of ``image1`` (central differences, float32,
    over the voxels that the right-hand side also sums) and factorised or preconditioned once.
    Each iteration samples ``image2`` at x + u(x) with ``Vesmark.applyMeshTransformation``
    (trilinear; voxels whose sample falls outside keep image1's value and add nothing),
    assembles the right-hand side with ``Vesmark.computeDICglobalVector``, solves and adds the
    update, until the root mean square of an update over the nodes is below ``tolerance``
    voxels, or after ``max_iterations`` updates. (The largest update does not serve: a node on a
    face of the volume whose samples cross the face can swing by a few thousandths of a voxel
    forever.)

    Coarse start (``coarse_start=True``): when the first update (from ``initial``) does not
    halve the residual while moving the nodes by more than 0.1 voxel (RMS), the volumes are
    binned by 2 (``Vesmark.binningFloat``) and correlated on a box mesh of elements twice the
    size, with the same settings and its own coarse start; its field, interpolated onto the
    nodes, replaces the first update if its residual is lower. It needs volumes of at least 16
    voxels and meshes of at least 2 cells per axis after binning.

    Regularisation: Tikhonov on the mesh graph. It adds w Σ over the mesh edges (m, n) of
    ``|u_m - u_n|²`` to the grey-level residual, which penalises differences between neighbouring
    nodes' displacements (gradients of the field, not the field; uniform fields are free). Its
    length ℓ, in voxels, sets the weight w: for a displacement wave of wavelength ℓ the
    regularisation equals the image term, so that features longer than ℓ are measured from the
    images and shorter ones (noise, poorly textured regions, nodes that see few voxels) are
    smoothed. w scales with the image term (the sum of the matrix over uniform fields), so that
    the result does not depend on the grey-level scale, and with the squared edge lengths, so
    that ℓ means the same on any mesh: once the elements are smaller than ℓ, refining the mesh
    no longer changes the measured field's resolution, only its discretisation. ``"auto"``:
    ℓ = 24 voxels (3 elements of ``box_mesh(shape, 8)``; a few texture wavelengths of a
    typical speckle, and short against fields that bend over a hundred voxels or more). Pass a
    shorter length for fields that vary faster, a longer one for noisy images; 0 turns it off.

    Parameters
    ----------
    image1, image2 : array_like of real, shape (nz, ny, nx)
        The reference and the deformed volume (grey levels; taken as float32), same shape.
    nodes : array_like of real, shape (nnodes, 3)
        Node positions (z, y, x) in voxels of ``image1``.
    connectivity : array_like of int, shape (nelem, 4)
        Node indices of each tetrahedron.
    labels : array_like of int, shape (nz, ny, nx), optional
        The tetrahedron of each voxel; :func:`label_voxels` when None.
    initial : array_like of real, shape (nnodes, 3), optional
        Starting displacements (z, y, x) in voxels; zero when None.
    max_iterations : int, default 20
        Most updates on the given mesh, at least 1.
    tolerance : float, default 1e-3
        Convergence threshold on the RMS update over the nodes, voxels, finite and > 0.
    regularisation : float or "auto", default "auto"
        The regularisation length ℓ in voxels (finite, >= 0; 0: none), or ``"auto"`` (24
        voxels).
    coarse_start : bool, default True
        Allow the coarse start (False: always iterate from ``initial``).
    solver : {"auto", "lu", "cg", "amg"}, default "auto"
        "lu": SuperLU factorisation; "cg": conjugate gradients with a 3x3 block Jacobi
        preconditioner; "amg": conjugate gradients with a smoothed-aggregation algebraic
        multigrid preconditioner (needs pyamg: the ``amg`` extra); "auto": "cg", the fastest
        at every size measured by ``benchmarks/bench_mesh_solvers.py`` (10^4 to 3.10^5
        unknowns), or "lu" where a node's 3x3 block is singular.
    threads : int, optional
        OpenMP threads of the native steps; None or 0 for the runtime's default. Results do not
        depend on it.
    progress : bool, default True
        Show a progress bar (tqdm) of the iterations.

    Returns
    -------
    MeshCorrelation
        The displacements, status, residual and its history, unconstrained nodes, the
        regularisation length used and the coarse levels used.

    Raises
    ------
    TypeError
        A wrong type: non-real volumes or nodes, non-integer connectivity or labels, a bool or a
        float for ``max_iterations`` or ``threads``, a string for a number, ``progress`` not a bool.
    ValueError
        Volumes of different shapes or empty, wrong mesh shapes, node indices out of range,
        non-finite node coordinates, elements without volume, labels of another shape,
        ``max_iterations`` < 1, ``tolerance`` not finite and > 0, a negative or non-finite
        ``regularisation``, an unknown ``solver``, no labelled voxel inside the volume,
        non-finite voxels of image1 inside the mesh, or a singular matrix (no regularisation).

    Examples
    --------
    >>> nodes, connectivity = box_mesh(image1.shape, 8)                  # doctest: +SKIP
    >>> result = correlate(image1, image2, nodes, connectivity)          # doctest: +SKIP
    >>> result.status, result.residual                                   # doctest: +SKIP
    (<Status.CONVERGED: 0>, 0.076)
    """
    volume1 = _checks.volume("image1", image1, dtype=np.float32)
    volume2 = _checks.volume("image2", image2, dtype=np.float32)
    _checks.same_shape("image2", volume2, "image1", volume1)
    if volume1.size == 0:
        raise ValueError(f"image1 and image2 must hold voxels, got shape {volume1.shape}")
    nodes_, connectivity_ = _nodes(nodes), _connectivity(connectivity)
    _check_mesh(nodes_, connectivity_)
    if isinstance(regularisation, str):
        _checks.choice("regularisation", regularisation, ["auto"])
        length = None
    else:
        length = _checks.real("regularisation", regularisation, minimum=0.0)
    settings = _Settings(max_iterations=_checks.integer("max_iterations", max_iterations, minimum=1),
                         tolerance=_checks.real("tolerance", tolerance, above=0.0),
                         regularisation=length, coarse_start=_checks.flag("coarse_start", coarse_start),
                         solver=_checks.choice("solver", solver, ["auto", "lu", "cg", "amg"]),
                         threads=_checks.threads(threads), progress=_checks.flag("progress", progress))
    labels_ = None
    if labels is not None:
        labels_ = _labels(labels)
        _checks.same_shape("labels", labels_, "image1", volume1)
    start = None
    if initial is not None:
        if isinstance(initial, (str, bytes)):
            raise TypeError(f"initial must be an array (nnodes, 3) of displacements, got {_checks._show(initial)}")
        start = np.asarray(initial)
        _checks.real_dtype("initial", start)
        if start.shape != nodes_.shape:
            raise ValueError(f"initial must have the shape of nodes, {nodes_.shape}, got {start.shape}")
        start = np.array(start, dtype=np.float64)
        if not np.all(np.isfinite(start)):
            raise ValueError("initial must hold finite displacements")
    return _correlate(np.ascontiguousarray(volume1), np.ascontiguousarray(volume2), nodes_, connectivity_, labels_,
                      start, settings)


def _correlate(image1: Float32Array, image2: Float32Array, nodes: FloatArray, connectivity: UIntArray,
               labels: UIntArray | None, initial: FloatArray | None, settings: _Settings) -> MeshCorrelation:
    nnodes, nelem = nodes.shape[0], connectivity.shape[0]
    if labels is None:
        labels = label_voxels(image1.shape, nodes, connectivity, threads=settings.threads)
    labels = _matched_labels(labels, nodes, connectivity)
    labelled = labels < nelem
    if not labelled.any():
        raise ValueError("no voxel of image1 (its outermost layer aside) lies in the mesh: nothing to correlate")
    gradient = np.empty((3,) + image1.shape, np.float32)
    for axis in range(3):
        gradient[axis] = np.gradient(image1, axis=axis)
    matrix = global_matrix(labels, gradient, connectivity, nodes, threads=settings.threads)
    if not np.all(np.isfinite(matrix.data)):
        raise ValueError("the correlation matrix holds NaN or infinite values: image1 has non-finite voxels "
                         "inside the mesh")
    diagonal = matrix.diagonal().reshape(nnodes, 3)
    constrained = diagonal > 0
    unconstrained = ~np.all(constrained, axis=1)
    edges = _edges(connectivity)
    size = _element_size(nodes, connectivity) if nelem else 0.0
    length = _AUTO_LENGTH if settings.regularisation is None else settings.regularisation
    if length > 0:
        regulariser = _penalty(matrix, edges, nodes, length)
        penalty: scipy.sparse.csr_array | None = regulariser
        system = (matrix + regulariser).tocsr()
        free = _free_components(edges, constrained).reshape(-1)
    else:
        penalty, system = None, matrix
        free = constrained.reshape(-1)
    reduced = system[free][:, free] if not free.all() else system
    solve: _Solver | None = None
    if reduced.shape[0] and settings.solver != "auto":
        solve = _Solver(reduced, settings.solver)
    elif reduced.shape[0]:
        try:
            solve = _Solver(reduced, _choose_solver())
        except ValueError:          # a node's 3x3 block is singular: the matrix may not be
            solve = _Solver(reduced, "lu")

    buffer = np.empty_like(image1)
    vector = np.empty(3 * nnodes)

    def sample(u: FloatArray) -> Float32Array:
        """image2 at x + u(x) on the labelled voxels (image1 elsewhere), in `buffer`."""
        buffer[...] = image1
        Vesmark.applyMeshTransformation(image2, labels, buffer, connectivity, nodes, -u, settings.threads)
        return buffer

    reference = image1[labelled]

    def residual_of(sampled: Float32Array) -> float:
        """The RMS grey-level residual image1 - image2(x + u(x)) over the labelled voxels."""
        r = (reference - sampled[labelled]).astype(np.float64)
        return float(np.sqrt(np.dot(r, r) / r.size))

    def update(u: FloatArray, sampled: Float32Array) -> FloatArray:
        """The Gauss–Newton update at u, `sampled` being image2 at x + u(x)."""
        assert solve is not None
        Vesmark.computeDICglobalVector(labels, gradient, image1, sampled, connectivity, nodes, vector)
        rhs = vector if penalty is None else vector - penalty @ u.reshape(-1)
        step = np.zeros(3 * nnodes)
        step[free] = solve(rhs[free])
        return step.reshape(nnodes, 3)

    displacements = np.zeros((nnodes, 3)) if initial is None else initial.copy()
    sampled = sample(displacements)
    residuals = [residual_of(sampled)]
    status, iterations, levels = Status.ITERATION_LIMIT, 0, 0
    bar: Any = None
    if settings.progress:
        from tqdm.auto import tqdm
        bar = tqdm(total=settings.max_iterations, desc="mesh correlation", unit="iteration")
    try:
        while iterations < settings.max_iterations:
            if solve is None:
                status = Status.CONVERGED
                break
            step = update(displacements, sampled)
            if not np.all(np.isfinite(step)):
                status = Status.DIVERGED
                break
            moved = float(np.sqrt(np.mean(np.sum(step * step, axis=1))))
            trial = displacements + step
            sampled = sample(trial)
            residual = residual_of(sampled)
            if (settings.coarse_start and iterations == 0 and levels == 0 and residual > _PROGRESS * residuals[0]
                    and moved > _SMALL_UPDATE):
                coarse = _coarse_start(image1, image2, nodes, size, settings)
                if coarse is not None:
                    start, levels = coarse
                    start[~free.reshape(nnodes, 3)] = 0.0
                    sampled = sample(start)
                    start_residual = residual_of(sampled)
                    if start_residual < residual:      # else the first update did better: go on from it
                        displacements, residuals = start, [start_residual]
                        continue
                    levels = 0
                    sampled = sample(trial)
            displacements = trial
            iterations += 1
            residuals.append(residual)
            if bar is not None:
                bar.update(1)
                bar.set_postfix(residual=f"{residual:.4g}", step=f"{moved:.2e}")
            if moved < settings.tolerance:
                status = Status.CONVERGED
                break
    finally:
        if bar is not None:
            bar.close()
    history = np.array(residuals)
    return MeshCorrelation(displacements, status, iterations, float(history[-1]), history, unconstrained,
                           float(length), levels)
