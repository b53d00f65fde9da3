// What the tests' Python readers (tests/interop/*.py) print: one
// "name<TAB>value" line a fact, the value's backslash, CR, LF and TAB escaped.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvo::test {

using TReport = std::vector<std::pair<std::string, std::string>>;

// One value with its escapes undone.
std::string UnescapeReportValue(std::string_view value);
// The name<TAB>value lines of a reader's output, in order; each blank line
// ends one report (a reader of several messages), and output that ends with
// one has no empty report after it.
std::vector<TReport> ParseReports(const std::string& out);
// The whole output as one report.
TReport ParseReport(const std::string& out);
// Every value of a name, in order.
std::vector<std::string> ReportValues(const TReport& report, const std::string& name);

}  // namespace zarvo::test
