// Run-time choice between the baseline x86-64 code and an AVX2 variant of a kernel.
// Variants are compiled from one body: a function marked VESMARK_TARGET_AVX2 inlines the
// shared body with AVX2 enabled. AVX2 does not imply FMA, and the build uses
// -ffp-contract=off, so both variants round every operation identically.
#pragma once

#if defined(__FMA__)
#error "built with FMA enabled: results would no longer be reproducible"
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define VESMARK_TARGET_AVX2 __attribute__((target("avx2")))
#define VESMARK_HAS_AVX2_VARIANT 1
#else
#define VESMARK_TARGET_AVX2
#define VESMARK_HAS_AVX2_VARIANT 0
#endif

#define VESMARK_INLINE inline __attribute__((always_inline))

namespace cpu {

inline bool hasAvx2() {
#if VESMARK_HAS_AVX2_VARIANT && !defined(VESMARK_BASELINE_ONLY)
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}

}  // namespace cpu
