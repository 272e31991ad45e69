// Pipeline archives: a searched pipeline stored as one flat, deflated zip file, whole when
// it pickles (mode "pipeline"), otherwise with its best estimators stored one pipeline at a
// time, as a pickle plus one Keras model file per Keras step (mode "path"); and the archive
// read back from a file or from an object-storage bucket.
#include <string>

#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/objects.hpp"
#include "zentra/py/replace_file.hpp"
#include "zentra/py/shared_errors.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

// The module's globals (`Pipeline`, `deeper_copy`, `load_model` and the four functions),
// read at call time.
zp::Globals G;

const zp::LazyModule kOs{"os"};
const zp::LazyModule kPickle{"pickle"};
const zp::LazyModule kTempfile{"tempfile"};
const zp::LazyModule kZipfile{"zipfile"};
const zp::LazyModule kShutil{"shutil"};

constexpr const char *kCoreModule = "zentra_ts_libs.deps.drell.pipeline.search_pipeline_core";
constexpr const char *kMetadataEntry = "metadata.pkl";
constexpr const char *kCoreEntry = "search_pipeline_core.pkl";
constexpr const char *kDownloadName = "tmp_pipeline_cos_download.zip";

py::object os_path() { return kOs.attr("path"); }
py::object join(py::handle dir, py::handle name) { return os_path().attr("join")(dir, name); }
py::object basename(py::handle path) { return os_path().attr("basename")(path); }
py::object open_file(py::handle path, const char *mode) { return zp::lib::builtins().attr("open")(path, mode); }

// A fresh directory of the current user only, in the default temporary location.
py::object private_temp_dir() { return kTempfile.attr("mkdtemp")(); }

