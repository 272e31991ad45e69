// An empty module of the time-series models: it defines nothing and exists so that its
// path imports.
#include "zentra/py/module.hpp"

ZENTRA_MODULE(m) {}
