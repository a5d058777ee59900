// brindel-merge: merges the summaries of many walkers of one run into the
// answer one walker running all their sessions would give: the totals, the
// verdict block and the expectations judged by the walker's own rules, with
// its exit status, and optionally the merged summary in the same schema.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/check_capacity.hpp"
#include "report/output.hpp"
#include "report/summary.hpp"
#include "report/summary_merge.hpp"
#include "report/summary_reader.hpp"
#include "stats/verdicts.hpp"
#include "walker/capacity_lines.hpp"

#ifndef BRINDEL_VERSION
#error "BRINDEL_VERSION is set by the build from the project version"
#endif

namespace {

using namespace brindel;

constexpr int failed_status = 3;
constexpr int usage_status = 2;

constexpr std::string_view usage =
    "Usage: brindel-merge [--summary FILE] SUMMARY...\n"
    "Merges the summaries (--summary files) of the walkers of one run, each with its own --host-id, and prints\n"
    "the totals and the verdicts one walker running all their sessions would print; exits 3 when an expectation\n"
    "of the run failed, 1 when a summary cannot be read or the summaries are not of one run.\n"
    "  --summary FILE   also write the merged summary to FILE (same schema; /dev/stdout works)\n"
    "  -h, --help       print this help\n"
    "  -V, --version    print the version\n";

int refuse(const std::string& message) {
    std::fprintf(stderr, "brindel-merge: %s\n%s", message.c_str(), "Try brindel-merge --help\n");
    return usage_status;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> summary_path;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage.data(), stdout);
            return 0;
        }
        if (arg == "-V" || arg == "--version") {
            std::puts("brindel-merge " BRINDEL_VERSION);
            return 0;
        }
        if (arg == "--summary") {
            if (i + 1 == argc) return refuse("--summary needs a FILE");
            summary_path = argv[++i];
        } else if (arg.size() > 1 && arg.front() == '-') {
            return refuse(fmt::format("unknown option {}", arg));
        } else {
            files.emplace_back(arg);
        }
    }
    if (files.empty()) return refuse("needs at least one summary");
    if (summary_path) {
        if (auto unwritable = check_summary_path(*summary_path)) {
            std::fprintf(stderr, "%s\n", unwritable->c_str());
            return 1;
        }
    }

    std::vector<StoredSummary> inputs;
    for (const std::string& file : files) {
        Result<StoredSummary> stored = load_walker_summary(file);
        if (!stored) {
            std::fprintf(stderr, "%s\n", stored.error().c_str());
            return 1;
        }
        inputs.push_back(std::move(stored.value()));
    }
    Result<MergedRun> merged = merge_summaries(inputs);
    if (!merged) {
        std::fprintf(stderr, "%s\n", merged.error().c_str());
        return 1;
    }
    const WalkerSummary& m = merged.value().summary;
    std::string out = fmt::format("Merged {} walker {}\n", merged.value().walkers,
                                  merged.value().walkers == 1 ? "summary" : "summaries");
    WalkerReport totals = m.totals;
    totals.rtt_p50_us = (m.rtt.p50_ns + 500) / 1000;
    totals.rtt_p99_us = (m.rtt.p99_ns + 500) / 1000;
    totals.rtt_max_us = (m.rtt.max_ns + 500) / 1000;
    if (Result<std::string> line = format_walker_report(totals, OutputMode::Standard)) out += line.value();
    out += format_verdict_block(m.ports, m.rtt);
    const MergedRun& run = merged.value();
    if (run.capacity) out += format_capacity_result(*run.capacity, run.capacity_bound);
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    const std::vector<std::string> failures = m.expectation_failures.value_or(std::vector<std::string>{});
    for (const std::string& f : failures) std::fprintf(stderr, "%s\n", f.c_str());

    if (summary_path) {
        WalkerSummary written = m;
        written.run.version = BRINDEL_VERSION;
        if (run.capacity) {
            written.members.push_back([&run](SummaryWriter& w) {
                write_capacity_member(w, *run.capacity, run.capacity_bound);
            });
        }
        if (auto failed = write_summary(*summary_path, format_walker_summary(written))) {
            std::fprintf(stderr, "%s\n", failed->c_str());
            return 1;
        }
    }
    return failures.empty() ? 0 : failed_status;
}