// One object pickled at the default protocol into a new file at `path`; the file is closed
// whatever happens.
void dump_to(py::handle obj, py::handle path) {
    py::object f = open_file(path, "wb");
    try {
        kPickle.attr("dump")(obj, f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

py::object load_from(py::handle path) {
    py::object f = open_file(path, "rb");
    py::object obj;
    try {
        obj = kPickle.attr("load")(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return obj;
}

bool mentions(const std::string &text, const char *part) { return text.find(part) != std::string::npos; }

// ---------------------------------------------------------------- one pipeline

py::dict sklearn_pipeline_save(py::object sk_pipeline, py::object save_dir, py::object artifact_name,
                               py::object artifact_id) {
    if (save_dir.is_none()) save_dir = kOs.attr("getcwd")();
    const py::str id(artifact_id);
    py::object pickle_name = py::str("sklearn_pipeline_") + id + py::str(".pkl");
    if (!artifact_name.is_none()) pickle_name = zp::py_add(zp::py_add(artifact_name, py::str("_")), pickle_name);
    py::object pickle_path = py::str(join(save_dir, pickle_name));

    py::list model_pathlist, steps_copy;
    py::object steps = sk_pipeline.attr("steps");
    std::int64_t j = 0;
    for (py::handle step_handle : steps) {
        py::object step = py::reinterpret_borrow<py::object>(step_handle);
        py::object component = step[py::int_(1)];
        py::object model_path = py::str("keras_model_p") + id + py::str("s") + py::str(py::int_(j)) + py::str(".h5");
        py::object model_save_path = py::str(join(save_dir, model_path));
        const std::string kind = py::str(py::type::of(component)).cast<std::string>();
        std::optional<py::object> network;
        if (mentions(kind, "keras.wrappers")) network = zp::try_getattr(component, "model");
        if (!network && mentions(kind, "keras.models")) network = component;
        if (network) {
            // A failing save reaches the caller as it is; earlier model files stay.
            network->attr("save")(model_save_path);
            steps_copy.append(py::make_tuple(py::object(step[py::int_(0)]), py::none()));
            model_pathlist.append(model_save_path);
        } else {
            model_pathlist.append(py::int_(0));
            steps_copy.append(step);
        }
        ++j;
    }

    try {
        py::object copy = G("deeper_copy")(G("Pipeline")(steps_copy));
        // Written beside the target and moved over it when complete: a failed save never
        // leaves a truncated pickle where a good one was.
        zp::write_replacing(pickle_path, [&](py::handle raw) { kPickle.attr("dump")(copy, raw); });
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        zp::raise_in_context(e, PyExc_Exception, "Model cannot be pickled!");
    }

    py::dict record;
    record["pipeline_save_path"] = pickle_path;
    record["model_pathlist"] = model_pathlist;
    return record;
}

// ---------------------------------------------------------------- the archive

// Adds the file at `path` as a deflated entry under its base name; returns that name.
py::object add_entry(py::handle zip, py::handle path) {
    py::object name = basename(path);
    zip.attr("write")(path, name, kZipfile.attr("ZIP_DEFLATED"));
    return name;
}

// The files of one file-set record, added in record order; its paths become entry names.
void add_record(py::handle zip, py::handle record) {
    record[py::str("pipeline_save_path")] = add_entry(zip, py::object(record[py::str("pipeline_save_path")]));
    py::object models = record[py::str("model_pathlist")];
    const std::int64_t n = zp::length(models);
    for (std::int64_t j = 0; j < n; ++j) {
        py::object element = models[py::int_(j)];
        if (zp::py_eq(element, py::int_(0))) continue;
        models[py::int_(j)] = add_entry(zip, element);
    }
}

void save_pipeline(py::object pipeline, py::object save_path) {
    py::object drell_pipeline = zp::import_attr(kCoreModule, "DRELLPipeline");
    if (!zp::is_instance(pipeline, drell_pipeline)) zp::raise(PyExc_Exception, "Pipeline is not an DRELL Pipeline");

    py::dict metadata;
    py::object tmp = private_temp_dir();
    py::object core_path = join(tmp, py::str(kCoreEntry));
    metadata["mode"] = py::str("pipeline");
    bool whole = true;
    try {
        dump_to(pipeline, core_path);
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
        whole = false;
    }

    if (!whole) {
        metadata["mode"] = py::str("path");
        py::object save_one = G("sklearn_pipeline_save");
        py::object best = pipeline.attr("best_estimator");
        if (!best.is_none())
            metadata["best_estimator"] = save_one(best, py::arg("save_dir") = tmp, py::arg("artifact_id") = "best_est");
        if (!pipeline.attr("best_estimators").is_none()) {
            py::list records;
            metadata["best_estimators"] = records;
            std::int64_t i = 0;
            for (py::handle element : py::object(pipeline.attr("best_estimators")))
                records.append(save_one(element, py::arg("save_dir") = tmp, py::arg("artifact_id") = py::int_(i++)));
        }
        // The rest of the object is pickled without its best estimators, which are put
        // back whatever the outcome.
        py::object held_all = pipeline.attr("best_estimators");
        py::object held_best = pipeline.attr("best_estimator");
        auto put_back = [&] {
            pipeline.attr("best_estimators") = held_all;
            pipeline.attr("best_estimator") = held_best;
        };
        try {
            pipeline.attr("best_estimators") = py::none();
            pipeline.attr("best_estimator") = py::none();
            dump_to(pipeline, core_path);
        } catch (...) {
            put_back();
            throw;
        }
        put_back();
    }

    // The archive goes to a new file beside `save_path`, moved over it once complete, so a
    // failed save leaves an archive already there as it was.
    zp::write_replacing(save_path, [&](py::handle raw) {
        py::object zip = kZipfile.attr("ZipFile")(raw, "w");
        try {
            if (zp::contains(metadata, py::str("best_estimator")))
                add_record(zip, py::object(metadata["best_estimator"]));
            if (zp::contains(metadata, py::str("best_estimators")))
                for (py::handle record : py::object(metadata["best_estimators"])) add_record(zip, record);
            py::object metadata_path = join(tmp, py::str(kMetadataEntry));
            dump_to(metadata, metadata_path);
            add_entry(zip, metadata_path);
            add_entry(zip, core_path);
        } catch (...) {
            // Closed here, while its file is still open (the temporary file is dropped
            // anyway); the first error is the one that reaches the caller.
            try {
                zip.attr("close")();
            } catch (py::error_already_set &e) {
                zp::keep_interrupt(e);
            }
            throw;
        }
        zip.attr("close")();
    });
    kShutil.attr("rmtree")(tmp);
}

// ---------------------------------------------------------------- loading

// True for a plain entry name of this archive: text, no folder, not "", "." or "..".
bool plain_entry(py::handle names, py::handle name) {
    return py::isinstance<py::str>(name) && zp::py_eq(name, basename(name)) && !zp::py_eq(name, py::str("")) &&
           !zp::py_eq(name, py::str(".")) && !zp::py_eq(name, py::str("..")) && zp::contains(names, name);
}

// The extracted file of an entry named by a file-set record.  Only plain entry names of
// this very archive are taken: a record naming an absolute path, a path with folders or
// anything that is not an entry would have the loader read a file from elsewhere.
py::object entry_path(py::handle dir, py::handle names, py::handle name, const std::string &record) {
    if (!plain_entry(names, name))
        zp::raise(PyExc_ValueError, "File-set record " + record + " names " + py::repr(name).cast<std::string>() +
                                        ", which is not an entry of this archive");
    return join(dir, name);
}

// The entries the metadata record names that a load reads: the pipeline pickle of every
// file-set record and its Keras model files.  Read leniently: a malformed record names
// nothing here and fails later, where the load reads it, with the error it always had.
void add_record_entries(py::handle names, py::handle record, py::list &out) {
    try {
        py::object pickle_name = record[py::str("pipeline_save_path")];
        if (plain_entry(names, pickle_name)) out.append(pickle_name);
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
    }
    try {
        for (py::handle element : py::object(record[py::str("model_pathlist")]))
            if (py::isinstance<py::str>(element) && zp::contains(element, py::str("keras")) &&
                plain_entry(names, element))
                out.append(element);
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
    }
}

py::list named_entries(py::handle names, py::handle metadata) {
    py::list out;
    if (zp::contains(names, py::str(kCoreEntry))) out.append(py::str(kCoreEntry));
    try {
        if (!zp::py_eq(py::object(metadata[py::str("mode")]), py::str("path"))) return out;
        if (zp::contains(metadata, py::str("best_estimator")))
            add_record_entries(names, py::object(metadata[py::str("best_estimator")]), out);
        if (zp::contains(metadata, py::str("best_estimators")))
            for (py::handle record : py::object(metadata[py::str("best_estimators")]))
                add_record_entries(names, record, out);
    } catch (py::error_already_set &e) {
        if (!zp::is_exception(e)) throw;
    }
    return out;
}

// Extracts the entries `wanted` (plain names of the archive, each once) into `dir`, after
// checking that they and the entries already extracted (`declared` bytes) declare at most
// MAX_EXTRACTED_BYTES.  The zip reader never writes more than an entry declares (a longer
// stream fails its check), so nothing beyond the cap reaches the disk.
void extract_entries(py::handle zip, py::handle dir, py::handle load_path, py::list wanted, py::int_ &declared) {
    py::set seen;
    py::list infos;
    py::object total = declared;
    for (py::handle name : wanted) {
        if (zp::contains(seen, name)) continue;
        zp::set_add(seen, name);
        py::object info = zip.attr("getinfo")(name);
        total = zp::py_add(total, info.attr("file_size"));
        infos.append(info);
    }
    py::object cap = G("MAX_EXTRACTED_BYTES");
    if (zp::py_gt(total, cap))
        zp::raise(PyExc_ValueError, "The pipeline archive " + py::repr(load_path).cast<std::string>() + " declares " +
                                        py::str(total).cast<std::string>() +
                                        " bytes in the entries a load reads, more than MAX_EXTRACTED_BYTES (" +
                                        py::str(cap).cast<std::string>() + ")");
    for (py::handle info : infos) zip.attr("extract")(info, dir);
    declared = py::int_(total);
}

py::object keras_loader() {
    py::object load_model = G("load_model");
    if (!load_model.is_none()) return load_model;
    return zp::require_import_attr("tensorflow.keras.models", "load_model", "TensorFlow",
                                   "Loading a Keras model file of a pipeline archive");
}

// The pipeline of one file-set record, its Keras steps restored in its own step list;
// `place` receives it as soon as it is unpickled.
template <class Place>
void restore_record(py::handle dir, py::handle names, py::handle record, const std::string &label, Place place) {
    py::object pipe = load_from(entry_path(dir, names, py::object(record[py::str("pipeline_save_path")]), label));
    place(pipe);
    py::object models = record[py::str("model_pathlist")];
    std::int64_t i = 0;
    py::object steps;
    for (py::handle element : models) {
        const std::int64_t pos = i++;
        if (zp::py_eq(element, py::int_(0))) continue;
        if (!py::isinstance<py::str>(element) || !zp::contains(element, py::str("keras"))) continue;
        py::object model = keras_loader()(entry_path(dir, names, element, label));
        if (!steps) steps = pipe.attr("steps");
        py::object name = steps[py::int_(pos)][py::int_(0)];
        steps[py::int_(pos)] = py::make_tuple(name, model);
    }
}

// Removes a temporary directory of a call that failed, keeping the call's own error.
void remove_after_failure(py::handle dir) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    try {
        kShutil.attr("rmtree")(dir, py::arg("ignore_errors") = true);
    } catch (py::error_already_set &e) {
        zp::keep_interrupt(e);
    }
    PyErr_Restore(type, value, trace);
}

// Runs `body`; when it fails, `dir` is removed and the failure goes on unchanged.
template <class F>
auto removing_on_failure(py::handle dir, F &&body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set &e) {
        e.restore();
        remove_after_failure(dir);
        throw py::error_already_set();
    } catch (...) {
        remove_after_failure(dir);
        throw;
    }
}

// The metadata record a load reads, refused before anything but it is read: a dict with "mode"
// and, in mode "path", file-set records (dicts with "pipeline_save_path" and a "model_pathlist"
// list) under "best_estimator" and in the list "best_estimators".  One error, naming the archive
// and what its record lacks; a ValueError and a KeyError (a record without a key it needs).
void check_metadata(py::handle load_path, py::handle metadata) {
    const std::string archive = "The pipeline archive " + py::repr(load_path).cast<std::string>() + " ";
    auto kind = [](py::handle v) { return py::str(py::type::of(v).attr("__name__")).cast<std::string>(); };
    auto refuse = [&](const std::string &what) { zp::raise_value_error_also(PyExc_KeyError, archive + what); };
    if (!py::isinstance<py::dict>(metadata))
        refuse("holds a " + std::string(kMetadataEntry) + " that is a " + kind(metadata) +
               ", not the metadata record (a dict with \"mode\")");
    if (!zp::contains(metadata, py::str("mode"))) refuse("holds a metadata record without \"mode\"");
    if (!zp::py_eq(py::object(metadata[py::str("mode")]), py::str("path"))) return;
    auto check_record = [&](py::handle record, const std::string &where) {
        const std::string whose = "holds a metadata record whose " + where;
        if (!py::isinstance<py::dict>(record))
            refuse(whose + " is a " + kind(record) +
                   ", not a file-set record (a dict with \"pipeline_save_path\" and \"model_pathlist\")");
        for (const char *key : {"pipeline_save_path", "model_pathlist"})
            if (!zp::contains(record, py::str(key))) refuse(whose + " lacks \"" + key + "\"");
        py::object models = record[py::str("model_pathlist")];
        if (!py::isinstance<py::list>(models) && !py::isinstance<py::tuple>(models))
            refuse(whose + " has a \"model_pathlist\" that is a " + kind(models) + ", not a list");
    };
    if (zp::contains(metadata, py::str("best_estimator")))
        check_record(py::object(metadata[py::str("best_estimator")]), "'best_estimator'");
    if (zp::contains(metadata, py::str("best_estimators"))) {
        py::object records = metadata[py::str("best_estimators")];
        if (!py::isinstance<py::list>(records) && !py::isinstance<py::tuple>(records))
            refuse("holds a metadata record whose 'best_estimators' is a " + kind(records) +
                   ", not a list of file-set records");
        std::int64_t i = 0;
        for (py::handle record : records) check_record(record, "'best_estimators'[" + std::to_string(i++) + "]");
    }
}

py::object load_pipeline(py::object load_path) {
    py::object dir = private_temp_dir();
    return removing_on_failure(dir, [&] {
        py::object zip = kZipfile.attr("ZipFile")(load_path);
        py::object names, metadata;
        try {
            names = py::set(zip.attr("namelist")());
            // Only the entries the load reads are extracted, each under its plain name: the
            // metadata record first, then the main pickle and the files its records name.
            py::int_ declared(0);
            py::list first;
            if (zp::contains(names, py::str(kMetadataEntry))) first.append(py::str(kMetadataEntry));
            extract_entries(zip, dir, load_path, first, declared);
            metadata = load_from(join(dir, py::str(kMetadataEntry)));
            check_metadata(load_path, metadata);
            extract_entries(zip, dir, load_path, named_entries(names, metadata), declared);
        } catch (...) {
            zip.attr("close")();
            throw;
        }
        zip.attr("close")();

        py::object pipeline = load_from(join(dir, py::str(kCoreEntry)));
        if (zp::py_eq(py::object(metadata[py::str("mode")]), py::str("path"))) {
            if (zp::contains(metadata, py::str("best_estimator")))
                restore_record(dir, names, py::object(metadata[py::str("best_estimator")]), "'best_estimator'",
                               [&](py::handle p) { pipeline.attr("best_estimator") = p; });
            if (zp::contains(metadata, py::str("best_estimators"))) {
                py::list restored;
                pipeline.attr("best_estimators") = restored;
                std::int64_t i = 0;
                for (py::handle record : py::object(metadata[py::str("best_estimators")])) {
                    restore_record(dir, names, record, "'best_estimators'[" + std::to_string(i++) + "]",
                                   [&](py::handle p) { restored.append(p); });
                }
            }
        }
        kShutil.attr("rmtree")(dir);
        return pipeline;
    });
}

py::object download_and_load(py::object dir, py::object cos_client, py::object bucket_name, py::object filename) {
    py::object path = join(dir, py::str(kDownloadName));
    py::object response = cos_client.attr("get_object")(py::arg("Bucket") = bucket_name, py::arg("Key") = filename);
    py::object f = open_file(path, "wb");
    try {
        py::object data = response.attr("get")("Body").attr("read")();
        f.attr("write")(data);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    py::object pipeline = G("load_pipeline")(path);
    kOs.attr("remove")(path);
    kOs.attr("rmdir")(dir);
    return pipeline;
}

py::object load_pipeline_from_cos(py::object cos_client, py::object bucket_name, py::object filename) {
    py::object dir = private_temp_dir();
    return removing_on_failure(dir, [&] { return download_and_load(dir, cos_client, bucket_name, filename); });
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() =
        "Pipeline archives: a searched DRELLPipeline stored as one zip file and loaded back from a file or "
        "an object-storage bucket. Loading unpickles what the archive holds, and unpickling runs code: "
        "load only archives from trusted sources.";
    G.bind(m);
    zp::lazy_globals(m, {{"Pipeline", "sklearn.pipeline", "Pipeline"},
                         {"deeper_copy", "zentra_ts_libs.deps.drell.utils.deep_copying", "deeper_copy"}});
    // Keras is optional: without TensorFlow the module loads, and an archive that names a
    // Keras model file fails with an ImportError when its loading reaches that step.
    m.attr("load_model") = zp::try_import_attr("tensorflow.keras.models", "load_model").value_or(py::none());
    // The most bytes the entries a load extracts may declare, all together (read at each call).
    m.attr("MAX_EXTRACTED_BYTES") = py::int_(static_cast<long long>(4) << 30);

    zp::def(m, "sklearn_pipeline_save", "(sk_pipeline, save_dir=None, artifact_name=None, artifact_id=0)",
            sklearn_pipeline_save,
            "Stores one fitted pipeline in the existing directory `save_dir` (None: the current working directory) "
            "and returns its file-set record {\"pipeline_save_path\": path of the pickle, \"model_pathlist\": one "
            "element per step, the path of its Keras model file or 0}.\n\n"
            "Each Keras step (a component whose type text holds \"keras.wrappers\" and that has a readable "
            "`model`, whose network is saved; else one whose type text holds \"keras.models\", saved itself) is "
            "written with the network's own `save` to keras_model_p<artifact_id>s<step>.h5 and held as None. "
            "The stored copy, `deeper_copy(Pipeline(steps_copy))`, a plain scikit-learn Pipeline whatever the "
            "class given, is pickled to [<artifact_name>_]sklearn_pipeline_<artifact_id>.pkl, written whole or "
            "not at all. The caller's pipeline is not changed.\n\n"
            "A failure while building, copying or pickling the copy raises Exception(\"Model cannot be "
            "pickled!\") with that failure as its context; a failing Keras `save` and an `artifact_name` that "
            "is not text reach the caller unchanged.");
    zp::def(m, "save_pipeline", "(pipeline, save_path)", save_pipeline,
            "Writes the DRELLPipeline `pipeline` as one pipeline archive at `save_path` (text or a path object; "
            "its directory must exist): a flat zip of deflated entries named by their base names, ending with "
            "\"metadata.pkl\" (the record {\"mode\": ...}) and \"search_pipeline_core.pkl\" (the main pickle). "
            "The archive is written beside `save_path` and moved over it once complete, so a failed save "
            "leaves an existing file there unchanged.\n\n"
            "Mode \"pipeline\": the whole object pickles and travels in the main pickle. Mode \"path\", only "
            "when it does not: `best_estimator` (artifact id \"best_est\") and each of `best_estimators` "
            "(artifact ids 0, 1, ...) are stored by `sklearn_pipeline_save` before the two fixed entries, their "
            "file-set records go into the metadata record, and the main pickle holds both attributes as None. "
            "Loading such an archive restores plain scikit-learn Pipelines, whatever their saved class, with "
            "the bare network at a Keras wrapper step.\n\n"
            "While the main pickle of mode \"path\" is written, both attributes of `pipeline` are None (another "
            "thread reading them then finds None); they are put back afterwards, also on failure. The "
            "temporary directory of the call is removed on success and left in place when an error ends the "
            "call. Exception(\"Pipeline is not an DRELL Pipeline\") for any other object.");
    zp::def(m, "load_pipeline", "(load_path)", load_pipeline,
            "Loads the pipeline archive at `load_path` (text or a path object), as written by `save_pipeline`, "
            "and returns the pipeline of its main pickle.\n\n"
            "Only load archives from trusted sources: loading unpickles the archive's entries, and unpickling "
            "runs code.\n\n"
            "Only the entries the load reads are extracted, each under its plain name, into a private temporary "
            "directory: \"metadata.pkl\" first, then \"search_pipeline_core.pkl\" and the files its file-set "
            "records name; any other entry stays in the archive. Before anything is written the sizes these "
            "entries declare are added up: more than the module constant MAX_EXTRACTED_BYTES (4 GiB) raises "
            "ValueError. The directory is removed when the call ends, also when an error ends it (the error "
            "reaches the caller unchanged). In mode \"path\" `best_estimator` and "
            "`best_estimators` are rebuilt from their file-set records as plain scikit-learn Pipelines, each "
            "Keras step holding the network loaded from its model file (this needs TensorFlow: ImportError "
            "otherwise). A record naming anything but a plain entry name of this archive raises ValueError. A "
            "metadata record that is not a dict with \"mode\", or (mode \"path\") whose file-set records are not "
            "dicts with \"pipeline_save_path\" and a \"model_pathlist\" list, raises one ValueError (also a "
            "KeyError) naming the archive and what the record lacks, before anything else is read.");
    zp::def(m, "load_pipeline_from_cos", "(cos_client, bucket_name, filename)", load_pipeline_from_cos,
            "Downloads the pipeline archive `filename` of the bucket `bucket_name` with one "
            "`cos_client.get_object(Bucket=, Key=)` into a private temporary directory and returns what "
            "`load_pipeline` gives for it; the download and its directory are removed when the call ends, also "
            "when an error ends it.\n\n"
            "Only load archives from trusted buckets: loading unpickles the archive's entries, and unpickling "
            "runs code.");
}
