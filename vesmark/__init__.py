"""Workflows around the native kernels of ``Vesmark``, ``quillon`` and ``braxel``.

One module per job:

- :mod:`vesmark.mesh`: tetrahedral meshes, voxel labelling, sparse global assembly and
  global (finite-element) image correlation;
- :mod:`vesmark.dask`: the filters, binning and resampling on chunked volumes (dask arrays),
  bit for bit the in-memory calls;
- :mod:`vesmark.grid`: a displacement and strain field measured on a grid of points;
- :mod:`vesmark.registration`: one affine map of a whole volume onto another, motions of tens
  of voxels and degrees included.

Conventions everywhere: volumes are arrays of shape (nz, ny, nx), positions and displacements
are (z, y, x) in voxels, and a displacement u maps a point x of the first image to x + u in
the second.
"""

from pkgutil import extend_path

# A development build (scripts/dev-build) puts the private extension in build/dev/vesmark:
# with build/dev on the path, the package finds it there.
__path__ = extend_path(__path__, __name__)

__all__: list[str] = []
