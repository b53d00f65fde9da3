// Reading what the tests' Python readers print.
#include "support/ScriptReport.h"

namespace zarvo::test {

// Turns the printed lines of the tests' readers into name and value pairs, grouped into reports at
// blank lines; ParseReport joins the groups again and ReportValues picks from the result.
std::string UnescapeReportValue(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The escaped character is consumed with its backslash, so an escaped backslash followed
        // by n stays those two characters. A backslash at the very end is kept.
        if (v[i] == '\\' && i + 1 < v.size()) {
            const char c = v[++i];
            out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        } else {
            out += v[i];
        }
    }
    return out;
}

std::vector<TReport> ParseReports(const std::string& out) {
    std::vector<TReport> reports(1);
    std::size_t start = 0;
    // Only lines ended by a line feed count; text after the last one is left out.
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string_view line(out.data() + start, nl - start);
        if (line.empty()) {
            reports.emplace_back();
            continue;
        }
        const std::size_t tab = line.find('\t');
        // Without a tab the whole line is the name and the value is empty.
        reports.back().emplace_back(std::string(line.substr(0, tab)),
                                    tab == std::string_view::npos ? "" : UnescapeReportValue(line.substr(tab + 1)));
    }
    // Drops the report opened in advance, so empty output gives no reports.
    if (reports.back().empty()) reports.pop_back();
    return reports;
}

TReport ParseReport(const std::string& out) {
    TReport all;
    for (TReport& r : ParseReports(out)) all.insert(all.end(), r.begin(), r.end());
    return all;
}

std::vector<std::string> ReportValues(const TReport& report, const std::string& name) {
    std::vector<std::string> values;
    for (const auto& [k, v] : report)
        if (k == name) values.push_back(v);
    return values;
}

}  // namespace zarvo::test
