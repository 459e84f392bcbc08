# Type stubs of the vesmark package's private extension.

import collections.abc
import typing

import numpy
import numpy.typing

# ---- tetrahedral meshes (vesmark.mesh) ----

def label_voxels(
    shape: typing.Sequence[typing.SupportsInt | typing.SupportsIndex],
    nodes: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    connectivity: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32],
    threads: typing.SupportsInt | typing.SupportsIndex = 0,
) -> numpy.typing.NDArray[numpy.uint32]:
    """uint32 volume of `shape`: the lowest tetrahedron holding each voxel centre, len(connectivity) where none does."""

def global_matrix(
    labels: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32],
    gradient: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    connectivity: typing.Annotated[numpy.typing.ArrayLike, numpy.uint32],
    nodes: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    threads: typing.SupportsInt | typing.SupportsIndex = 0,
    chunk_bytes: typing.SupportsInt | typing.SupportsIndex = 0,
) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.signedinteger],
           numpy.typing.NDArray[numpy.signedinteger]]:
    """(data, indices, indptr) of the sparse global matrix of mesh correlation, each stored value the bits of
    Vesmark.computeDICglobalMatrix's entry. chunk_bytes: working storage of the element matrices (0: a quarter of the
    matrix's size, at least 8 MB)."""

# ---- resampling of a block (vesmark.dask) ----

def apply_phi_region(
    source: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    source_origin: typing.Annotated[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], "FixedSize(3)"],
    source_shape: typing.Annotated[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], "FixedSize(3)"],
    deformed: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    deformed_origin: typing.Annotated[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], "FixedSize(3)"],
    phi: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    centre: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    order: typing.SupportsInt | typing.SupportsIndex,
) -> None:
    """Resamples the block `deformed` (starting at global voxel deformed_origin, z, y, x) of an output
    volume from `source`, the block starting at source_origin of a source volume of shape
    source_shape: bit for bit what Vesmark.applyPhi(whole source, whole output, phi, centre, order)
    writes there. Voxels whose position falls outside the whole source keep their values.
    Raises ValueError, writing nothing, when a voxel would read outside `source`."""

# ---- local correlation of windows (vesmark.grid) ----

_Triple = typing.Annotated[collections.abc.Sequence[typing.SupportsInt | typing.SupportsIndex], "FixedSize(3)"]

def local_correlation_boxes(
    positions: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    guesses: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    shape: _Triple,
    half_window: _Triple,
    search_radius: _Triple,
    reach: _Triple,
    order: typing.SupportsInt | typing.SupportsIndex,
    retry_search: bool,
) -> numpy.typing.NDArray[numpy.int64]:
    """(N, 4, 2, 3) int64: per node, the boxes [begin, end) (z, y, x) it reads: of image1 (and the mask),
    of image2's grey levels, of the values it samples (grey levels, or coefficients for order 3), and
    of image2's grey levels when the coefficients are given (its search)."""

def correlate_nodes(
    image1: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    origin1: _Triple,
    mask: typing.Annotated[numpy.typing.ArrayLike, numpy.uint8] | None,
    image2: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    origin2: _Triple,
    positions: typing.Annotated[numpy.typing.ArrayLike, numpy.int64],
    guesses: typing.Annotated[numpy.typing.ArrayLike, numpy.float64],
    retry_below: typing.Annotated[numpy.typing.ArrayLike, numpy.float64] | None,
    shape: _Triple,
    half_window: _Triple,
    search_radius: _Triple,
    reach: _Triple,
    max_iterations: typing.SupportsInt | typing.SupportsIndex,
    tolerance: typing.SupportsFloat | typing.SupportsIndex,
    order: typing.SupportsInt | typing.SupportsIndex,
    retry_search: bool,
    coefficients: typing.Annotated[numpy.typing.ArrayLike, numpy.float32] | None = None,
    coefficients_origin: _Triple = (0, 0, 0),
    threads: typing.SupportsInt | typing.SupportsIndex = 0,
) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int32], numpy.typing.NDArray[numpy.float64],
           numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.int8]]:
    """(phi (N, 4, 4), iterations, residual, zncc, status) of the nodes at `positions`, from regions of
    the volumes starting at origin1 (image1 and the mask) and origin2 (image2); see vesmark.grid.
    For order 3, `coefficients` (from bspline_coefficients, starting at coefficients_origin) or else
    computed here from image2 over the boxes the nodes sample."""

def bspline_coefficients(
    source: typing.Annotated[numpy.typing.ArrayLike, numpy.float32],
    source_origin: _Triple,
    shape: _Triple,
    origin: _Triple,
    extents: _Triple,
    threads: typing.SupportsInt | typing.SupportsIndex = 0,
) -> numpy.typing.NDArray[numpy.float32]:
    """float32 cubic B-spline coefficients of the box at `origin` (z, y, x; it may reach one voxel past
    the volume) of `extents`, from `source`, the region at source_origin of a volume of `shape`,
    which must hold the prefilter's support of the box."""
