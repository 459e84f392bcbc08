#include "hessian.hpp"

#include <cstdint>

// Included first for its guard: the solver's last bits change if Eigen is built with FMA.
#include "kernel.hpp"

#include <Eigen/Eigenvalues>

// The iterative solver's rounding fixes the outputs' last bits; another Eigen release may move them.
static_assert(EIGEN_WORLD_VERSION == 3 && EIGEN_MAJOR_VERSION == 4, "hessian needs Eigen 3.4");

// The solver's sweeps cost a few hundred operations per voxel.
constexpr double operationsPerVoxel = 300.0;

void hessian(const float *const lower[6], float *const values[3], float *const vectors[9], std::size_t n) {
    const auto count = static_cast<std::int64_t>(n);
    // Voxels are independent: neither the thread count nor the schedule changes the results.
    // Blocks of voxels are handed out as threads come free (cores may be shared).
#pragma omp parallel for num_threads(threads::forWork(operationsPerVoxel * static_cast<double>(n))) \
    schedule(dynamic, 2048)
    for (std::int64_t i = 0; i < count; ++i) {
        Eigen::Matrix3d m;
        m(0, 0) = lower[0][i];
        m(1, 0) = lower[1][i];
        m(1, 1) = lower[2][i];
        m(2, 0) = lower[3][i];
        m(2, 1) = lower[4][i];
        m(2, 2) = lower[5][i];
        // The solver reads the lower triangle only; the mirror keeps the matrix defined.
        m(0, 1) = m(1, 0);
        m(0, 2) = m(2, 0);
        m(1, 2) = m(2, 1);
        // compute(), not computeDirect(): the default iterative method with its 30-sweep limit.
        // Its success flag is not examined: every voxel gets what the solver returns.
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
        solver.compute(m, Eigen::ComputeEigenvectors);
        const Eigen::Vector3d &lambda = solver.eigenvalues();  // increasing
        const Eigen::Matrix3d &basis = solver.eigenvectors();   // column k belongs to lambda(k)
        // Written in argument order, so that aliased outputs keep the last one's value.
        for (int k = 0; k < 3; ++k) values[k][i] = static_cast<float>(lambda(2 - k));
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < 3; ++c) vectors[3 * k + c][i] = static_cast<float>(basis(c, 2 - k));
        }
    }
}
