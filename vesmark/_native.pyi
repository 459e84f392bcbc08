# Type stubs of the vesmark package's private extension.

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
