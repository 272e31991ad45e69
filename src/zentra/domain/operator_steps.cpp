/*
 * Turns one declared tree of default steps into two things: the Python source text shown in a
 * schema, and live component objects. steps_text and build_steps walk the same Code values, so
 * text and objects cannot drift apart; layout affects the text alone. anomaly_convert connects the
 * declaration to a class constructor, which builds fresh steps when none are given.
 */
#include "zentra/domain/operator_steps.hpp"

#include <stdexcept>
#include <utility>

namespace zentra::py::opdoc {

namespace {

// The steps list opens at this column of the operator's source, each level four further in.
constexpr int kListIndent = 28;
constexpr int kLevel = 4;

using Lines = std::vector<std::pair<int, std::string>>;

// Ignores the layout of c and of everything inside it, so a split call nested in a one-line call
// is written on one line too. A call of A with n=1 and f=true gives A(n=1, f=True).
std::string inline_code(const Code &c) {
    switch (c.kind) {
        // Nothing is escaped here; this relies on quoted() having refused quotes and backslashes.
        case Code::Kind::string: return "\"" + c.text + "\"";
        case Code::Kind::integer: return std::to_string(c.number);
        case Code::Kind::boolean: return c.number ? "True" : "False";
        case Code::Kind::global: return c.text;
        case Code::Kind::call: break;
    }
    std::string text = c.text + "(";
    for (std::size_t i = 0; i < c.keywords.size(); ++i) {
        if (i) text += ", ";
        text += c.keywords[i].name + "=" + inline_code(c.keywords[i].value);
    }
    return text + ")";
}

// `c` written from column `indent` on, after `lead` (a keyword's "name="), with a trailing comma.
void write_item(Lines &lines, int indent, const std::string &lead, const Code &c) {
    // Only a split call spreads over several lines; literals and globals have no brackets to open.
    if (c.kind != Code::Kind::call || c.layout == Layout::one_line) {
        lines.emplace_back(indent, lead + inline_code(c) + ",");
        return;
    }
    lines.emplace_back(indent, lead + c.text + "(");
    // A keyword's value may itself be a split call, so the recursion moves four columns further in
    // at each level.
    for (const Keyword &k : c.keywords) write_item(lines, indent + kLevel, k.name + "=", k.value);
    lines.emplace_back(indent, "),");
}

py::object build(py::module_ &m, const Code &c) {
    switch (c.kind) {
        case Code::Kind::string: return py::str(c.text);
        case Code::Kind::integer: return py::int_(c.number);
        case Code::Kind::boolean: return py::bool_(c.number != 0);
        // Yields the module attribute itself, without calling it.
        case Code::Kind::global: return m.attr(c.text.c_str());
        case Code::Kind::call: break;
    }
    py::dict keywords;
    // Arguments are built depth first, so nested components exist before the class that receives
    // them is looked up and called.
    for (const Keyword &k : c.keywords) keywords[py::str(k.name)] = build(m, k.value);
    return m.attr(c.text.c_str())(**keywords);
}

}  // namespace

Code quoted(std::string value) {
    if (value.find_first_of("\"\\") != std::string::npos)
        throw std::invalid_argument("a default step's string holds a quote or a backslash");
    // Positional initialization: the values follow the member order of Code, which these factories
    // depend on.
    return Code{Code::Kind::string, std::move(value), 0, {}, Layout::one_line};
}
Code integer(long long value) { return Code{Code::Kind::integer, {}, value, {}, Layout::one_line}; }
Code boolean(bool value) { return Code{Code::Kind::boolean, {}, value ? 1 : 0, {}, Layout::one_line}; }
Code global(std::string name) { return Code{Code::Kind::global, std::move(name), 0, {}, Layout::one_line}; }
Code call(std::string cls, std::vector<Keyword> keywords) {
    return Code{Code::Kind::call, std::move(cls), 0, std::move(keywords), Layout::one_line};
}
Code split_call(std::string cls, std::vector<Keyword> keywords) {
    return Code{Code::Kind::call, std::move(cls), 0, std::move(keywords), Layout::split};
}

std::string steps_text(const Steps &steps) {
    Lines lines{{0, ""}, {kListIndent, "["}};
    // Column 32; in a split step the name and component start at 36, and the keywords of a split
    // component at 40.
    const int item = kListIndent + kLevel;
    for (const Step &s : steps) {
        // Going through quoted() makes a step name with a quote or backslash throw here, before
        // any text is returned.
        const std::string name = inline_code(quoted(s.name));
        if (s.layout == Layout::one_line) {
            lines.emplace_back(item, "(" + name + ", " + inline_code(s.component) + "),");
            continue;
        }
        lines.emplace_back(item, "(");
        lines.emplace_back(item + kLevel, name + ",");
        write_item(lines, item + kLevel, "", s.component);
        lines.emplace_back(item, "),");
    }
    lines.emplace_back(kListIndent, "]");
    // An empty last line leaves the text ending in 28 blanks with no newline after them.
    lines.emplace_back(kListIndent, "");
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += std::string(static_cast<std::size_t>(lines[i].first), ' ') + lines[i].second;
    }
    return text;
}

py::list build_steps(py::module_ &m, const Steps &steps) {
    py::list out;
    for (const Step &s : steps) out.append(py::make_tuple(py::str(s.name), build(m, s.component)));
    return out;
}

Convert anomaly_convert(const Steps &steps) {
    // The inner lambda borrows m and steps; anomaly_keywords calls it before returning, so m is
    // still valid then.
    return [&steps](py::module_ &m, Args &a) { return anomaly_keywords(a, [&] { return build_steps(m, steps); }); };
}

}  // namespace zentra::py::opdoc
