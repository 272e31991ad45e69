// Series transformers: the role markers the windowed pipelines test steps for.
#include "zentra/py/module.hpp"

namespace zp = zentra::py;

ZENTRA_MODULE(m) {
    m.doc() = "Series transformers and the markers of their roles in the windowed pipelines.";
    zp::ClassBuilder xy(m, "XYScaler", {},
                        "Marker of a step that transforms the table and the target together: without "
                        "`fit_transform` it is fitted with (X, y) and applied with (X, y); at prediction with X.");
    xy.finish();
    zp::ClassBuilder dual(m, "DualTransformer", {},
                          "Marker of a step whose `inverse_transform` maps predictions back to the target's scale.");
    dual.finish();
}
