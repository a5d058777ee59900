// The regression gate of the built programs on loopback: a walker compared
// with a stored baseline (--baseline), brindel-compare of two stored
// summaries, brindel-merge of two walkers' summaries, expectations that name
// ports outside the bouncer's range, and the companions' refusals.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "process.hpp"

namespace brindel::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* key = "4247";

std::string companion(const std::string& name) {
    const std::string exe = brindel_exe();
    const std::size_t slash = exe.rfind('/');
    return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + name;
}

std::string temp_path(const std::string& name) {
    return fmt::format("{}gate-{}-{}", ::testing::TempDir(), ::getpid(), name);
}

rapidjson::Document json_of(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    return doc;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A bouncer of `ports` ports from `base` on loopback, up once it reports.
struct Bouncer {
    Child child;
    Bouncer(std::uint16_t base, unsigned ports)
        : child(brindel_exe(), {"-s", "-k", key, "-p", std::to_string(base), "-n", std::to_string(ports), "-m", "json",
                                "127.0.0.1"}) {
        EXPECT_TRUE(child.wait_for_out("\"pkts_rcvd\"", 10s)) << child.err();
    }
    ~Bouncer() {
        child.send_signal(SIGINT);
        child.wait(10s);
    }
};

// Runs a walker of two sessions for a second against the bouncer at `base`.
Exit walk(std::uint16_t base, std::vector<std::string> more) {
    std::vector<std::string> args{"-k", key, "-p", std::to_string(base), "-n", "2", "-c", "parallel", "--duration", "1"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("127.0.0.1");
    return run_brindel(args, {}, 30s);
}

// The lines of `text` that a comparison lists changes in.
std::string change_lines(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("  ", 0) == 0 && line.find(" added: ") != std::string::npos) out += line + "\n";
    }
    return out;
}

TEST(regression_gate, a_walker_against_a_baseline_of_fewer_ports_lists_the_added_ones_and_exits_3) {
    const auto base = static_cast<std::uint16_t>(free_udp_port(6));
    const std::string before = temp_path("before.json");
    const std::string after = temp_path("after.json");
    {
        Bouncer bouncer(base, 4);
        const Exit first = walk(base, {"--summary", before});
        ASSERT_EQ(first.status, 0) << first.err;
    }
    Bouncer bouncer(base, 6);
    const Exit second = walk(base, {"--baseline", before, "--summary", after});
    EXPECT_EQ(second.status, 3) << second.err;
    const std::string added = fmt::format("  {}-{} added: open\n", base + 4, base + 5);
    EXPECT_NE(second.err.find(fmt::format("Against the baseline {}: 2 ports changed\n{}", before, added)),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find(fmt::format("The baseline walked {}-{} and this run {}-{}: 4 shared ports compared",
                                          base, base + 3, base, base + 5)),
              std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find(fmt::format("Expected no change against the baseline {}, measured 2 changed ports", before)),
              std::string::npos)
        << second.err;
    const rapidjson::Document summary = json_of(read_file(after));
    ASSERT_TRUE(summary.IsObject());
    EXPECT_EQ(summary["baseline"]["changed"].GetUint64(), 2u);
    EXPECT_FALSE(summary["expectations"]["passed"].GetBool());
    EXPECT_FALSE(std::string(summary["host_id"].GetString()).empty());
    EXPECT_GT(summary["rtt_histogram"]["buckets"].Size(), 0u);

    const Exit text = run(companion("brindel-compare"), {before, after});
    EXPECT_EQ(text.status, 3) << text.err;
    EXPECT_EQ(change_lines(text.out), added);
    const Exit same = run(companion("brindel-compare"), {after, after});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, fmt::format("Against the baseline {}: no port changed (6 ports compared)\n", after));
    const Exit json = run(companion("brindel-compare"), {"--json", before, after});
    EXPECT_EQ(json.status, 3);
    const rapidjson::Document doc = json_of(json.out);
    ASSERT_TRUE(doc.IsObject()) << json.out;
    EXPECT_EQ(doc["changed"].GetUint64(), 2u);
    EXPECT_TRUE(doc["ranges_differ"].GetBool());
    EXPECT_STREQ(doc["changes"][0]["change"].GetString(), "added");
    EXPECT_STREQ(doc["current"].GetString(), after.c_str());

    // Summaries of other port ranges are not one run.
    const Exit merged = run(companion("brindel-merge"), {before, after});
    EXPECT_EQ(merged.status, 1);
    EXPECT_EQ(merged.err, fmt::format("Summaries {} and {} cover different port ranges ({}-{} and {}-{}): merge only "
                                      "the walkers of one run\n",
                                      before, after, base, base + 3, base, base + 5));
    std::remove(before.c_str());
    std::remove(after.c_str());
}

