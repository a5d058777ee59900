// brindel-compare: compares the port verdicts of two stored walker summaries,
// a baseline and a later run, without sending any traffic, by the rules the
// walker's --baseline uses; prints the changes as text or JSON and exits 3
// when any port changed.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "report/comparison_json.hpp"
#include "report/summary_merge.hpp"
#include "report/summary_reader.hpp"
#include "stats/verdict_changes.hpp"

#ifndef BRINDEL_VERSION
#error "BRINDEL_VERSION is set by the build from the project version"
#endif

namespace {

using namespace brindel;

constexpr int changed_status = 3;
constexpr int usage_status = 2;

constexpr std::string_view usage =
    "Usage: brindel-compare [--json] [--max-loss PERCENT] BASELINE CURRENT\n"
    "Compares the port verdicts of two walker summaries (--summary files): prints the ports whose verdict or\n"
    "ICMP kind changed and the ports found in only one of them, and exits 3 when any changed, 0 when none did.\n"
    "  --json               print the comparison as one JSON object\n"
    "  --max-loss PERCENT   a lossy port within this loss counts as open (default: CURRENT's --max-loss, else 0)\n"
    "  -h, --help           print this help\n"
    "  -V, --version        print the version\n";

int refuse(const std::string& message) {
    std::fprintf(stderr, "brindel-compare: %s\n%s", message.c_str(), "Try brindel-compare --help\n");
    return usage_status;
}

}  // namespace

int main(int argc, char** argv) {
    bool json = false;
    std::optional<double> max_loss;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage.data(), stdout);
            return 0;
        }
        if (arg == "-V" || arg == "--version") {
            std::puts("brindel-compare " BRINDEL_VERSION);
            return 0;
        }
        if (arg == "--json") {
            json = true;
        } else if (arg == "--max-loss") {
            if (i + 1 == argc) return refuse("--max-loss needs a PERCENT");
            char* end = nullptr;
            const double v = std::strtod(argv[++i], &end);
            if (end == argv[i] || *end != '\0' || !(v >= 0.0 && v <= 100.0))
                return refuse(fmt::format("--max-loss {}: not a percentage from 0 to 100", argv[i]));
            max_loss = v;
        } else if (arg.size() > 1 && arg.front() == '-') {
            return refuse(fmt::format("unknown option {}", arg));
        } else {
            files.emplace_back(arg);
        }
    }
    if (files.size() != 2) return refuse("needs two summaries, BASELINE and CURRENT");

    Result<StoredSummary> before = load_walker_summary(files[0]);
    if (!before) {
        std::fprintf(stderr, "%s\n", before.error().c_str());
        return 1;
    }
    Result<StoredSummary> after = load_walker_summary(files[1]);
    if (!after) {
        std::fprintf(stderr, "%s\n", after.error().c_str());
        return 1;
    }
    if (!max_loss) {
        Result<RunChecks> checks = checks_from_settings(after.value().summary.run.settings);
        if (checks) max_loss = checks.value().expected.max_loss_percent;
    }
    const std::vector<PortState> old_states = stored_states(before.value());
    const std::vector<PortState> new_states = stored_states(after.value());
    const VerdictComparison comparison = compare_verdicts(old_states, new_states, max_loss);
    const std::string out = json ? format_comparison_json(comparison, files[0], files[1]) + "\n"
                                 : format_comparison(comparison, files[0]);
    std::fputs(out.c_str(), stdout);
    if (std::fflush(stdout) != 0) return 1;
    return comparison.changes.empty() ? 0 : changed_status;
}
