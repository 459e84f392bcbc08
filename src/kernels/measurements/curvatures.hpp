#pragma once
#include <cstddef>
#include <cstdint>

// Discrete curvatures of a triangulated surface (cotangent formula, angle deficit, mixed
// Voronoi area with the obtuse-triangle rule). `faces` holds faceCount rows of three vertex
// indices, each below vertexCount; `vertices` holds vertexCount rows of (x, y, z). Row v of
// `result` (vertexCount rows of three) receives the signed mean curvature H, the Gaussian
// curvature K and the mixed area A of vertex v. H is negative where the surface bends away
// from the normals that the triangles' orientation gives.
void computeCurvatures(const std::uint32_t *faces, std::size_t faceCount, const double *vertices,
                       std::size_t vertexCount, double *result);
