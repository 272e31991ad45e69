// The incident runner of the example: past incidents are compared by description words and
// hostname components (sentence-level BLEU, Jaccard overlap), the ranked matches of one
// dropped-alert search become one weighted score, and the task file is read.  Loading the
// module switches every warning of the process off, as the example's runners do.
//
// Incident start times ("Outage Start") are read as UTC, like the opening times, so the
// machine's time zone never changes which past incidents count for a matched window.  When
// the weights of a ranked list sum to zero (or the list is empty) the score is NaN and a
// "WARN:" line says so.
//
// The faults of the files end the program with one line that names the file and the fault, and
// exit status 1 (zp::exit_with_error): an input file that cannot be opened, an output directory
// that is a file, and an alert file that the search engine cannot use (not JSON, not a list of
// alerts, fewer than two, a first alert without its time).  An interrupted run (Ctrl-C,
// SIGTERM) removes the output directories it made and left empty.
#include <cmath>
#include <cstdio>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zentra/domain/autoencoder_models.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/interrupts.hpp"
#include "zentra/py/command_line.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/module.hpp"
#include "zentra/py/option_help.hpp"
#include "zentra/py/program_errors.hpp"
#include "zentra/py/replace_file.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kFullName =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.incident_similarity_runner";
// Module from which the tokenizer kWordTokenize is read.
constexpr const char *kAdapterModule =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.alert_feature_adapter";
// Module of the search engine. It is named here once and imported in search_module_attr, so it
// loads at the first use of one of its names and not with this module.
constexpr const char *kSearchModule =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.embedding_search_ranking";

// Gives the C++ code the lazy names registered in the module set-up, such as pd, np, sentence_bleu
// and the engine class. It must be bound before any function below looks up a name.
zp::Globals G;

const zp::LazyModule kBuiltins{"builtins"};
// calendar.timegm reads a time tuple as UTC, whereas time.mktime would apply the zone of the
// machine.
const zp::LazyModule kCalendar{"calendar"};
// The encoder's tokenizer: NLTK's word_tokenize, one line per text when "punkt" is missing.
const zp::LazyAttr kWordTokenize{kAdapterModule, "word_tokenize"};

// Compares with True as Python's == does, so 1 counts as verbose, but 2 or a non-empty string does
// not, although both are truthy.
bool verbose_is_true(py::handle verbose) { return zp::py_eq(verbose, py::bool_(true)); }

void print_obj(py::handle obj) { py::print(obj); }

// First (leftmost) match of [a-zA-Z]{3}[0-9]{2} in `s`, or npos.  The pattern is ASCII, and
// ASCII bytes never occur inside a multi-byte UTF-8 sequence, so searching the UTF-8 bytes
// finds the same match as searching the characters.
std::size_t find_dc_code(const std::string &s) {
    // The ranges are spelled out so that the result does not depend on the C locale, as
    // std::isalpha would.
    auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    // Written as i + 5 <= size because size() is unsigned: size() - 5 would wrap round to a huge
    // number for a string shorter than five bytes. In "abcd12" position 0 fails, as its fourth
    // character is a letter, and position 1 matches "bcd12".
    for (std::size_t i = 0; i + 5 <= s.size(); ++i) {
        const auto *p = reinterpret_cast<const unsigned char *>(s.data() + i);
        if (letter(p[0]) && letter(p[1]) && letter(p[2]) && digit(p[3]) && digit(p[4])) return i;
    }
    return std::string::npos;
}

py::list split_dots(py::handle hostname) { return hostname.attr("split")(".").cast<py::list>(); }

// Splits each hostname at its dots and keeps the parts' recognisable pieces, in order and with
// repeats. "srv.fra02x.ab12" gives "fra", "02" from the second part and "ab", "12" from the third;
// "srv" gives nothing. `index` is a position in `hostnames_list`, whose entries are lists of
// hostnames.
py::list listify_hostname(py::object index, py::object hostnames_list) {
    py::list out;
    py::object entry = hostnames_list[index];
    for (py::handle hostname : entry) {
        for (py::handle comp : split_dots(hostname)) {
            const std::string s = comp.cast<std::string>();
            const std::size_t at = find_dc_code(s);
            if (at != std::string::npos) {
                // The five matched characters are ASCII, so cutting the UTF-8 bytes at these
                // offsets cannot split a character.
                out.append(py::str(s.substr(at, 3)));
                out.append(py::str(s.substr(at + 3, 2)));
            }
            // A code takes five characters, so a part of four never contributes through both
            // branches. py::len counts characters, not bytes, which keeps the two slices right for
            // non-ASCII text too.
            if (py::len(comp) == 4) {
                out.append(comp[py::slice(0, 2, 1)]);
                out.append(comp[py::slice(2, 4, 1)]);
            }
        }
    }
    return out;
}

// Lower-cased, stemmed alphabetic tokens of description `p`, in text order.
py::list description_tokens(py::handle p, py::handle list_description, py::handle stemmer) {
    py::list out;
    py::object tokens = kWordTokenize()(list_description[p]);
    py::object stem = stemmer.attr("stem");
    for (py::handle tok : tokens) {
        // Drops numbers, punctuation and mixed tokens such as "db2". What is left is lower-cased
        // before stemming, so "Servers" and "server" end up as the same token.
        if (!zp::py_truth(tok.attr("isalpha")())) continue;
        out.append(stem(tok.attr("lower")()));
    }
    return out;
}

// The weights give single words the whole score, so word order has no influence. With the
// reference "disk full" and the hypothesis "disk error", one of two words matches and the lengths
// are equal, which gives 0.5. With several references a word may match in any of them.
py::object bleu(py::list references, py::list hypothesis) {
    return G("sentence_bleu")(references, hypothesis, py::arg("weights") = py::make_tuple(1, 0, 0, 0));
}

// A larger result means more alike, despite the name: 1 for equal sets and 0 for sets without a
// common piece. The pieces "fra", "02" against "fra", "03" share one of three distinct values and
// give 1/3. Repeated pieces count once, since both lists become sets.
py::object distance_hostnames(py::object index_1, py::object index_2, py::object hostnames_list) {
    py::list a = listify_hostname(index_1, hostnames_list);
    py::list b = listify_hostname(index_2, hostnames_list);
    print_obj(a);
    print_obj(b);
    py::set sa(a), sb(b);
    py::object inter = sa.attr("intersection")(sb);
    py::object uni = sa.attr("union")(sb);
    return zp::py_div(py::int_(py::len(inter)), py::int_(py::len(uni)));
}

