#include "applyPhi.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "kernel.hpp"

namespace {

// A position p is sampled when order <= p < n - order, compared in single precision.
struct AxisBounds {
    float lower, upper;
    AxisBounds(std::size_t n, int order)
        : lower(static_cast<float>(order)),
          upper(static_cast<float>(static_cast<std::int64_t>(n) - order)) {}
    bool contains(float p) const { return lower <= p && p < upper; }
};

struct Transform {
    float phi[12];
    float cz, cy, cx;
};

// Rows 0..2 of Phi applied to (dz, dy, dx): the part that depends on the output row is
// formed once per row; the per-voxel arithmetic is the same sequence of float roundings.
// Output planes are independent, so they are shared among threads.
template <typename SampleFunction>
void forEachSourcePosition(const Transform &t, std::size_t nzOut, std::size_t nyOut, std::size_t nxOut,
                           float *deformed, SampleFunction sample) {
    const float *p = t.phi;
    std::vector<float> dxOf(nxOut);
    for (std::size_t k = 0; k < nxOut; ++k) dxOf[k] = static_cast<float>(k) - t.cx;
#pragma omp parallel for schedule(static) num_threads(threads::count())
    for (std::size_t i = 0; i < nzOut; ++i) {
        const float dz = static_cast<float>(i) - t.cz;
        for (std::size_t j = 0; j < nyOut; ++j) {
            const float dy = static_cast<float>(j) - t.cy;
            const float rowZ = p[0] * dz + p[1] * dy;
            const float rowY = p[4] * dz + p[5] * dy;
            const float rowX = p[8] * dz + p[9] * dy;
            float *out = deformed + (i * nyOut + j) * nxOut;
            for (std::size_t k = 0; k < nxOut; ++k) {
                const float dx = dxOf[k];
                const float z = ((rowZ + p[2] * dx) + p[3]) + t.cz;
                const float y = ((rowY + p[6] * dx) + p[7]) + t.cy;
                const float x = ((rowX + p[10] * dx) + p[11]) + t.cx;
                sample(z, y, x, out[k]);
            }
        }
    }
}

}  // namespace

void applyPhi(const float *source, std::size_t nzIn, std::size_t nyIn, std::size_t nxIn, float *deformed,
              std::size_t nzOut, std::size_t nyOut, std::size_t nxOut, const float *phi, const float *centre,
              int interpolationOrder) {
    Transform t;
    for (int e = 0; e < 12; ++e) t.phi[e] = phi[e];
    t.cz = centre[0];
    t.cy = centre[1];
    t.cx = centre[2];
    const AxisBounds bz(nzIn, interpolationOrder), by(nyIn, interpolationOrder), bx(nxIn, interpolationOrder);
    const auto nz = static_cast<std::int64_t>(nzIn), ny = static_cast<std::int64_t>(nyIn),
               nx = static_cast<std::int64_t>(nxIn);

    if (interpolationOrder == 0) {
        forEachSourcePosition(t, nzOut, nyOut, nxOut, deformed, [&](float z, float y, float x, float &out) {
            if (!(bz.contains(z) && by.contains(y) && bx.contains(x))) return;
            const auto rz = static_cast<std::int64_t>(std::roundf(z));
            const auto ry = static_cast<std::int64_t>(std::roundf(y));
            const auto rx = static_cast<std::int64_t>(std::roundf(x));
            // [n - 0.5, n) passes the test but rounds to n, which names no voxel.
            if (rz >= nz || ry >= ny || rx >= nx) return;
            out = source[(rz * ny + ry) * nx + rx];
        });
        return;
    }

    forEachSourcePosition(t, nzOut, nyOut, nxOut, deformed, [&](float z, float y, float x, float &out) {
        if (!(bz.contains(z) && by.contains(y) && bx.contains(x))) return;
        const float fz = std::floor(z), fy = std::floor(y), fx = std::floor(x);
        const auto iz = static_cast<std::int64_t>(fz), iy = static_cast<std::int64_t>(fy),
                   ix = static_cast<std::int64_t>(fx);
        // Only reachable when n - 1 is not exact in single precision (axes beyond 2^24).
        if (iz + 1 >= nz || iy + 1 >= ny || ix + 1 >= nx) return;
        const double tz = static_cast<double>(z) - static_cast<double>(fz);
        const double ty = static_cast<double>(y) - static_cast<double>(fy);
        const double tx = static_cast<double>(x) - static_cast<double>(fx);
        const double wz[2] = {1.0 - tz, tz}, wy[2] = {1.0 - ty, ty}, wx[2] = {1.0 - tx, tx};
        double sum = 0.0;
        for (int a = 0; a < 2; ++a) {
            for (int b = 0; b < 2; ++b) {
                const float *row = source + ((iz + a) * ny + (iy + b)) * nx + ix;
                for (int e = 0; e < 2; ++e) sum += static_cast<double>(row[e]) * wz[a] * wy[b] * wx[e];
            }
        }
        out = static_cast<float>(sum);
    });
}
