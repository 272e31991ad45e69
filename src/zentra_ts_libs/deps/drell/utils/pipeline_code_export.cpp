// A found pipeline written out as a stand-alone script: imports of its steps' classes, a
// data read, a split, the pipeline rebuilt from the text form of its steps, fit, predict
// and the test score.
#include <string>

#include "zentra/py/module.hpp"
#include "zentra/py/replace_file.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

const zp::LazyAttr kGetMembers{"inspect", "getmembers"};
const zp::LazyAttr kIntegral{"numbers", "Integral"};

// Filled by str.format in pipeline_code_wrapper: the three {} take the data path, the random state
// and the steps text, in that order. The first stands inside single quotes, which quoted_body
// relies on. A literal brace added to this text would have to be doubled.
constexpr const char *kTemplate =
    "\n\n"
    "# Replace COLUMN_SEPARATOR with column separator of your data file.\n"
    "# Replace string 'PATH/TO/DATA/FILE' with  your data file path if any.\n"
    "data = pd.read_csv('{}', sep='COLUMN_SEPARATOR')\n"
    "\n"
    "# Replace target with target column name.\n"
    "features = data.drop('target', axis=1).values\n"
    "training_features, testing_features, training_target, testing_target = "
    "train_test_split(features, data['target'].values, random_state={})\n"
    "exported_pipeline = Pipeline({})\n"
    "exported_pipeline.fit(training_features, training_target)\n"
    "results = exported_pipeline.predict(testing_features)\n"
    "score = exported_pipeline.score(testing_features, testing_target)\n"
    "print(score)\n";

// Returns the str of the steps list, which contains the repr of its elements, together with the
// import lines. The exported script evaluates that text, so an estimator is rebuilt from what its
// repr shows.
py::tuple generate_pipeline_source_code(py::object steps) {
    py::list imports;
    if (Py_TYPE(steps.ptr()) != &PyList_Type) zp::raise(PyExc_Exception, "exported drell pipeline is not in list format");
    for (py::handle step : py::reinterpret_borrow<py::list>(steps)) {
        // An exact tuple is taken as (name, estimator); an element of another type counts as the
        // estimator itself.
        py::object estimator = Py_TYPE(step.ptr()) == &PyTuple_Type ? py::object(step[py::int_(1)])
                                                                     : py::reinterpret_borrow<py::object>(step);
        // getmembers yields (name, value) pairs for the whole object; the "__class__" pair holds
        // the estimator's class.
        for (py::handle member : kGetMembers()(estimator)) {
            if (!py::str("__class__").equal(member[py::int_(0)])) continue;
            py::object cls = member[py::int_(1)];
            // __module__ is the module that defines the class, so the path may be longer than the
            // usual public import. Two steps of one class produce the same line twice.
            imports.append(py::str("from ") + cls.attr("__module__") + py::str(" import ") + cls.attr("__name__"));
        }
    }
    return py::make_tuple(py::str(steps), imports);
}

py::object generate_import_code(py::object import_packages) {
    py::object text = py::str("");
    // The template depends on pd, train_test_split and Pipeline from these lines, so they have to
    // stay in step with it.
    for (const char *line : {"import numpy as np", "import pandas as pd",
                             "from sklearn.model_selection import train_test_split",
                             "from sklearn.pipeline import Pipeline"})
        text = text + py::str(line) + py::str("\n");
    for (py::handle line : import_packages) text = text + py::reinterpret_borrow<py::object>(line) + py::str("\n");
    return text;
}

// The text of a single-quoted Python literal for `value`'s string form, without the quotes
// (the template supplies them): quotes, backslashes and line breaks cannot end the literal.
py::str quoted_body(py::handle value) {
    py::str text(value);
    const std::string r = py::repr(text).cast<std::string>();
    // Removes the quotes that repr put around the text. Backslashes and line breaks are already
    // escaped: a\b has become a\\b.
    std::string body = r.substr(1, r.size() - 2);
    if (r.front() == '"') {  // repr chose double quotes: the text holds ' and no "
        std::string out;
        for (char ch : body) {
            // Turns it's into it\'s to suit the template's single quotes. The loop goes byte by
            // byte, which is sound for UTF-8, as no byte of a multi-byte character equals the
            // quote.
            if (ch == '\'') out += '\\';
            out += ch;
        }
        body = out;
    }
    return py::str(body);
}

py::object pipeline_code_wrapper(py::object pipeline_code, py::object random_state, py::object data_file_path) {
    // bool counts as Integral in Python, so it is excluded separately; otherwise True would be
    // accepted. NumPy integers are registered as Integral and pass.
    if (!random_state.is_none() &&
        (py::isinstance<py::bool_>(random_state) || !py::isinstance(random_state, kIntegral())))
        zp::raise(PyExc_ValueError, "random_state must be None or an integer, got " + std::string(py::repr(random_state)));
    if (py::str("").equal(data_file_path)) data_file_path = py::str("PATH/TO/DATA/FILE");
    // format does not scan inserted values again, so braces in the steps text, such as a dict
    // parameter, stay as they are. str(random_state) writes a NumPy integer as plain digits, 42
    // for instance.
    return py::str(kTemplate).format(quoted_body(data_file_path), py::str(random_state), pipeline_code);
}

py::object persist_pipeline(py::object content, py::object file_name) {
    // Encoded before the file is touched, so text that UTF-8 cannot represent, such as a lone
    // surrogate, raises with the target unchanged.
    py::object data = content.attr("encode")("utf-8");
    zp::write_replacing(file_name, [&](py::handle raw) { raw.attr("write")(data); });
    return file_name;
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "\nMaintains utility functions for exporting best found pipeline code\n";
    zp::def(m, "_generate_pipeline_source_code", "(exported_pipeline)", generate_pipeline_source_code,
            "(text of the steps list, import lines of each step's class). Exception when the steps are not "
            "exactly a list.");
    zp::def(m, "_generate_import_code", "(import_packages)", generate_import_code,
            "The four fixed import lines and the given ones, each ended by a line feed.");
    zp::def(m, "_pipeline_code_wrapper", "(pipeline_code, random_state, data_file_path)", pipeline_code_wrapper,
            "The script body: data read from `data_file_path` (written as a string literal; \"\" gives "
            "PATH/TO/DATA/FILE), split with `random_state` (None or an integer, else ValueError), the pipeline "
            "rebuilt from `pipeline_code`, fit, predict and the score printed.");
    zp::def(m, "_persist_pipeline", "(content, file_name)", persist_pipeline,
            "Writes `content` as UTF-8 to `file_name`, whole or not at all, and returns `file_name`.");
    zp::def(m, "export_pipeline", "(exported_pipeline, code_file_path, random_state=None, data_file_path='')",
            [](py::object pipeline, py::object path, py::object random_state, py::object data_path) {
                // The script is fully assembled before persist_pipeline runs, so steps that are
                // not a list or an invalid random_state raise without anything being written. The
                // helpers are called directly in C++, so replacing the underscore names on the
                // module has no effect here.
                py::tuple generated = generate_pipeline_source_code(pipeline.attr("steps"));
                py::object text = generate_import_code(generated[1]);
                text = text + pipeline_code_wrapper(generated[0], random_state, data_path);
                return persist_pipeline(text, path);
            },
            "Writes a runnable script rebuilding `exported_pipeline` from the representation of its steps "
            "(imports of each step's class, data read, split, fit, predict, score) to `code_file_path` as UTF-8, "
            "whole or not at all, and returns `code_file_path`.");
}
