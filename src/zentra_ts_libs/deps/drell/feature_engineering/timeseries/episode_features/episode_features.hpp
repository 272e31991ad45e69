// Parts of the episode feature module: the extraction function (extract.cpp) and the
// extractor classes (extractor.cpp).
#pragma once

#include <pybind11/pybind11.h>

namespace episode_features {

namespace py = pybind11;

// extract_features and what it reads at call time (mapper, the functions module).
void define_extraction(py::module_ &m);

// TSFreshFeatureExtractor and its six group extractors.
void define_extractors(py::module_ &m);

}  // namespace episode_features