py::object incident_desconly_pairwise_bleu(py::object index1_list, py::object index2, py::object list_description) {
    py::object stemmer = G("PorterStemmer")();
    py::list refs;
    for (py::handle p : index1_list) refs.append(description_tokens(p, list_description, stemmer));
    // Leaves before the last reference is printed: with an empty list there would be no element at
    // length - 1. The description of `index2` is then not tokenized at all.
    if (py::len(refs) == 0) return py::int_(0);
    py::list hyp = description_tokens(index2, list_description, stemmer);
    print_obj(refs[py::len(refs) - 1]);
    print_obj(hyp);
    return bleu(refs, hyp);
}

// Same scoring as incident_desconly_pairwise_bleu, but each incident's token list also holds its
// hostname pieces, so a shared data centre raises the score. The indexes are positions that must
// be valid in both the description list and the hostname list.
py::object incident_descandhostnames_pairwise_bleu(py::object index1_list, py::object index2,
                                                   py::object list_description, py::object hostnames_list,
                                                   py::object verbose) {
    py::object stemmer = G("PorterStemmer")();
    auto tokens_of = [&](py::handle p) {
        py::list t = description_tokens(p, list_description, stemmer);
        // Hostname pieces are added as they are, without lower-casing or stemming, so "FRA" and
        // "fra" stay different tokens. Appending them at the end does no harm, because the score
        // looks at single tokens only.
        for (py::handle c : listify_hostname(py::reinterpret_borrow<py::object>(p), hostnames_list)) t.append(c);
        return t;
    };
    py::list refs;
    for (py::handle p : index1_list) refs.append(tokens_of(p));
    py::list hyp = tokens_of(index2);
    if (verbose_is_true(verbose)) {
        print_obj(refs);
        print_obj(hyp);
    }
    // Tested after the printing, so a verbose run shows the hypothesis even when there is no other
    // incident to compare it with.
    if (py::len(refs) == 0) return py::int_(0);
    return bleu(refs, hyp);
}

// Seconds since the epoch of a time stamp, fractions dropped, read as UTC.
py::object start_seconds(py::handle stamp) {
    // utctimetuple leaves a time without a zone unchanged and converts one with a zone to UTC. Its
    // tuple carries whole seconds, which is where the fraction is lost.
    return kBuiltins().attr("float")(kCalendar().attr("timegm")(stamp.attr("utctimetuple")()));
}

// The result holds positions counted from 0, not index labels of the series.
// return_similarity_scores relies on that, because it uses them to index plain lists taken from
// the same rows.
py::list find_incident_indices(py::object outage_start_pd_series, py::object interval_start, py::object interval_end) {
    py::list column = kBuiltins().attr("list")(outage_start_pd_series);
    py::list out;
    for (std::size_t i = 0; i < py::len(column); ++i) {
        py::object t = start_seconds(column[i]);
        // Both ends belong to the interval. For 100 to 200, start times of 100 and 200 count, and
        // so does 200.7, because its fraction was dropped before the comparison.
        const bool after_start = zp::py_le(interval_start, t);
        const bool before_end = zp::py_ge(interval_end, t);
        if (after_start && before_end) out.append(py::int_(i));
    }
    return out;
}

// Gives one score per entry of `list_end_times`, in the same order, so that compute_dropped_score
// can pair score i with weight i. The three series must describe the same rows in the same order,
// because a position found in the start times is used to index the other two.
py::list return_similarity_scores(py::object index_of_interest, py::object list_end_times,
                                  py::object interval_before, py::object interval_after,
                                  py::object outage_start_pd_series, py::object hostname_series,
                                  py::object description_series, py::object verbose) {
    py::object list = kBuiltins().attr("list");
    py::object hostnames = list(hostname_series);
    py::object descriptions = list(description_series);
    py::list scores;
    // The window is uneven around the time: with t = 10000, 3600 before and 28800 after, incidents
    // that started from 6400 to 38800 are compared. The times and both intervals are in seconds.
    for (py::handle t : list_end_times) {
        py::list found = find_incident_indices(outage_start_pd_series, zp::py_sub(t, interval_before),
                                               zp::py_add(t, interval_after));
        py::list indx_list;
        // The incident of interest may fall inside the window itself. Compared with its own text
        // it would match fully and push up the score, so it is left out; if no other incident
        // remains, the score of that window is 0.
        for (py::handle i : found)
            if (!zp::py_eq(i, index_of_interest)) indx_list.append(i);
        py::object s =
            incident_descandhostnames_pairwise_bleu(indx_list, index_of_interest, descriptions, hostnames, verbose);
        if (verbose_is_true(verbose)) print_obj(s);
        scores.append(s);
    }
    return scores;
}

// Reads item 0 of each match as its distance and item 2 as the time around which incidents are
// looked up. For distances 0.2 and 0.4 with interval scores 0.5 and 1.0, the weights are 0.8 and
// 0.6, and the result is (0.4 + 0.6) / 1.4, about 0.71.
py::object compute_dropped_score(py::object r, py::object incident_index_of_interest, py::object interval_before,
                                 py::object interval_after, py::object df_select, py::object verbose) {
    py::list endtimes, distances;
    std::vector<double> similarities;
    for (py::handle entry : r) {
        endtimes.append(entry[py::int_(2)]);
        py::object d = entry[py::int_(0)];
        distances.append(d);
        // A distance of 0 gives the full weight 1, and the weight falls to 0 at a distance of 1.
        // Beyond 1 it turns negative, so the weights can also cancel out to a sum of 0.
        similarities.push_back(1.0 - std::fabs(zp::as_real(d, "the distance of a match")));
    }
    py::list scores = return_similarity_scores(incident_index_of_interest, endtimes, interval_before, interval_after,
                                               df_select["Outage Start"], df_select["hostnames"],
                                               df_select["Description w/o hostnames"], verbose);
    double weighted = 0.0, total = 0.0;
    for (std::size_t i = 0; i < similarities.size(); ++i)
        weighted += similarities[i] * zp::as_real(scores[i], "an interval score");
    for (double s : similarities) total += s;
    // Covers an empty `r` as well, where both sums are still 0. The caller gets NaN and has to
    // expect it; the run carries on.
    if (total == 0.0) {
        py::print("WARN: the embedding-space weights of the matches sum to 0: the weighted score is NaN");
        weighted = std::nan("");
    } else {
        weighted /= total;
    }
    py::float_ result(weighted);
    if (verbose_is_true(verbose)) {
        py::print("Scores of various intervals");
        print_obj(scores);
        py::print("Distances of corresponding intervals in the embedding space");
        print_obj(distances);
        py::print("Weighted Similarity score after dropping");
        print_obj(result);
    }
    return std::move(result);
}

