// Shared libraries of the package's _lib folder that modules open on first use (the LibTorch
// layers, so that importing a module never loads LibTorch).
//
//   static auto create = reinterpret_cast<CreateNetwork>(
//       zp::package_library_symbol(kNetworkLibrary, kCreateNetworkSymbol, "network"));
#pragma once

namespace zentra::py {

// The address of `symbol` in zentra_ts_libs/_lib/<file>, which is opened once per process
// (and never closed).  ImportError "the LibTorch <what> library cannot be loaded (...)" or
// "the LibTorch <what> library has no <symbol>" when either step fails.
void *package_library_symbol(const char *file, const char *symbol, const char *what);

}  // namespace zentra::py
