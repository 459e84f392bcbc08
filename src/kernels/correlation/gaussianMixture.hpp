#pragma once
#include <cstddef>
#include <cstdint>

// A Gaussian-mixture model of the joint grey levels of two images, shared by the mixture
// operators and the mixture residual. The phase diagram (nr x nc labels) gives a voxel its
// label from its two grey levels; label L > 0 names row L - 1 of the parameters (K x 6: a,
// mu1, mu2, p11, p12, p22) when L <= K, label 0 no component. The caller guarantees nr, nc >= 1
// when a voxel is looked up.
struct GaussianMixture {
    const std::uint8_t *phaseDiagram;
    std::size_t nr, nc;
    const double *parameters;
    std::size_t K;

    // Flat index in the diagram of a pair of grey levels: each is truncated toward zero to a
    // 32-bit integer and clamped to the diagram (row from image1, column from image2). The
    // truncation is the one of the x86 conversion: NaN and values beyond the int32 range give
    // INT32_MIN, which the clamp raises to 0.
    std::size_t diagramIndex(float grey1, float grey2) const {
        auto truncate = [](float v) -> std::int64_t {
            if (v >= -2147483648.0f && v < 2147483648.0f) return static_cast<std::int32_t>(v);
            return INT32_MIN;
        };
        auto clamp = [](std::int64_t i, std::size_t n) -> std::size_t {
            if (i < 0) return 0;
            return static_cast<std::size_t>(i) < n ? static_cast<std::size_t>(i) : n - 1;
        };
        return clamp(truncate(grey1), nr) * nc + clamp(truncate(grey2), nc);
    }

    std::uint8_t label(float grey1, float grey2) const { return phaseDiagram[diagramIndex(grey1, grey2)]; }

    // The parameters of component j < K, which label j + 1 names.
    struct Component {
        double a, mu1, mu2, p11, p12, p22;
    };
    Component component(std::size_t j) const {
        const double *row = parameters + 6 * j;
        return {row[0], row[1], row[2], row[3], row[4], row[5]};
    }
    Component componentOf(std::uint8_t label) const { return component(static_cast<std::size_t>(label) - 1); }
};