// Takes the last dotted part of each hostname and cuts out its five-character code: "db1.fra02"
// gives "fra02". `incident_index_of_interest` is a row position in `df_select`, not an index
// label, because the column is turned into a list first.
py::list obtain_datacenter(py::object incident_index_of_interest, py::object df_select, py::object verbose) {
    py::list column = kBuiltins().attr("list")(df_select["hostnames"]);
    py::object list_h = column[incident_index_of_interest];
    print_obj(list_h);
    py::list last_parts;
    for (py::handle h : list_h) {
        py::list parts = split_dots(h);
        // A hostname without a dot has no separate last part and is passed over.
        if (py::len(parts) <= 1) continue;
        py::object last = parts[py::len(parts) - 1];
        // A list with a membership test keeps the order of first appearance, which a set would
        // lose. Whole last parts are compared, not codes, so "fra02a" and "fra02b" both stay and
        // yield "fra02" twice.
        if (!zp::contains(last_parts, last)) last_parts.append(last);
    }
    py::list formatted;
    for (py::handle last : last_parts) {
        const std::string s = last.cast<std::string>();
        const std::size_t at = find_dc_code(s);
        if (at != std::string::npos) formatted.append(py::str(s.substr(at, 5)));
    }
    if (verbose_is_true(verbose)) print_obj(formatted);
    return formatted;
}

// Turns the lines into pairs of strings: "INC1 fra02" becomes ["INC1", "fra02"]. Splitting is on
// any run of whitespace, so neither entry can contain a space. One malformed line fails the whole
// file, and no partial task list is returned.
py::list read_task_file(py::object fn) {
    py::list lines;
    {
        zp::read_index_first(fn);  // open() takes a Ctrl-C in a file number's __index__ for "not a path"
        py::object f = kBuiltins().attr("open")(fn, "rt");
        try {
            lines = f.attr("readlines")().cast<py::list>();
        } catch (...) {
            // The file is closed before the error travels on, whether reading or the conversion to
            // a list failed.
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }
    py::list tasks;
    for (std::size_t i = 0; i < py::len(lines); ++i) {
        py::list entries;
        for (py::handle e : lines[i].attr("strip")().attr("split")()) entries.append(e.attr("strip")());
        const std::size_t n = py::len(entries);
        // A blank line splits into no entries and is skipped, yet it still counts for the line
        // number in the error message, which therefore matches what an editor shows.
        if (n == 0) continue;
        if (n != 2)
            zp::raise(PyExc_RuntimeError, "ERROR: expecting 2 entries on line " + std::to_string(i + 1) + " of file " +
                                              py::str(fn).cast<std::string>() + " (but found " + std::to_string(n) +
                                              ")");
        tasks.append(entries);
    }
    py::print("INFO: Read " + std::to_string(py::len(tasks)) + " tasks from file " + py::str(fn).cast<std::string>());
    return tasks;
}

// Compares text forms because a missing time never equals itself in pandas, while its str() is
// "NaT". run_program passes "NaT" to find the rows that have an opening time; the positions
// returned are meant for iloc.
py::list sub_select(py::object string, py::object dataseries) {
    py::list out;
    py::list elements = kBuiltins().attr("list")(dataseries);
    for (std::size_t i = 0; i < py::len(elements); ++i)
        if (!zp::py_eq(py::str(elements[i]), string)) out.append(py::int_(i));
    return out;
}


// ---------------------------------------------------------------- the program
//
// Every run variable is written into the module namespace under its name as the run goes, so
// the stages read one another's values as module globals and a caller can inspect them.

struct Option {
    // The two spellings of the option on the command line and the attribute name under which
    // run_program finds its value.
    const char *single, *dbl, *dest;
    // An option that is not required takes its default from default_of.
    bool required;
    const char *metavar;  // nullptr: none
    const char *help;
};

// make_parser adds the options in this order. A new optional entry also needs a case in
// default_of, or its value is None when it is not given, and run_program then has to handle that
// None.
const Option kOptions[] = {
    {"-taskfn", "--taskfn", "taskfn", true, "<fn>", "Task file. Format: <incid> <datacenter>\\n"},
    {"-outdir", "--outdir", "outdir", true, "<dir>", "Results will be dumped in this dir."},
    {"-incfn", "--incfn", "incfn", true, "<fn>", "xlsx file with incidents"},
    {"-alertfn", "--alertfn", "alertfn", true, "<fn>", "JSON modified alert file (json after unrolling)"},
    {"-cachefn", "--cachefn", "cachefn", true, "<fn>", "full name of the cachefile"},
    {"-packdir", "--packdir", "packdir", true, "<dir>", "package directory. "},
    {"-alert_winlen", "--alert-winlen", "awinlen", true, "<float>", "Length of search window for alerts (in hours)"},
    {"-gt_file", "--gt_file", "gt_fn", false, "<fn>",
     "Load ground truth and activate early bail-out mechanism:i.e., if no alerts within window are a hit, do not "
     "rank anything."},
    {"-incident_hr_before", "--incident-hr-before", "ihrbefore", false, "<float>",
     "Number of hours before to look at in the incidents database."},
    {"-subsample_search", "--subsample-search", "subsample_search", false, "<int>",
     "Speed up by looking at every nth window in the db (1 = no subsampling)."},
    {"-pca_dim", "--pca_dim", "pca_dim", false, "<int>",
     "None or an integer. Latter will activate PCA projection of the embeddings. "},
    {"-incident_hr_after", "--incident-hr-after", "ihrafter", false, "<float>",
     "Number of hours after to look at in the incidents database."},
    {"-profile", "--profile", "profilefn", false, "<fn>",
     "Will activate performance profiling and dump stats in <fn> (cProfile, pstats)"},
    {"-mmdlibv", "--mmdlibv", "mmdlibv", false, "<str>",
     "Which library version for mmd calculation: currently supporting only \"v2\" (cython)"},
    {"-experimental_baseline_mode", "--experimental_baseline_mode", "experimental_baseline_mode", false, nullptr,
     "Experimental: 1=One-hot Encodings, 2=Static Embeddings"},
    {"-experimental_static_emb_config", "--experimental_static_emb_config", "experimental_static_emb_config", false,
     nullptr,
     "When using experimental_baseline_mode==2, this option allows you to specifythe config to instantiate the "
     "static embeddings server"},
    {"-mmd_alphas", "--mmd_alphas", "mmd_alphas", false, "<str>", "Comma-separated alpha values for the MMD"},
};

// Columns picked from the workbook. Selecting them raises KeyError if one is absent, so each must
// exist under exactly this heading, including those that no later step reads by name.
const char *const kTableColumns[] = {"Outage Start",      "Opened Date",
                                     "Configuration Item (CI)", "Incident Tribe",
                                     "Incident Status",   "Incident Short Description",
                                     "Incident Number"};

const zp::LazyModule kArgparse{"argparse"};
const zp::LazyModule kOs{"os"};
const zp::LazyModule kJson{"json"};
const zp::LazyModule kPickle{"pickle"};

std::string text(py::handle obj) { return py::str(obj).cast<std::string>(); }

// Defaults of the optional settings, looked up by `dest`. The hours are 1.0 before and 8.0 after;
// the alphas stay one comma-separated text because run_program splits them. Any name not listed
// gets None, which the run reads as "not given".
py::object default_of(const char *dest) {
    const std::string d = dest;
    if (d == "ihrbefore") return py::float_(1.0);
    if (d == "ihrafter") return py::float_(8.0);
    if (d == "subsample_search") return py::int_(1);
    if (d == "mmdlibv") return py::str("v2");
    if (d == "mmd_alphas") return py::str("0.1,0.5");
    return py::none();
}

// Builds the parser from kOptions. No type is set for any option, so given values arrive as text
// and run_program converts them; a number that does not parse therefore fails there and not as a
// usage error.
py::object make_parser() {
    py::object parser = kArgparse().attr("ArgumentParser")(
        py::arg("description") = "Runner of Incident-Ticket Search'n'Rank (SPEEDY version).");
    for (const Option &o : kOptions) {
        py::dict kw;
        kw["dest"] = o.dest;
        kw["required"] = o.required;
        py::object dflt = o.required ? py::object(py::none()) : default_of(o.dest);
        if (!o.required) kw["default"] = dflt;
        if (o.metavar) kw["metavar"] = o.metavar;
        kw["help"] = zp::help_with_default(o.help, dflt);
        parser.attr("add_argument")(o.single, o.dbl, **kw);
    }
    return parser;
}

// Parses a whole JSON file and closes it on both roads. Parse errors pass through unchanged: the
// callers wrap this in `reading`, which turns only OSError into a one-line ending.
py::object read_json_file(py::handle fn) {
    py::object f = kBuiltins().attr("open")(fn, "rt");
    try {
        py::object value = kJson().attr("load")(f);
        f.attr("close")();
        return value;
    } catch (...) {
        f.attr("close")();
        throw;
    }
}

// A task whose id or data centre would write its result outside `outdir`, or whose data centre
// would change the query constraints, is refused (the task is skipped like one without alerts).
void refuse_unsafe_task(const std::string &incident, const std::string &dc) {
    // The incident id and the data centre both become part of the result file name, so a "/" would
    // point into another directory, and a NUL character cannot occur in a path. The errors here
    // are ValueError on purpose of the caller: the task loop skips a task on that type and lets
    // any other end the run.
    auto bad_path = [](const std::string &s) { return s.find('/') != std::string::npos || s.find('\0') != std::string::npos; };
    if (bad_path(incident) || bad_path(dc))
        zp::raise(PyExc_ValueError, "ERROR: task (" + incident + ", " + dc +
                                        ") names a result file outside the output directory (\"/\" in the incident "
                                        "id or data centre)");
    // The engine receives the text "datacenter:" plus this value. A "," or ":" inside the value
    // would alter the structure of that text, so "a,b:c" is refused.
    if (dc.find(',') != std::string::npos || dc.find(':') != std::string::npos)
        zp::raise(PyExc_ValueError,
                  "ERROR: data centre \"" + dc + "\" holds \",\" or \":\", which would change the query constraints");
}

bool has_key(py::handle d, const char *key) { return zp::contains(d, py::str(key)); }

// Declared early because alert_file_fault and make_engine use it; its body follows run_program.
py::object search_module_attr(const char *name);

// The time field the engine reads the alerts' times from (the runner leaves its default).
constexpr const char *kAlertTimeField = "updateTime";

// Why the search engine cannot use the alert file `alertfn`, read with the engine's own
// reader: not a list, fewer than two alerts, or a first alert without "epoch_time" in its time
// field (the engine asserts these); empty when the file is none of these.
std::string alert_file_fault(py::handle alertfn) {
    // Loads the file again and may raise in doing so. make_engine, the caller, catches that and
    // keeps the engine's first error.
    py::object alerts = search_module_attr("SearchAndRankWindowedEmbeddings").attr("_load_alerts")(alertfn);
    const std::string file = "the alert file " + text(alertfn);
    // The tests build on one another: the type comes before the length, and the length before the
    // first element is read, so alerts[0] is sure to exist when it is reached.
    if (!py::isinstance<py::list>(alerts)) return file + " holds no list of alerts";
    if (py::len(alerts) < 2)
        return file + " holds " + std::to_string(py::len(alerts)) + " alert" + (py::len(alerts) == 1 ? "" : "s") +
               ": the search needs two or more";
    py::object first = alerts[py::int_(0)];
    const std::string field = kAlertTimeField;
    // The dict test must come first. On a string, a membership test would look for a substring,
    // and on a number it would raise.
    if (!py::isinstance<py::dict>(first) || !has_key(first, kAlertTimeField))
        return "the first alert of " + text(alertfn) + " has no \"" + field + "\" field";
    py::object time = first[py::str(kAlertTimeField)];
    if (!py::isinstance<py::dict>(time) || !has_key(time, "epoch_time"))
        return "the first alert of " + text(alertfn) + " has no \"epoch_time\" in its \"" + field + "\" field";
    // An empty text means that none of these faults applies; make_engine then lets the engine's
    // own error through.
    return {};
}

// `read()` of the input file `fn` (`what` names it: "the task file"); a file that cannot be
// opened ends the program with its one-line message.
template <class Read>
auto reading(const char *what, py::handle fn, Read &&read) {
    // Returns whatever `read` returns. Only OSError is turned into the one-line ending; other
    // errors, such as the RuntimeError of read_task_file for a malformed line, pass through as
    // they are.
    try {
        return read();
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_OSError)) throw;
        zp::exit_with_error("cannot read " + std::string(what) + " " + text(fn) + ": " + zp::file_error_reason(e));
    }
}

