#pragma once
#include <cstddef>
#include <cstdint>

// Which tetrahedron of a mesh holds each voxel centre.
//
// Voxel (z, y, x) is the point (z, y, x); nodes are (z, y, x) rows. A point belongs to a
// tetrahedron when it lies inside it or on its boundary, decided exactly: each face's side is
// the sign of one orientation determinant, filtered in double precision and evaluated in exact
// arithmetic when the filter cannot tell. Neighbours that share a face evaluate the same
// determinant, so a point inside the mesh is never lost between them; a point on a face or edge
// shared by several tetrahedra goes to the lowest index.

// The first element whose four vertices span no volume (exactly), or nelem when none does.
// Node coordinates must be finite.
std::size_t firstFlatElement(const std::uint32_t *connectivity, std::size_t nelem, const double *nodes, int threads);

// labels (nz * ny * nx) receives, per voxel, the lowest element holding its centre, or nelem.
// Every element must span a volume (firstFlatElement) and nelem must be below 2^32. The cost is
// one pass over each element's bounding box rows, testing only the voxels near and between the
// element's faces; the result does not depend on the number of threads (0: the OpenMP default).
void labelVoxels(const std::uint32_t *connectivity, std::size_t nelem, const double *nodes, std::size_t nz,
                 std::size_t ny, std::size_t nx, std::uint32_t *labels, int threads);
