"""Outlier tests on a grid of measured displacements.

The normalised median test (J. Westerweel and F. Scarano, "Universal outlier detection for PIV
data", Experiments in Fluids 39, 2005) compares each node's displacement with the median of its
neighbours, normalised by how much the neighbours themselves scatter about that median:

    m_k = median over neighbours n of u_n[k]
    s_k = median over neighbours n of |u_n[k] - m_k|
    r_k = |u[k] - m_k| / (s_k + epsilon)          for each component k = z, y, x
    r   = max_k r_k

A node is an outlier when r > threshold. The neighbours are the 26 nodes of the 3 x 3 x 3 block
around it (fewer on the faces of the grid), the node itself excluded; neighbours whose
displacement is NaN (failed nodes) are left out, and a node with fewer than `min_neighbours`
measured neighbours is not tested (its residual is NaN). epsilon, the noise level of a measurement
(about 0.1 voxel for sub-voxel correlation), keeps a smooth field whose neighbours agree to a
thousandth of a voxel from flagging its noise. Each component is tested on its own, as in the
paper, and a node fails when any component does; the usual threshold is 2.

The test is invariant to a displacement added to the whole field, and a linear field (a uniform
strain and rotation) gives residual 0 at interior nodes, whose neighbours are symmetric about them.
On the faces of the measured region the neighbours lie on one side, and a steep field (a rotation
of a few degrees moves neighbours a voxel apart) biases their median. When each node also carries
its displacement gradient G (its measured affine map's L - I), the neighbours' values are instead
what each predicts at the node, ``u_n - G_n (x_n - x)``: exact for any linear field on the faces
too, and the plain test otherwise.

Everything here is vectorised NumPy over the whole grid: a few sorts of 26 values per node.
"""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from . import _checks

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]

#: Westerweel and Scarano's defaults: noise level (voxels) and threshold.
EPSILON = 0.1
THRESHOLD = 2.0
#: Fewer measured neighbours than this and a node is not tested.
MIN_NEIGHBOURS = 3


def _field(name: str, values: npt.ArrayLike) -> FloatArray:
    array = np.asarray(values)
    _checks.real_dtype(name, array)
    if array.ndim != 4:
        raise ValueError(f"{name} must have shape (nz, ny, nx, k): k values per node of a 3-D grid, "
                         f"got shape {array.shape}")
    return np.asarray(array, dtype=np.float64)


_OFFSETS = [(dz, dy, dx) for dz in range(3) for dy in range(3) for dx in range(3) if (dz, dy, dx) != (1, 1, 1)]


def _padded(field: FloatArray) -> FloatArray:
    """`field` (nz, ny, nx, ...) with a layer of NaN around it along the three grid axes."""
    nz, ny, nx = field.shape[:3]
    padded = np.full((nz + 2, ny + 2, nx + 2, *field.shape[3:]), np.nan)
    padded[1:-1, 1:-1, 1:-1] = field
    return padded


def _neighbours(field: FloatArray) -> FloatArray:
    """(26, nz, ny, nx, k): the values of the 26 neighbours of each node, NaN past the grid."""
    nz, ny, nx, _ = field.shape
    padded = _padded(field)
    views = [padded[dz:dz + nz, dy:dy + ny, dx:dx + nx] for dz, dy, dx in _OFFSETS]
    return np.stack(views)


