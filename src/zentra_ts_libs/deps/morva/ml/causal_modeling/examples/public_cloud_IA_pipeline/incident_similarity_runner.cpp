// The incident runner of the example: past incidents are compared by description words and
// hostname components (sentence-level BLEU, Jaccard overlap), the ranked matches of one
// dropped-alert search become one weighted score, and the task file is read.  Loading the
// module switches every warning of the process off, as the example's runners do.
//
// Incident start times ("Outage Start") are read as UTC, like the opening times, so the
// machine's time zone never changes which past incidents count for a matched window.  When
// the weights of a ranked list sum to zero (or the list is empty) the score is NaN and a
// "WARN:" line says so.
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "zentra/py/autoencoder_models.hpp"
#include "zentra/py/imports.hpp"
#include "zentra/py/lazy_globals.hpp"
#include "zentra/py/libs.hpp"
#include "zentra/py/module.hpp"

namespace py = pybind11;
namespace zp = zentra::py;

namespace {

constexpr const char *kPackage = "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline";
constexpr const char *kFullName =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.incident_similarity_runner";
constexpr const char *kAdapterModule =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.alert_feature_adapter";
constexpr const char *kSearchModule =
    "zentra_ts_libs.deps.morva.ml.causal_modeling.examples.public_cloud_IA_pipeline.embedding_search_ranking";

zp::Globals G;

const zp::LazyModule kBuiltins{"builtins"};
const zp::LazyModule kCalendar{"calendar"};
// The encoder's tokenizer: NLTK's word_tokenize, one line per text when "punkt" is missing.
const zp::LazyAttr kWordTokenize{kAdapterModule, "word_tokenize"};

bool verbose_is_true(py::handle verbose) { return zp::py_eq(verbose, py::bool_(true)); }

void print_obj(py::handle obj) { py::print(obj); }

// First (leftmost) match of [a-zA-Z]{3}[0-9]{2} in `s`, or npos.  The pattern is ASCII, and
// ASCII bytes never occur inside a multi-byte UTF-8 sequence, so searching the UTF-8 bytes
// finds the same match as searching the characters.
std::size_t find_dc_code(const std::string &s) {
    auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i + 5 <= s.size(); ++i) {
        const auto *p = reinterpret_cast<const unsigned char *>(s.data() + i);
        if (letter(p[0]) && letter(p[1]) && letter(p[2]) && digit(p[3]) && digit(p[4])) return i;
    }
    return std::string::npos;
}

py::list split_dots(py::handle hostname) { return hostname.attr("split")(".").cast<py::list>(); }

py::list listify_hostname(py::object index, py::object hostnames_list) {
    py::list out;
    py::object entry = hostnames_list[index];
    for (py::handle hostname : entry) {
        for (py::handle comp : split_dots(hostname)) {
            const std::string s = comp.cast<std::string>();
            const std::size_t at = find_dc_code(s);
            if (at != std::string::npos) {
                out.append(py::str(s.substr(at, 3)));
                out.append(py::str(s.substr(at + 3, 2)));
            }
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
        if (!zp::py_truth(tok.attr("isalpha")())) continue;
        out.append(stem(tok.attr("lower")()));
    }
    return out;
}

py::object bleu(py::list references, py::list hypothesis) {
    return G("sentence_bleu")(references, hypothesis, py::arg("weights") = py::make_tuple(1, 0, 0, 0));
}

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
    if (py::len(refs) == 0) return py::int_(0);
    py::list hyp = description_tokens(index2, list_description, stemmer);
    print_obj(refs[py::len(refs) - 1]);
    print_obj(hyp);
    return bleu(refs, hyp);
}

