// An empty module: importing it defines nothing.
#include "zentra/py/module.hpp"

ZENTRA_MODULE(m) { (void)m; }
