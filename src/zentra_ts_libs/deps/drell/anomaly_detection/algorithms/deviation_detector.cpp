// An empty module of the detector package: importable, it defines and imports nothing.
#include "zentra/py/module.hpp"

ZENTRA_MODULE(m) { static_cast<void>(m); }