def _predictions(u: FloatArray, gradients: FloatArray, spacing: FloatArray) -> FloatArray:
    """(26, nz, ny, nx, 3): what each neighbour n predicts at the node, u_n - G_n (x_n - x), NaN
    past the grid.

    Along each axis j the step x_n - x is -spacing[j], 0 or spacing[j], so each node's three
    products G_n[:, j] (x_n - x)[j] are formed once for the three steps, on the padded grid, and
    each neighbour's sum is taken from them. The products are summed as ((0 + p_z) + p_x) + p_y,
    the order in which ``np.einsum("ij,j->i", G_n, x_n - x)`` sums them, so that the predictions
    are that product's to the bit."""
    nz, ny, nx, _ = u.shape
    values = _padded(u)
    carried = _padded(gradients)
    # terms[j][s]: G_n[:, j] times the step (s - 1) * spacing[j], for s = 0, 1, 2.
    signs = np.array([-1.0, 0.0, 1.0])
    terms = [carried[None, ..., j] * (signs * spacing[j])[:, None, None, None, None] for j in range(3)]
    # The sum starts from +0: a product -0 along z counts as +0.
    terms[0] += 0.0
    out = np.empty((26, nz, ny, nx, 3))
    total = np.empty((nz, ny, nx, 3))
    for o, (dz, dy, dx) in enumerate(_OFFSETS):
        window = (slice(dz, dz + nz), slice(dy, dy + ny), slice(dx, dx + nx))
        np.add(terms[0][dz][window], terms[2][dx][window], out=total)
        total += terms[1][dy][window]
        np.subtract(values[window], total, out=out[o])
    return out


