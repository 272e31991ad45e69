// The statistical recurrent unit network of one predicted node and its trainer.
//
// The network class derives from torch's Module and runs its step on LibTorch; it is made on the
// first read of `SruRecurrentNet`, and the trainer and the deviation loop run there too, all in
// the private module zentra_ts_libs._sru_net, which links LibTorch and loads then.  Importing this
// module maps no LibTorch.
#include "zentra_ts_libs/_sru_net/sru_net.hpp"
#include "zentra/py/forwarding.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kNetworkClass{"zentra_ts_libs._sru_net", "network_class"};
const zp::LazyAttr kTrain{"zentra_ts_libs._sru_net", "train_SruRecurrentNet"};
const zp::LazyAttr kDeviations{"zentra_ts_libs._sru_net", "_prediction_deviations"};

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "\nSRU algorithm model definition and training\n";
    zp::lazy_globals(m, {{"SruRecurrentNet", [] { return kNetworkClass()(); }}});
    zp::def_forwarding(m, "train_SruRecurrentNet", zentra_sru::kTrainSignature, kTrain, zentra_sru::kTrainDoc);
    zp::def_forwarding(m, "_prediction_deviations", zentra_sru::kDeviationsSignature, kDeviations,
                       zentra_sru::kDeviationsDoc);
}