TEST(regression_gate, the_merge_of_two_walkers_adds_their_totals_and_judges_their_expectations) {
    const auto base = static_cast<std::uint16_t>(free_udp_port(4));
    Bouncer bouncer(base, 4);
    const std::string a = temp_path("a.json");
    const std::string b = temp_path("b.json");
    const std::string all = temp_path("all.json");
    const std::string open = fmt::format("open={}-{}", base, base + 3);
    ASSERT_EQ(walk(base, {"--host-id", "a", "--summary", a, "--expect", open}).status, 0);
    ASSERT_EQ(walk(base, {"--host-id", "b", "--summary", b}).status, 0);
    const Exit merged = run(companion("brindel-merge"), {"--summary", all, a, b});
    ASSERT_EQ(merged.status, 0) << merged.err;
    const rapidjson::Document sa = json_of(read_file(a));
    const rapidjson::Document sb = json_of(read_file(b));
    const rapidjson::Document sm = json_of(read_file(all));
    ASSERT_TRUE(sa.IsObject() && sb.IsObject() && sm.IsObject());
    for (const char* count : {"pkts_sent", "pkts_rcvd", "flows_attempted", "flows_answered"}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(sm["totals"][count].GetUint64(), sa["totals"][count].GetUint64() + sb["totals"][count].GetUint64());
    }
    EXPECT_EQ(sm["rtt_us"]["count"].GetUint64(), sa["rtt_us"]["count"].GetUint64() + sb["rtt_us"]["count"].GetUint64());
    EXPECT_EQ(sm["settings"]["num_sessions"].GetUint64(), 4u);
    EXPECT_STREQ(sm["merged_hosts"][1].GetString(), "b");
    EXPECT_TRUE(sm["expectations"]["passed"].GetBool());
    EXPECT_NE(merged.out.find(fmt::format("Merged 2 walker summaries\n")), std::string::npos) << merged.out;
    EXPECT_NE(merged.out.find(fmt::format("pkts_sent: {} ", sm["totals"]["pkts_sent"].GetUint64())), std::string::npos)
        << merged.out;
    EXPECT_NE(merged.out.find(fmt::format("  {}-{} open\n", base, base + 3)), std::string::npos) << merged.out;
    EXPECT_NE(merged.out.find("Flows: 16 attempted, 16 answered, 0 never answered\n"), std::string::npos)
        << merged.out;

    // One summary twice would count its walker twice.
    const Exit twice = run(companion("brindel-merge"), {a, a});
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, fmt::format("Summaries {} and {} come from the same host id a: give each walker its own "
                                     "--host-id, and merge each summary once\n",
                                     a, a));
    // The merged summary merges on, and compares, like a walker's.
    EXPECT_EQ(run(companion("brindel-compare"), {a, all}).status, 0);
    for (const std::string& f : {a, b, all}) std::remove(f.c_str());
}

TEST(regression_gate, an_expectation_outside_the_bouncers_range_ends_the_run_before_any_tracer) {
    const auto base = static_cast<std::uint16_t>(free_udp_port(2));
    Bouncer bouncer(base, 2);
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"--expect-open", std::to_string(base + 5)},
         fmt::format("Expected port {} open, but it is outside the bouncer's range {}-{}", base + 5, base, base + 1)},
        {{"--expect", fmt::format("rejected:admin-prohibited={}-{}", base + 1, base + 3)},
         fmt::format("Expected ports {}-{} rejected (administratively prohibited), but they are outside the "
                     "bouncer's range {}-{}",
                     base + 2, base + 3, base, base + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const Exit e = walk(base, c.args);
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(e.err.find(c.line), std::string::npos) << e.err;
        EXPECT_EQ(e.err.find("Verdicts for"), std::string::npos) << e.err;
        EXPECT_EQ(e.out, "");
    }
}

TEST(regression_gate, the_companions_refuse_what_they_cannot_read) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string missing = temp_path("missing.json");
    const std::string bouncer_summary = temp_path("bouncer.json");
    {
        std::ofstream out(bouncer_summary);
        out << R"({"role":"bouncer"})" << "\n";
    }
    const Case cases[] = {
        {"brindel-compare", {missing}, 2,
         "brindel-compare: needs two summaries, BASELINE and CURRENT\nTry brindel-compare --help\n"},
        {"brindel-compare", {"--max-loss", "x", missing, missing}, 2,
         "brindel-compare: --max-loss x: not a percentage from 0 to 100\nTry brindel-compare --help\n"},
        {"brindel-compare", {missing, missing}, 1,
         fmt::format("Failed to read summary {}: No such file or directory\n", missing)},
        {"brindel-merge", {}, 2, "brindel-merge: needs at least one summary\nTry brindel-merge --help\n"},
        {"brindel-merge", {"--sumary", missing}, 2, "brindel-merge: unknown option --sumary\nTry brindel-merge --help\n"},
        {"brindel-merge", {bouncer_summary}, 1,
         fmt::format("Summary {}: written by a bouncer, not a walker\n", bouncer_summary)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args.front()));
        const Exit e = run(companion(c.program), c.args);
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.err, c.err);
        EXPECT_EQ(e.out, "");
    }
    std::remove(bouncer_summary.c_str());
    for (const char* program : {"brindel-compare", "brindel-merge"}) {
        const Exit help = run(companion(program), {"--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out.rfind(fmt::format("Usage: {} ", program), 0), 0u) << help.out;
    }
}

}  // namespace
}  // namespace brindel::test