// The search engine of the run; an alert or cache file that cannot be read or used ends the
// program with its one-line message.
py::object make_engine(py::handle alertfn, py::handle cachefn, const std::function<py::object()> &build) {
    // Builds first and looks for the cause only after a failure, so the alert file is not read an
    // extra time in a normal run. An error that cannot be traced to the alert or cache file leaves
    // unchanged.
    try {
        return build();
    } catch (py::error_already_set &e) {
        // the engine asserts on the alerts it loaded, and a first alert whose time field holds
        // no mapping fails its membership test
        if (e.matches(PyExc_AssertionError) || e.matches(PyExc_TypeError)) {
            std::string fault;
            try {
                fault = alert_file_fault(alertfn);
            } catch (py::error_already_set &unread) {
                zp::pass_interrupts(unread);  // the alert file cannot tell: the engine's own error stands
            }
            // The inner handler has ended by this point, so the bare throw passes on the engine's
            // error and not the one raised while rereading the file.
            if (fault.empty()) throw;
            zp::exit_with_error(fault);
        }
        if (e.matches(PyExc_OSError)) {
            // OSError carries the path that failed, or None when no file was named. Comparing it
            // with the two known paths shows which input is to blame; a failure on any other file
            // falls through to the throw at the end.
            py::object name = e.value().attr("filename");
            for (auto [file, what] : {std::pair{alertfn, "the alert file "}, std::pair{cachefn, "the cache file "}})
                if (!name.is_none() && zp::py_eq(name, file))
                    zp::exit_with_error("cannot read " + std::string(what) + text(file) + ": " +
                                        zp::file_error_reason(e));
        }
        if (e.matches(PyExc_ValueError)) {
            // a JSON document that does not parse: the alert file's, or another one (the
            // package's dictionaries), whose error stands
            py::object json_error = zentra::py::import_module("json").attr("JSONDecodeError");
            if (py::isinstance(e.value(), json_error)) {
                try {
                    // A JSON error does not say which file it came from, so the alert file is
                    // loaded once more on its own. If that fails with a JSON error too, the alert
                    // file is the cause; if it loads, the engine's error is thrown again below.
                    search_module_attr("SearchAndRankWindowedEmbeddings").attr("_load_alerts")(alertfn);
                } catch (py::error_already_set &again) {
                    zp::pass_interrupts(again);
                    if (py::isinstance(again.value(), json_error))
                        zp::exit_with_error("cannot read the alert file " + text(alertfn) + ": " +
                                            zp::file_error_reason(again));
                }
            }
        }
        throw;
    }
}

