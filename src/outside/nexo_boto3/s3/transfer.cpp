// The managed transfer agent of the object storage SDK: boto3's own.
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "Managed transfers of the object storage SDK. `S3Transfer` is boto3's own class (bound on first read).";
    zp::lazy_globals(m, {{"S3Transfer", "boto3.s3.transfer", "S3Transfer"}});
}
