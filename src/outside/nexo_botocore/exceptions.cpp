// The errors of the object storage SDK: the service's request errors are botocore's own.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "Errors of the object storage SDK. `ClientError` is botocore's own class (bound on first read).";
    zp::lazy_globals(m, {{"ClientError", "botocore.exceptions", "ClientError"}});
}