// `made` collects the directories the run makes for its results.
void run_program(py::module_ m, py::object argv, py::object options, zp::TakenBack &made) {
    // Publishes a run value as a module attribute. The C++ variable and the attribute are
    // separate, so a variable that gets a new value has to be set again, as happens with pca_dim,
    // gt_dict and df_select.
    auto set = [&](const char *name, py::handle value) { m.attr(name) = value; };
    py::object b = kBuiltins();
    py::object to_float = b.attr("float"), to_int = b.attr("int");

    // Set-up.
    py::object parser = make_parser();
    set("parser", parser);
    // Takes the settings from `argv` or from `options`, the two ways in which _command_line can be
    // called.
    py::object args = zp::command_line_options([&] { return parser; }, argv, options);
    set("args", args);
    py::object profiler = py::none(), profiler_dumpfn = py::none();
    // The profiler is created here but not started. It runs only around the engine's search and
    // the scoring of each dropped alert, so loading the files and building the engine do not show
    // up in its figures.
    if (!args.attr("profilefn").is_none()) {
        profiler = G("cProfile").attr("Profile")();
        profiler_dumpfn = args.attr("profilefn");
        py::print("INFO: Profiling ACTIVE. Will dump stats in " + text(profiler_dumpfn));
    }
    set("profiler", profiler);
    set("profiler_dumpfn", profiler_dumpfn);
    py::object mmdlibv = args.attr("mmdlibv");
    if (zp::py_eq(mmdlibv, py::str("v2"))) {
        py::print("INFO: Using speedy version of mmd (cython)...");
    } else if (zp::py_eq(mmdlibv, py::str("v1"))) {
        zp::raise(PyExc_NotImplementedError, "ERROR: torch-two-sample not supported in this version.");
    } else {
        zp::raise(PyExc_ValueError, "Unknown mmd version requested. Use \"-v2\" (MMD).");
    }
    py::object incidents_fn = args.attr("incfn");
    py::object packdir = args.attr("packdir");
    // The package configuration is expected under this fixed name directly inside the package
    // directory.
    py::str packfn(text(packdir) + "/config.json");
    py::object cachefn = args.attr("cachefn"), alertfn = args.attr("alertfn");
    set("incidents_fn", incidents_fn);
    set("packdir", packdir);
    set("packfn", packfn);
    set("cachefn", cachefn);
    set("alertfn", alertfn);
    // float() accepts both the text from the command line and a numeric default. A value that does
    // not parse raises ValueError here, outside the task loop, and so ends the run instead of
    // skipping a task.
    py::object alert_winlen_hours = to_float(args.attr("awinlen"));
    set("alert_winlen_hours", alert_winlen_hours);
    py::object incident_hours_before = to_float(args.attr("ihrbefore"));
    set("incident_hours_before", incident_hours_before);
    py::object incident_hours_after = to_float(args.attr("ihrafter"));
    set("incident_hours_after", incident_hours_after);
    // Read before the workbook and the engine, so a malformed task line stops the run before
    // either of them is loaded.
    py::list tasks = reading("the task file", args.attr("taskfn"), [&] { return read_task_file(args.attr("taskfn")); });
    set("tasks", tasks);
    py::object subsample_search = to_int(args.attr("subsample_search"));
    set("subsample_search", subsample_search);
    py::object outdir = args.attr("outdir");
    set("outdir", outdir);
    if (!zp::py_truth(kOs().attr("path").attr("exists")(outdir))) {
        py::print("INFO: Creating folder \"" + text(outdir) + "\"");
        // The missing directories must be listed before makedirs creates them; afterwards none
        // would be missing and an interrupted run would have nothing to take back.
        made.remove_directories(zp::missing_directories(outdir));
        try {
            kOs().attr("makedirs")(outdir);
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_OSError)) throw;
            zp::exit_with_error("cannot create the output directory " + text(outdir) + ": " +
                                zp::file_error_reason(e));
        }
    } else if (!zp::py_truth(kOs().attr("path").attr("isdir")(outdir))) {
        zp::exit_with_error("cannot write the results to " + text(outdir) + ": it is not a directory");
    }
    py::print("INFO: All results will be dumped in directory \"" + text(outdir) + "\"");
    py::object gt_dict = py::none();
    set("gt_dict", gt_dict);
    // int(None) raises TypeError, so None is kept apart and means that no projection is done.
    py::object pca_dim = args.attr("pca_dim").is_none() ? py::none() : to_int(args.attr("pca_dim"));
    set("pca_dim", pca_dim);
    py::object mode = py::none();
    set("experimental_baseline_mode", mode);
    if (!args.attr("experimental_baseline_mode").is_none()) {
        // The experimental mode overrides a projection size given on the command line, and both
        // the variable and the module attribute are cleared.
        pca_dim = py::none();
        set("pca_dim", pca_dim);
        py::print("INFO: Switching to experimental mode!");
        mode = to_int(args.attr("experimental_baseline_mode"));
        set("experimental_baseline_mode", mode);
        if (zp::py_eq(mode, G("EXP_ONE_HOT_ENCODINGS"))) {
            py::print("INFO: --> Will use one-hot encodings.");
        } else if (zp::py_eq(mode, G("EXP_STATIC_EMBEDDINGS"))) {
            py::print("INFO: --> Will use static embeddings.");
            // Checked here so that the run fails before the workbook is read; the configuration
            // file itself is opened only when the engine is about to be built.
            if (args.attr("experimental_static_emb_config").is_none())
                zp::raise(PyExc_ValueError, "Static embedder config must be provided via option.");
        }
    }
    if (!pca_dim.is_none()) py::print("INFO: PCA dimension to project embeddings is " + text(to_int(pca_dim)));
    if (!args.attr("gt_fn").is_none()) {
        // The ground truth is a pickle: trusted files only.
        py::object gt_fn = args.attr("gt_fn");
        py::object f = b.attr("open")(gt_fn, "rb");
        py::object gt_list;
        try {
            gt_list = kPickle().attr("load")(f);
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        set("gt_list", gt_list);
        py::print("INFO: Loaded " + std::to_string(py::len(gt_list)) + " entries from ground-truth file " +
                  text(gt_fn));
        py::print("INFO: Early-stopping due to no hits ACTIVE!");
        py::dict d;
        // Groups the ground truth by incident id: item 0 is the key, item 2 the hit. The entries
        // ("INC1", x, 5) and ("INC1", y, 7) become {"INC1": [5, 7]}, in file order and with
        // duplicates kept.
        for (py::handle entry : gt_list) {
            py::object key = entry[py::int_(0)];
            py::object hit = entry[py::int_(2)];
            d.attr("setdefault")(key, py::list()).attr("append")(hit);
        }
        gt_dict = d;
        set("gt_dict", gt_dict);
    }
    // "0.1, 0.5" becomes [0.1, 0.5]. An empty piece, as after a trailing comma, is not a number
    // and raises ValueError.
    py::list mmd_alphas;
    for (py::handle piece : args.attr("mmd_alphas").attr("split")(","))
        mmd_alphas.append(to_float(piece.attr("strip")()));
    set("mmd_alphas", mmd_alphas);
    py::print("INFO: Using MMD alphas = " + text(py::repr(mmd_alphas)));
    py::print("INFO: Reading incident file " + text(incidents_fn));

    // Incident table.
    py::object df = reading("the incident workbook", incidents_fn,
                            [&] { return G("pd").attr("read_excel")(incidents_fn, py::arg("engine") = "openpyxl"); });
    py::list columns;
    for (const char *c : kTableColumns) columns.append(py::str(c));
    // The copy makes this a table of its own, so the columns added further down are not written to
    // a selection of the workbook's table.
    py::object df_select = df[columns].attr("copy")();
    set("df_select", df_select);
    // Keeps the rows that have an opening time. The task loop computes the time of its search from
    // that column, which a missing time would not allow.
    py::list index_list_1 = sub_select(py::str("NaT"), df_select["Opened Date"]);
    set("index_list_1", index_list_1);
    // sub_select returns positions, which is what iloc takes. The kept rows retain their old index
    // labels, so from here on labels and positions can differ.
    df_select = df_select.attr("iloc")[index_list_1].attr("copy")();
    set("df_select", df_select);
    py::list hostnames, descriptions;
    // Sorts the words of each description by their number of dots alone: one or two dots make a
    // hostname, anything else stays text. "disk full on db1.fra02" gives the hostname list
    // ["db1.fra02"] and the text "disk full on", while "a.b.c.d" with three dots stays in the
    // text.
    for (py::handle desc : b.attr("list")(df_select["Incident Short Description"])) {
        py::list h_list, kept;
        for (py::handle tok : desc.attr("split")(" ")) {
            const std::size_t dots = tok.attr("count")(".").cast<std::size_t>();
            if (dots == 1 || dots == 2)
                h_list.append(tok);
            else
                kept.append(tok);
        }
        hostnames.append(h_list);
        descriptions.append(py::str(" ").attr("join")(kept));
    }
    set("hostnames", hostnames);
    py::print(py::len(hostnames));
    py::print(py::len(descriptions));
    py::object series = G("pd").attr("Series");
    py::object index = df_select.attr("index");
    // Filling an empty object array cell by cell keeps each hostname list as one value; building
    // the array straight from lists of equal length would give two dimensions. The table's own
    // index is needed because pandas aligns on labels when a column is assigned: with rows 0 and 2
    // kept, a default index of 0 and 1 would leave row 2 without its value.
    auto object_column = [&](py::list values) {
        py::object arr = G("np").attr("empty")(py::len(values), py::arg("dtype") = "object");
        for (std::size_t i = 0; i < py::len(values); ++i) arr[py::int_(i)] = values[i];
        return series(arr, py::arg("index") = index);
    };
    df_select["Description w/o hostnames"] = object_column(descriptions);
    df_select["hostnames"] = object_column(hostnames);

    // Time spans.
    const double hours = alert_winlen_hours.cast<double>();
    // The command line gives hours, but the engine and the scoring work in seconds, so a window of
    // 2 hours becomes 7200.0.
    py::float_ alert_search_window_len(hours * 3600.0);
    py::float_ interval_before(3600.0 * incident_hours_before.cast<double>());
    py::float_ interval_after(3600.0 * incident_hours_after.cast<double>());
    py::object interval_before_alerts = alert_search_window_len;
    set("alert_search_window_len", alert_search_window_len);
    set("interval_before", interval_before);
    set("interval_after", interval_after);
    set("interval_before_alerts", interval_before_alerts);

    // Engine.
    py::object secondary_config = py::none();
    set("secondary_config", secondary_config);
    py::object config = reading("the package configuration", packfn, [&] { return read_json_file(packfn); });
    set("config", config);
    // Read whenever the option is given, also when no experimental mode was chosen.
    if (!args.attr("experimental_static_emb_config").is_none()) {
        py::object static_fn = args.attr("experimental_static_emb_config");
        secondary_config = reading("the static embedder configuration", static_fn, [&] { return read_json_file(static_fn); });
        set("secondary_config", secondary_config);
    }
    // One engine serves all the tasks. It is built without query constraints because these depend
    // on the data centre and are set anew for each task in the loop.
    py::object S = make_engine(alertfn, cachefn, [&] {
        return G("SearchAndRankWindowedEmbeddings")(
            py::arg("embedding_mdl_config") = config, py::arg("alertfn") = alertfn, py::arg("verbose") = true,
            py::arg("mmd_alphas") = mmd_alphas, py::arg("query_constraints") = py::none(),
            py::arg("emb_database_input_cache_file") = cachefn, py::arg("pca_dim") = pca_dim,
            py::arg("mmd_lib_version") = args.attr("mmdlibv"), py::arg("experimental_operating_mode") = mode,
            py::arg("experimental_static_emb_config") = secondary_config);
    });
    set("S", S);

    // Task loop.
    const bool profiling = !profiler.is_none();
    // Both lists come from the filtered table, so a position found in one is valid in the other
    // and in `df_select`, which the scoring functions index by position.
    py::list incident_numbers = b.attr("list")(df_select["Incident Number"]);
    py::list opened = b.attr("list")(df_select["Opened Date"]);
    for (std::size_t taskid = 0; taskid < py::len(tasks); ++taskid) {
        py::object task = tasks[taskid];
        py::object incident = task[py::int_(0)], dc = task[py::int_(1)];
        set("taskid", py::int_(taskid));
        set("incident_of_interest", incident);
        set("datacenter_of_incident", dc);
        py::print("INFO: ================================================");
        py::print("INFO: Task number " + std::to_string(taskid) + ": INCID=" + text(incident) + ", DC=" + text(dc));
        std::size_t found = 0, position = 0;
        // Uses the first row when an incident number occurs more than once. The comparison is
        // Python's ==, so a cell that holds a number does not equal the text read from the task
        // file.
        for (std::size_t i = 0; i < py::len(incident_numbers); ++i)
            if (zp::py_eq(incident_numbers[i], incident)) {
                if (found == 0) position = i;
                ++found;
            }
        // Raised outside the try block below, so an unknown incident ends the whole run instead of
        // skipping the task. Result files of earlier tasks are already written by then.
        if (found < 1)
            zp::raise(PyExc_RuntimeError,
                      "ERROR: Incident id  " + text(incident) + " not found in " + text(incidents_fn) + ".");
        py::int_ incident_index_of_interest(position);
        set("incident_index_of_interest", incident_index_of_interest);
        py::object outage_start_times = opened[position];
        set("outage_start_times", outage_start_times);
        // timegm yields whole seconds, so the fraction is added back: 250000 microseconds add
        // 0.25. The start times of past incidents lose theirs in start_seconds.
        const double whole = kCalendar().attr("timegm")(outage_start_times.attr("utctimetuple")()).cast<double>();
        py::float_ outage_time_secs(whole + outage_start_times.attr("microsecond").cast<double>() / 1e6);
        set("outage_time_secs", outage_time_secs);
        // Kept as a module attribute for inspection; the search below uses the data centre of the
        // task file. Passing False silences the codes, but the hostnames are still printed.
        py::object unique_dcs = obtain_datacenter(incident_index_of_interest, df_select, py::bool_(false));
        set("unique_datacenters_formatted", unique_dcs);

        py::object info;
        py::dict results_dict;
        // Everything that may turn down a single task stands in this block: the name checks, the
        // query constraints and the search itself. A ValueError from any of them skips to the next
        // task.
        try {
            refuse_unsafe_task(text(incident), text(dc));
            py::str query_constraints("datacenter:" + text(dc));
            set("query_constraints", query_constraints);
            S.attr("_setup_query_constraints")(query_constraints);
            py::object time_of_interest = outage_time_secs;
            set("time_of_interest", time_of_interest);
            set("results_dict", results_dict);
            py::object alert_hit_list = py::none();
            // Stays None when no ground truth was loaded or when it does not know this incident;
            // otherwise it is the list of hits gathered for the incident above.
            if (!gt_dict.is_none() && zp::contains(gt_dict, incident)) alert_hit_list = gt_dict[incident];
            set("alert_hit_list", alert_hit_list);
            char secs[64];
            std::snprintf(secs, sizeof secs, "%.1f", outage_time_secs.cast<double>());
            py::print("INFO: Incident " + text(incident) + " time = " + text(outage_start_times.attr("timetuple")()) +
                      " (" + secs + "s)");
            if (profiling) profiler.attr("enable")();
            info = S.attr("search_drop_each")(time_of_interest, py::arg("window_len") = interval_before_alerts,
                                              py::arg("subsample_search") = subsample_search,
                                              py::arg("adapt_window_len") = true,
                                              py::arg("alert_hit_list") = alert_hit_list);
            if (profiling) profiler.attr("disable")();
            set("info", info);
        } catch (py::error_already_set &e) {
            // Any other kind of error is not about a single task and ends the run.
            if (!e.matches(PyExc_ValueError)) throw;
            py::print("Exception=" + text(e.value()));
            py::print("INFO: No alerts found for incident " + text(incident) + " within a " +
                      text(to_int(alert_winlen_hours)) + " hrs window. Skipping this task.");
            // A search that raised never reached the disable call after it, so the profiler is
            // stopped here before the next task.
            if (profiling) profiler.attr("disable")();
            continue;
        }
        // None is ruled out first because a membership test on it would raise. The first dropped
        // alert must be present too, since the loop below reads its results by number.
        if (info.is_none() || !zp::py_truth(info) || !has_key(info, "all_window_alerts") ||
            !has_key(info, "dropped_alert_0")) {
            py::print("INFO: Problem finding alerts. Skipping this task...");
            continue;
        }
        const std::size_t tot_win_alerts = py::len(info["all_window_alerts"]);
        set("tot_win_alerts", py::int_(tot_win_alerts));
        // The engine's result is expected to hold one "dropped_alert_<j>" entry per alert in the
        // window, numbered from 0: three alerts mean the keys 0, 1 and 2.
        for (std::size_t j = 0; j < tot_win_alerts; ++j) {
            py::str info_key("dropped_alert_" + std::to_string(j));
            set("j", py::int_(j));
            set("info_key", info_key);
            py::object drop = info[info_key];
            py::object scores = drop["scores"];
            // A drop without matches gets the fixed score 1.0 and does not go through
            // compute_dropped_score, which would return NaN for an empty list.
            if (scores.is_none() || py::len(scores) == 0) {
                py::print("WARN: ignoring alert drop (index " + std::to_string(j) + ")");
                results_dict[drop["id"]] = py::float_(1.0);
                continue;
            }
            py::object r = scores;
            set("r", r);
            if (profiling) profiler.attr("enable")();
            py::object weighted_score;
            // At most the first ten matches count, in the order in which the engine returned them;
            // a shorter list is scored whole.
            if (py::len(r) >= 10) {
                weighted_score = compute_dropped_score(r[py::slice(0, 10, 1)], incident_index_of_interest,
                                                       interval_before, interval_after, df_select, py::bool_(false));
            } else {
                py::print("Less than 10 entries");
                weighted_score = compute_dropped_score(r, incident_index_of_interest, interval_before,
                                                       interval_after, df_select, py::bool_(false));
            }
            set("weighted_score", weighted_score);
            // Scores are stored by alert id, so if an id occurs twice in a window the later score
            // replaces the earlier one.
            results_dict[drop["id"]] = weighted_score;
            if (profiling) profiler.attr("disable")();
        }
        py::dict R;
        R["alert_scores"] = results_dict;
        R["incident_id"] = incident;
        R["alert_window_hours"] = alert_winlen_hours;
        R["inc_before_hours"] = incident_hours_before;
        R["inc_after_hours"] = incident_hours_after;
        // Read back from the module attribute that this task set before its search. The lines
        // above skip a task whose search failed, so the value cannot stem from an earlier task.
        R["time_of_incident"] = m.attr("time_of_interest");
        R["datacenter"] = dc;
        R["cachefile"] = cachefn;
        R["configfn"] = packfn;
        R["alertfn"] = alertfn;
        set("R", R);
        // For the incident INC1 and the data centre fra02 the name ends in
        // "results_INC1_fra02.json". A pair listed twice in the task file leads to the same name
        // both times.
        py::str resfn(text(outdir) + "/results_" + text(incident) + "_" + text(dc) + ".json");
        set("resfn", resfn);
        py::print("INFO: Saving results in " + text(resfn));
        // The whole text is made before the output is touched, so a value that JSON cannot hold
        // raises without a file being started. json.dumps escapes non-ASCII characters by default,
        // which is why encoding to ASCII works; a NaN score is written as NaN.
        py::object content = kJson().attr("dumps")(R, py::arg("indent") = 5).attr("encode")("ascii");
        zp::on_output_error(resfn, "the results", [&] {
            zp::write_replacing(resfn, [&](py::handle raw) { raw.attr("write")(content); });
        });
    }
    // Reached only when the task loop runs to its end, so a run that stops on an error leaves no
    // profile file.
    if (profiling) {
        profiler.attr("disable")();
        profiler.attr("dump_stats")(profiler_dumpfn);
        py::print("INFO: Profile stats dumped in " + text(profiler_dumpfn));
    }
}

