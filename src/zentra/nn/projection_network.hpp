// The member network of the deep isolation forest: one bias-free linear map to `units`
// outputs in float32, its weights drawn N(0, 1) from a generator of its own.  The LibTorch code
// lives in the neural layer's library (projection_network.cpp, part of libzentra_nn_torch.so in
// the package's _lib folder) that the module opens on
// first use, so importing the module loads no LibTorch.  No Python header here.
#pragma once

#include <cstdint>

namespace zentra::dif {

// The generator of a member's weights is seeded from the member seed and the network's fixed
// seed together (LibTorch's CPU generator keeps 32 bits of its seed; an odd multiplier keeps
// distinct member seeds distinct); nothing touches LibTorch's global generator.
inline std::uint64_t weight_seed(std::uint64_t member_seed, std::uint64_t fixed_seed) {
    return static_cast<std::uint32_t>(member_seed * 2654435761u + fixed_seed);
}

// Each entry returns false and writes a message into `error` (at most `error_size` bytes) on
// failure; nothing is thrown across the library boundary.
struct ProjectionOps {
    // rows x cols weights (row-major), N(0, 1) from a generator seeded with `seed`.
    bool (*draw_weights)(std::uint64_t seed, std::int64_t rows, std::int64_t cols, float *out, char *error,
                         std::int64_t error_size);
    // y (n x out) = x (n x in) W (in x out), float32, row-major.
    bool (*project)(const float *x, std::int64_t n, std::int64_t in, const float *W, std::int64_t out, float *y,
                    char *error, std::int64_t error_size);
};

using GetProjectionOps = const ProjectionOps *(*)();
inline constexpr const char *kProjectionOpsSymbol = "zentra_dif_projection_ops";
inline constexpr const char *kProjectionLibrary = "libzentra_nn_torch.so";

}  // namespace zentra::dif