py::object incident_descandhostnames_pairwise_bleu(py::object index1_list, py::object index2,
                                                   py::object list_description, py::object hostnames_list,
                                                   py::object verbose) {
    py::object stemmer = G("PorterStemmer")();
    auto tokens_of = [&](py::handle p) {
        py::list t = description_tokens(p, list_description, stemmer);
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
    if (py::len(refs) == 0) return py::int_(0);
    return bleu(refs, hyp);
}

// Seconds since the epoch of a time stamp, fractions dropped, read as UTC.
py::object start_seconds(py::handle stamp) {
    return kBuiltins().attr("float")(kCalendar().attr("timegm")(stamp.attr("utctimetuple")()));
}

py::list find_incident_indices(py::object outage_start_pd_series, py::object interval_start, py::object interval_end) {
    py::list column = kBuiltins().attr("list")(outage_start_pd_series);
    py::list out;
    for (std::size_t i = 0; i < py::len(column); ++i) {
        py::object t = start_seconds(column[i]);
        const bool after_start = zp::py_le(interval_start, t);
        const bool before_end = zp::py_ge(interval_end, t);
        if (after_start && before_end) out.append(py::int_(i));
    }
    return out;
}

py::list return_similarity_scores(py::object index_of_interest, py::object list_end_times,
                                  py::object interval_before, py::object interval_after,
                                  py::object outage_start_pd_series, py::object hostname_series,
                                  py::object description_series, py::object verbose) {
    py::object list = kBuiltins().attr("list");
    py::object hostnames = list(hostname_series);
    py::object descriptions = list(description_series);
    py::list scores;
    for (py::handle t : list_end_times) {
        py::list found = find_incident_indices(outage_start_pd_series, zp::py_sub(t, interval_before),
                                               zp::py_add(t, interval_after));
        py::list indx_list;
        for (py::handle i : found)
            if (!zp::py_eq(i, index_of_interest)) indx_list.append(i);
        py::object s =
            incident_descandhostnames_pairwise_bleu(indx_list, index_of_interest, descriptions, hostnames, verbose);
        if (verbose_is_true(verbose)) print_obj(s);
        scores.append(s);
    }
    return scores;
}

py::object compute_dropped_score(py::object r, py::object incident_index_of_interest, py::object interval_before,
                                 py::object interval_after, py::object df_select, py::object verbose) {
    py::list endtimes, distances;
    std::vector<double> similarities;
    for (py::handle entry : r) {
        endtimes.append(entry[py::int_(2)]);
        py::object d = entry[py::int_(0)];
        distances.append(d);
        similarities.push_back(1.0 - std::fabs(d.cast<double>()));
    }
    py::list scores = return_similarity_scores(incident_index_of_interest, endtimes, interval_before, interval_after,
                                               df_select["Outage Start"], df_select["hostnames"],
                                               df_select["Description w/o hostnames"], verbose);
    double weighted = 0.0, total = 0.0;
    for (std::size_t i = 0; i < similarities.size(); ++i) weighted += similarities[i] * scores[i].cast<double>();
    for (double s : similarities) total += s;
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

py::list obtain_datacenter(py::object incident_index_of_interest, py::object df_select, py::object verbose) {
    py::list column = kBuiltins().attr("list")(df_select["hostnames"]);
    py::object list_h = column[incident_index_of_interest];
    print_obj(list_h);
    py::list last_parts;
    for (py::handle h : list_h) {
        py::list parts = split_dots(h);
        if (py::len(parts) <= 1) continue;
        py::object last = parts[py::len(parts) - 1];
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

py::list read_task_file(py::object fn) {
    py::list lines;
    {
        py::object f = kBuiltins().attr("open")(fn, "rt");
        try {
            lines = f.attr("readlines")().cast<py::list>();
        } catch (...) {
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

py::list sub_select(py::object string, py::object dataseries) {
    py::list out;
    py::list elements = kBuiltins().attr("list")(dataseries);
    for (std::size_t i = 0; i < py::len(elements); ++i)
        if (!zp::py_eq(py::str(elements[i]), string)) out.append(py::int_(i));
    return out;
}

py::object search_module_attr(const char *name) {
    return py::module_::import(kSearchModule).attr(name);
}

}  // namespace

ZENTRA_MODULE(m) {
    m.doc() = "Incident runner of the incident example: incident similarity by description words and hostname "
              "components, the weighted score of a dropped-alert search, the task file reader. Loading the module "
              "switches every warning of the process off. Incident start times are read as UTC.";
    if (zp::alias_bare_name(m, "incident_similarity_runner", kFullName)) return;
    G.bind(m);
    py::module_::import("warnings").attr("simplefilter")("ignore");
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
    (void)kPackage;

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
}
