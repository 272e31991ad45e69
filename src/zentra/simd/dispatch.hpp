// The one place that chooses between the vector bodies of the kernels and their portable
// bodies.
//
// A kernel with a vector body (AVX2 with fused multiply-add, compiled for that target
// alone) keeps a portable body beside it (baseline x86-64 or the plain C++ of any other
// processor) and asks use_vector_body() on every call which one to run.  The two bodies
// compute the same thing; they may differ in the last bits where the vector body fuses a
// product and a sum into one rounding (or uses the C library's AVX2 variants of exp and
// log1p), never in a comparison or a selection of their own.  The portable body gives the
// same bits on every x86-64 processor, which is what the environment variable
// ZENTRA_PORTABLE_KERNELS asks for: set to anything but "" or "0" (read once, at the first
// kernel call), it makes every kernel run its portable body.
//
// No kernel uses target_clones: the loader resolves those before any code runs, so they
// could not honour the variable.
#pragma once

#include <optional>

// ZENTRA_SIMD_X86: the vector bodies exist (GCC-compatible compiler, x86-64).  A vector body
// is marked ZENTRA_AVX2_FMA (or ZENTRA_AVX2 where it needs no fused multiply-add: its results
// are then bit for bit the portable body's) and runs only when use_vector_body() says so.
#if defined(__x86_64__) && defined(__GNUC__)
#define ZENTRA_SIMD_X86 1
#define ZENTRA_AVX2_FMA __attribute__((target("avx2,fma")))
#define ZENTRA_AVX2 __attribute__((target("avx2")))
#define ZENTRA_AVX512 __attribute__((target("avx512f,avx2,fma")))
#endif

namespace zentra::simd {

// The processor runs AVX2 and FMA (read once).
bool cpu_has_avx2_fma();
// The processor also runs AVX-512F (read once).
bool cpu_has_avx512f();

// ZENTRA_PORTABLE_KERNELS set to a non-empty value other than "0" (read once), unless the
// override below says otherwise.
bool portable_requested();

// Run the AVX2 / FMA body: the processor has it and the portable bodies are not requested.
bool use_vector_body();
// Run the AVX-512 body (where a kernel has one): the processor has AVX-512F as well as AVX2
// and FMA, and the portable bodies are not requested.
bool use_avx512_body();

// For tests: true runs every portable body, false every vector body the processor has (the
// variable ignored), nullopt goes back to the variable.  Takes effect at the next kernel call
// on every thread.
void set_portable_override(std::optional<bool> portable);

}  // namespace zentra::simd
