// The jobs file's limit on names in "params" and "mods": a job of 200,000
// names is refused at once, and jobs up to the limit are read in time
// linear in their size. This program runs under a short ctest timeout, so a
// reader that takes quadratic time over many names fails here.
#include <batch/batch_plan.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace torvu::host;

// {"p0": 0.5, "p1": 0.5, ...} with `n` names.
std::string named(size_t n, const char *prefix = "p") {
    std::string s = "{";
    for (size_t i = 0; i < n; ++i) s += (i ? ", \"" : "\"") + std::string(prefix) + std::to_string(i) + "\": 0.5";
    return s + "}";
}

TEST(NamedLimits, ManyNamesAreRefusedAtOnce) {
    const struct {
        const char *label;
        std::string text;
        std::vector<std::string> message;
    } cases[] = {
        {"params", "[{\"name\": \"a.wav\", \"note\": 60, \"params\": " + named(200000) + "}]",
         {"job 0", "\"params\" sets 200000 names; at most 4096"}},
        {"mods", "[{\"name\": \"a.wav\", \"note\": 60}, {\"name\": \"b.wav\", \"note\": 60, \"mods\": " +
                     named(200000) + "}]",
         {"job 1", "\"mods\" sets 200000 names; at most 4096", "modulation inputs"}},
        {"defaults", "{\"defaults\": {\"params\": " + named(200000) + "}, \"jobs\": [{\"name\": \"a.wav\", "
                     "\"note\": 60}]}",
         {"defaults", "\"params\" sets 200000 names"}},
        {"one_past_the_limit", "[{\"name\": \"a.wav\", \"note\": 60, \"params\": " + named(batch_max_named + 1) + "}]",
         {"job 0", "sets 4097 names"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        try {
            parse_jobs(c.text, "");
            ADD_FAILURE() << "accepted";
        } catch (const BatchSpecError &e) {
            for (const auto &m : c.message) EXPECT_NE(std::string(e.what()).find(m), std::string::npos) << e.what();
        }
    }
}

TEST(NamedLimits, JobsAtTheLimitMergeWithTheirDefaults) {
    // Defaults set q0..q4095; every job sets 4096 names of its own: the even
    // q's again (its values win, in the defaults' places) and p0..p2047
    // (added after them, in its order).
    const size_t n = batch_max_named;
    std::string own = "{";
    for (size_t i = 0; i < n; i += 2) own += (i ? ", \"q" : "\"q") + std::to_string(i) + "\": 0.25";
    for (size_t i = 0; i < n / 2; ++i) own += ", \"p" + std::to_string(i) + "\": " + std::to_string(i % 7);
    own += "}";
    const size_t jobs = 3;
    std::string text = "{\"defaults\": {\"note\": 60, \"params\": " + named(n, "q") + "}, \"jobs\": [";
    for (size_t j = 0; j < jobs; ++j)
        text += (j ? ", " : "") + std::string("{\"name\": \"") + std::to_string(j) + ".wav\", \"params\": " + own + "}";
    text += "]}";
    const auto parsed = parse_jobs(text, "");
    ASSERT_EQ(parsed.size(), jobs);
    for (const auto &job : parsed) {
        ASSERT_EQ(job.params.size(), n + n / 2);
        std::map<std::string, std::pair<size_t, float>> got;  // name -> place, value
        for (size_t i = 0; i < job.params.size(); ++i) got[job.params[i].first] = {i, job.params[i].second};
        ASSERT_EQ(got.size(), job.params.size()) << "no name twice";
        for (size_t i = 0; i < n; ++i) {
            const auto &[at, v] = got.at("q" + std::to_string(i));
            EXPECT_LT(at, n) << "in the defaults' places";
            EXPECT_EQ(v, i % 2 ? 0.5f : 0.25f) << i;
        }
        for (size_t i = 0; i < n / 2; ++i) {
            const auto &[at, v] = got.at("p" + std::to_string(i));
            EXPECT_GE(at, n) << "after the defaults";
            EXPECT_EQ(v, float(i % 7));
        }
    }
}

}  // namespace
