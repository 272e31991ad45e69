// Client configuration of the object storage SDK: botocore's configuration, with "oauth"
// marking a client whose requests carry a bearer token instead of a request signature.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kConfig{"botocore.config", "Config"};
const zp::LazyAttr kUnsigned{"botocore", "UNSIGNED"};

// The attribute that marks a configuration for token signing (read by nexo_boto3).
constexpr const char *kTokenMark = "nexo_token_signing";

py::object config(py::tuple args, py::dict kwargs) {
    if (kwargs.contains("signature_version") && py::str("oauth").equal(kwargs["signature_version"])) {
        py::dict rest;
        for (auto item : kwargs)
            if (!py::str("signature_version").equal(item.first)) rest[item.first] = item.second;
        // botocore signs nothing itself; the client factory adds the bearer token
        rest["signature_version"] = kUnsigned();
        py::object cfg = kConfig()(*args, **rest);
        cfg.attr(kTokenMark) = py::bool_(true);
        return cfg;
    }
    return kConfig()(*args, **kwargs);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Client configuration of the object storage SDK (botocore's `Config`).";
    zp::def(m, "Config", "(*args, **kwargs)",
            [](zp::Args &a) { return config(a.var_args(), a.var_kwargs()); },
            "botocore's client configuration. `signature_version=\"oauth\"` marks it for token signing: "
            "requests then carry a bearer token obtained for the client's API key instead of a signature. "
            "Every other keyword goes to botocore unchanged.");
}
