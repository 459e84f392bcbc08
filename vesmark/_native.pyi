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
