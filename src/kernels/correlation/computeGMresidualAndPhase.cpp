#include "computeGMresidualAndPhase.hpp"

#include <cmath>
#include <vector>

namespace {

// What a component's value needs, formed once per call: 2 p12 and ln(a) are the same doubles
// at every voxel.
struct Component {
    double mu1, mu2, p11, twoP12, p22, logAmplitude;
};

std::vector<Component> components(const GaussianMixture &mixture) {
    std::vector<Component> list(mixture.K);
    for (std::size_t j = 0; j < mixture.K; ++j) {
        const GaussianMixture::Component c = mixture.component(j);
        list[j] = {c.mu1, c.mu2, c.p11, 2.0 * c.p12, c.p22, std::log(c.a)};
    }
    return list;
}

// Smallest 0.5 Q - ln(a) over the components, in component order: a later value replaces the
// minimum only when strictly smaller, so ties and NaN keep the earlier one (a NaN first value stays).
double smallestNegativeLogLikelihood(const std::vector<Component> &list, float grey1, float grey2) {
    if (list.empty()) return 0.0;
    double minimum = 0.0;
    for (std::size_t j = 0; j < list.size(); ++j) {
        const Component &c = list[j];
        const double d1 = static_cast<double>(grey1) - c.mu1;
        const double d2 = static_cast<double>(grey2) - c.mu2;
        const double value = 0.5 * ((d2 * d2) * c.p22 + ((c.twoP12 * d1) * d2 + (d1 * d1) * c.p11)) - c.logAmplitude;
        if (j == 0 || value < minimum) minimum = value;
    }
    return minimum;
}

}  // namespace

void computeGMresidualAndPhase(const float *image1, const float *image2, const kernel::Extents &extents,
                               const GaussianMixture &mixture, float *residual, std::uint8_t *phases) {
    if (extents.empty()) return;
    const std::vector<Component> list = components(mixture);
    const std::size_t count = extents.count();
    for (std::size_t index = 0; index < count; ++index) {
        const float grey1 = image1[index], grey2 = image2[index];
        if (std::isnan(grey2)) continue;
        const std::uint8_t label = mixture.label(grey1, grey2);
        phases[index] = label;
        // The minimum is only written for labelled voxels: it is not formed for the others.
        residual[index] = label != 0 ? static_cast<float>(smallestNegativeLogLikelihood(list, grey1, grey2)) : 0.0f;
    }
}
