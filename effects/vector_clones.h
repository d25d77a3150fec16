// QM_VECTOR_CLONES marks a hot loop function to be compiled twice, for AVX2
// and for the baseline instruction set, the better one being picked when the
// program loads. Both versions compute exactly the same values: the loops are
// integer, or float without fused multiply-adds (the effects are built with
// -ffp-contract=off and AVX2 alone does not enable FMA).
//
// QM_INTEGER_VECTOR_CLONES adds a third version for AVX-512 (x86-64-v4), for
// loops of integers alone, whose values no instruction set can change.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__GLIBC__) && \
    !defined(__SANITIZE_ADDRESS__)
#define QM_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#define QM_INTEGER_VECTOR_CLONES \
    __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define QM_VECTOR_CLONES
#define QM_INTEGER_VECTOR_CLONES
#endif