// The import system returns the loaded module on later calls, so only the first call pays for
// loading the engine.
py::object search_module_attr(const char *name) {
    return zentra::py::import_module(kSearchModule).attr(name);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Incident runner of the incident example: incident similarity by description words and hostname "
              "components, the weighted score of a dropped-alert search, the task file reader. Loading the module "
              "switches every warning of the process off. Incident start times are read as UTC.";
    // Returns before G is bound and before the warning filter is changed; both happen only when
    // the set-up continues past this line.
    if (zp::alias_bare_name(m, "incident_similarity_runner", kFullName)) return;
    G.bind(m);
    // Changes the filter of the whole process, so a program that merely imports this module loses
    // its warnings too.
    zentra::py::import_module("warnings").attr("simplefilter")("ignore");
    // None of these libraries is needed for the set-up itself; each name is tied to its source and
    // resolved later. The engine's class and its two mode constants go through search_module_attr.
    zp::lazy_globals(m, {{"np", "numpy"},
                         {"pd", "pandas"},
                         {"nltk", "nltk"},
                         {"sentence_bleu", "nltk.translate.bleu_score", "sentence_bleu"},
                         {"PorterStemmer", "nltk.stem", "PorterStemmer"},
                         {"cProfile", "cProfile"},
                         {"pstats", "pstats"},
                         {"SearchAndRankWindowedEmbeddings",
                          [] { return search_module_attr("SearchAndRankWindowedEmbeddings"); }},
                         {"EXP_STATIC_EMBEDDINGS", [] { return search_module_attr("EXP_STATIC_EMBEDDINGS"); }},
                         {"EXP_ONE_HOT_ENCODINGS", [] { return search_module_attr("EXP_ONE_HOT_ENCODINGS"); }}});

    zp::def(m, "sub_select", "(string, dataseries)", sub_select,
            "Positions (from 0, ascending) of the elements of `dataseries` whose text form differs from `string`.");
    zp::def(m, "incident_desconly_pairwise_bleu", "(index1_list, index2, list_description)",
            incident_desconly_pairwise_bleu,
            "Unigram BLEU of the description of `index2` against those of `index1_list` (lower-cased, "
            "Porter-stemmed alphabetic words); 0 for an empty group. Prints the last reference and the "
            "hypothesis.");
    zp::def(m, "listify_hostname", "(index, hostnames_list)", listify_hostname,
            "The hostname components of incident `index`: per dot-separated part, the letters and digits of its "
            "first data-centre code ([a-zA-Z]{3}[0-9]{2}), and the two halves of a four-character part.");
    zp::def(m, "distance_hostnames", "(index_1, index_2, hostnames_list)", distance_hostnames,
            "Jaccard similarity of the distinct hostname components of two incidents (prints both lists; "
            "ZeroDivisionError when neither has a component).");
    zp::def(m, "incident_descandhostnames_pairwise_bleu",
            "(index1_list, index2, list_description, hostnames_list, verbose=True)",
            incident_descandhostnames_pairwise_bleu,
            "Unigram BLEU as incident_desconly_pairwise_bleu, each token list followed by the incident's hostname "
            "components; 0 for an empty group. Prints references and hypothesis when `verbose` == True.");
    zp::def(m, "find_incident_indices", "(outage_start_pd_series, interval_start, interval_end)",
            find_incident_indices,
            "Positions of the start times (read as UTC, whole seconds) inside [interval_start, interval_end].");
    zp::def(m, "return_similarity_scores",
            "(index_of_interest, list_end_times, interval_before, interval_after, outage_start_pd_series, "
            "hostname_series, description_series, verbose=True)",
            return_similarity_scores,
            "Per time t: the combined BLEU of the incident of interest against the other incidents that started "
            "within [t - interval_before, t + interval_after].");
    zp::def(m, "obtain_datacenter", "(incident_index_of_interest, df_select, verbose=True)", obtain_datacenter,
            "The first data-centre code of every distinct last dotted part of the incident's hostnames (prints the "
            "hostnames always, the codes when `verbose` == True).");
    zp::def(m, "compute_dropped_score",
            "(r, incident_index_of_interest, interval_before, interval_after, df_select, verbose=True)",
            compute_dropped_score,
            "Mean of the interval scores of the matches in `r`, weighted by 1 - |distance|; NaN (with a WARN line) "
            "when the weights sum to 0.");
    zp::def(m, "read_task_file", "(fn)", read_task_file,
            "Tasks [incident id, data centre] of a task file, one per non-blank line (RuntimeError for another "
            "number of entries).");
    zp::def_read_command_line(m, make_parser);
    // The lambda holds its own handle on the module, because it runs long after the set-up has
    // returned. `made` is declared outside the guarded run so that the interrupt handler can still
    // see which directories had been recorded up to that moment.
    zp::def(
        m, "_command_line", "(argv=None, options=None)",
        [m](py::object argv, py::object options) mutable {
            // an interrupted run removes the directories it made and left empty
            zp::TakenBack made;
            zp::on_interrupt([&] { run_program(m, argv, options, made); }, [&] { made.take_back(); });
            return py::none();
        },
        "The incident runner on `argv` (the process arguments without the program name; None reads sys.argv), or "
        "on the `options` that `_read_command_line` read. "
        "Result files are named by the task's incident id and data centre; a task whose id or data centre holds "
        "\"/\", or whose data centre holds \",\" or \":\", is skipped with its Exception line.");
}
