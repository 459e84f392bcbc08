#include "computeGMresidualAndPhase.hpp"

#include <cmath>
#include <vector>

namespace {

// What a component's value needs, formed once per call: 2 p12 and ln(a) are the same doubles
// at every voxel.
struct Component {
    double mu1, mu2, p11, twoP12, p22, logAmplitude;
};

std::vector<Component> components(const double *gmParameters, std::size_t K) {
    std::vector<Component> list(K);
    for (std::size_t j = 0; j < K; ++j) {
        const double *row = gmParameters + 6 * j;
        list[j] = {row[1], row[2], row[3], 2.0 * row[4], row[5], std::log(row[0])};
    }
    return list;
}

// Smallest 0.5 Q - ln(a) over the components, in component order: a later value replaces the
// minimum only when strictly smaller, so ties and NaN keep the earlier one (a NaN first value stays).
double smallestNegativeLogLikelihood(const std::vector<Component> &list, float grey1, float grey2) {
    if (list.empty()) return 0.0;
    double minimum = 0.0;
    for (std::size_t j = 0; j < list.size(); ++j) {
        const Component &g = list[j];
        const double d1 = static_cast<double>(grey1) - g.mu1;
        const double d2 = static_cast<double>(grey2) - g.mu2;
        const double value = 0.5 * ((d2 * d2) * g.p22 + ((g.twoP12 * d1) * d2 + (d1 * d1) * g.p11)) - g.logAmplitude;
        if (j == 0 || value < minimum) minimum = value;
    }
    return minimum;
}

}  // namespace

void computeGMresidualAndPhase(const float *image1, const float *image2, std::size_t nz, std::size_t ny,
                               std::size_t nx, const std::uint8_t *phaseDiagram, std::size_t nr, std::size_t nc,
                               const double *gmParameters, std::size_t K, float *residual, std::uint8_t *phases) {
    const std::vector<Component> list = components(gmParameters, K);
    for (std::size_t z = 0; z < nz; ++z) {
        for (std::size_t y = 0; y < ny; ++y) {
            const std::size_t row = (z * ny + y) * nx;
            for (std::size_t x = 0; x < nx; ++x) {
                const std::size_t index = row + x;
                const float grey1 = image1[index], grey2 = image2[index];
                if (std::isnan(grey2)) continue;
                const std::uint8_t label = phaseDiagram[phaseDiagramIndex(grey1, grey2, nr, nc)];
                phases[index] = label;
                // The minimum is only written for labelled voxels: it is not formed for the others.
                residual[index] = label != 0 ? static_cast<float>(smallestNegativeLogLikelihood(list, grey1, grey2))
                                             : 0.0f;
            }
        }
    }
}
