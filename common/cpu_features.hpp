// Kept for the files that still include it by this name: everything it held (the AVX2 target,
// VESMARK_INLINE, cpu::hasAvx2) is part of kernel.hpp.
#pragma once
#include "kernel.hpp"
