// Writes the walker and bouncer summary fixtures as DIR/walker.json,
// DIR/walker_translated.json and DIR/bouncer.json, through the same write the
// program uses, for the schema check.

#include <cstdio>
#include <string>

#include "app/check_baseline.hpp"
#include "report/summary.hpp"
#include "summary_fixtures.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: summary_fixture DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    // A run always records where it ran; the fixtures do too, as a run would.
    brindel::WalkerSummary walker = brindel::test::walker_fixture();
    walker.run.platform = brindel::Platform{"io_uring", 8, "6.1.0-18-amd64", "lab-walker"};
    brindel::WalkerSummary translated = brindel::test::translated_walker_fixture();
    translated.run.platform = walker.run.platform;
    brindel::test::add_flow_checks(walker);
    // A comparison with a baseline of another range: one change of each kind.
    using brindel::PortState;
    using brindel::Verdict;
    const std::vector<PortState> before{{5999, Verdict::Open, std::nullopt, 0.0},
                                        {6000, Verdict::Rejected, brindel::IcmpKind::PortUnreachable, 1.0},
                                        {6001, Verdict::Rejected, brindel::IcmpKind::PortUnreachable, 1.0}};
    const std::vector<PortState> after{{6000, Verdict::Dropped, std::nullopt, 1.0},
                                       {6001, Verdict::Rejected, brindel::IcmpKind::AdminProhibited, 1.0},
                                       {6002, Verdict::Lossy, std::nullopt, 0.25}};
    walker.members.push_back([c = brindel::compare_verdicts(before, after, 0.5)](brindel::SummaryWriter& w) {
        brindel::write_baseline_member(w, c, "baseline.json");
    });
    walker.merged_hosts = {"walker-1", "walker-2"};
    brindel::BouncerSummary bouncer = brindel::test::bouncer_fixture();
    bouncer.run.platform = brindel::this_platform("epoll", 2);
    for (const auto& [name, text] : {std::pair{"walker.json", brindel::format_walker_summary(walker)},
                                     std::pair{"walker_translated.json", brindel::format_walker_summary(translated)},
                                     std::pair{"bouncer.json", brindel::format_bouncer_summary(bouncer)}}) {
        if (const auto error = brindel::write_summary(dir + "/" + name, text)) {
            std::fprintf(stderr, "%s\n", error->c_str());
            return 1;
        }
    }
    return 0;
}