def _median_first_axis(values: FloatArray) -> tuple[FloatArray, npt.NDArray[np.int64]]:
    """Median along axis 0 of the finite entries, and how many there are; NaN where none.

    `values` (a scratch array) is sorted in place along axis 0: sorting puts NaN last, so the
    finite entries are the first `count` of each column."""
    values.sort(axis=0)
    ordered = values.reshape(len(values), -1)
    count = np.count_nonzero(np.isfinite(ordered), axis=0)
    # The two middle entries of each column, picked from the flat sorted array.
    columns = np.arange(ordered.shape[1])
    flat = ordered.ravel()
    a = flat[np.maximum((count - 1) // 2, 0) * ordered.shape[1] + columns]
    b = flat[count // 2 * ordered.shape[1] + columns]
    median = np.where(count > 0, 0.5 * (a + b), np.nan)
    shape = values.shape[1:]
    return median.reshape(shape), count.reshape(shape)


def neighbour_median(field: npt.ArrayLike) -> tuple[FloatArray, npt.NDArray[np.int64]]:
    """Median of each node's measured neighbours, value by value.

    Parameters
    ----------
    field : array_like, shape (nz, ny, nx, k)
        k values per node of the grid (a displacement (z, y, x), or the 12 parameters of a map);
        NaN marks nodes without a measurement.

    Returns
    -------
    median : ndarray, shape (nz, ny, nx, k)
        For each node and value, the median over the 26 neighbours (3 x 3 x 3 block, the node
        excluded) whose value is finite; NaN where there is none.
    count : ndarray of int64, shape (nz, ny, nx, k)
        How many neighbours were counted.
    """
    values = _field("field", field)
    return _median_first_axis(_neighbours(values))


def neighbour_prediction(displacements: npt.ArrayLike, gradients: npt.ArrayLike, spacing: npt.ArrayLike
                         ) -> tuple[FloatArray, npt.NDArray[np.int64]]:
    """Median over each node's measured neighbours of what they predict at the node,
    ``u_n - G_n (x_n - x)`` (see :func:`median_residual` for the arguments), and how many there
    are; NaN where none."""
    u = _field("displacements", displacements)
    G = np.asarray(gradients, dtype=np.float64)
    return _median_first_axis(_predictions(u, G, np.asarray(spacing, dtype=np.float64)))


def median_residual(displacements: npt.ArrayLike, *, epsilon: float = EPSILON,
                    min_neighbours: int = MIN_NEIGHBOURS, gradients: npt.ArrayLike | None = None,
                    spacing: npt.ArrayLike | None = None) -> FloatArray:
    """The normalised median residual r of each node (see the module).

    Parameters
    ----------
    displacements : array_like, shape (nz, ny, nx, 3)
        Displacement (z, y, x, voxels) of each node of the grid; NaN for failed nodes.
    epsilon : float
        Noise level of a measurement in voxels (default 0.1), added to the neighbours' scatter.
    min_neighbours : int
        Nodes with fewer measured neighbours (in any component) are not tested (default 3).
    gradients : array_like, shape (nz, ny, nx, 3, 3), optional
        Each node's displacement gradient G[i, j] = d u_i / d x_j (per voxel, (z, y, x)); with
        it, a neighbour's value is its prediction at the node (see the module). NaN where unknown
        (the neighbour is then left out).
    spacing : array_like, three floats, optional
        Distance between nodes along (z, y, x) in voxels; needed with `gradients`.

    Returns
    -------
    ndarray, shape (nz, ny, nx)
        max over the components of |u - m| / (s + epsilon); NaN where the node's own displacement
        is NaN or it has too few measured neighbours.
    """
    u = _field("displacements", displacements)
    if u.shape[-1] != 3:
        raise ValueError(f"displacements must have shape (nz, ny, nx, 3), got {u.shape}")
    epsilon = _checks.real("epsilon", epsilon, above=0.0)
    min_neighbours = _checks.integer("min_neighbours", min_neighbours, minimum=1, maximum=26)
    if gradients is None:
        around = _neighbours(u)
    else:
        G = np.asarray(gradients)
        _checks.real_dtype("gradients", G)
        if G.shape != (*u.shape, 3):
            raise ValueError(f"gradients must have shape {(*u.shape, 3)}, got {G.shape}")
        if spacing is None:
            raise ValueError("spacing (three node distances, voxels) is needed with gradients, got None")
        step = np.asarray(spacing, dtype=np.float64)
        if step.shape != (3,) or not np.all(np.isfinite(step)) or not np.all(step > 0):
            raise ValueError(f"spacing must be three positive node distances (z, y, x), got {spacing!r}")
        around = _predictions(u, G.astype(np.float64), step)
    median, count = _median_first_axis(around)
    # The neighbours' deviations from their median, in place of their (now sorted) values.
    deviation = np.subtract(around, median[None], out=around)
    scatter, _ = _median_first_axis(np.abs(deviation, out=deviation))
    residual = np.abs(u - median) / (scatter + epsilon)
    residual[count < min_neighbours] = np.nan
    # A NaN component (the node's own, or too few neighbours) makes the node untested.
    worst: FloatArray = np.max(residual, axis=-1)
    return worst


def median_test(displacements: npt.ArrayLike, *, threshold: float = THRESHOLD, epsilon: float = EPSILON,
                min_neighbours: int = MIN_NEIGHBOURS, gradients: npt.ArrayLike | None = None,
                spacing: npt.ArrayLike | None = None) -> BoolArray:
    """True at the nodes whose normalised median residual exceeds `threshold` (default 2).

    Untested nodes (NaN displacement, too few measured neighbours) are False. See
    :func:`median_residual` for the other parameters."""
    threshold = _checks.real("threshold", threshold, above=0.0)
    residual = median_residual(displacements, epsilon=epsilon, min_neighbours=min_neighbours, gradients=gradients,
                               spacing=spacing)
    out: BoolArray = np.greater(residual, threshold, where=np.isfinite(residual),
                                out=np.zeros(residual.shape, dtype=bool))
    return out


def low_zncc(zncc: npt.ArrayLike, threshold: float) -> BoolArray:
    """True where the zero-normalised cross-correlation of a node is below `threshold`
    (in [-1, 1]); NaN (never computed) is not flagged."""
    values = np.asarray(zncc)
    _checks.real_dtype("zncc", values)
    threshold = _checks.real("zncc threshold", threshold, minimum=-1.0, maximum=1.0)
    values = values.astype(np.float64)
    out: BoolArray = np.less(values, threshold, where=np.isfinite(values), out=np.zeros(values.shape, dtype=bool))
    return out
