# Type stubs of the vesmark package's private extension.

import collections.abc
import typing

import numpy
import numpy.typing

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
