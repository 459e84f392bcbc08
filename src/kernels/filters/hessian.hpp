#pragma once
#include <cstddef>

// Eigen-decomposition of a field of n symmetric 3x3 matrices, one per flat index.
// `lower` holds the six lower-triangle entries, in the order H00, H10, H11, H20, H21, H22
// (axes z, y, x); the upper triangle is never read. `values` receives the eigenvalues in
// decreasing signed order, and `vectors[3*k + c]` component c of the unit eigenvector of
// values[k], with the sign the solver gives it.
void hessian(const float *const lower[6], float *const values[3], float *const vectors[9], std::size_t n);
