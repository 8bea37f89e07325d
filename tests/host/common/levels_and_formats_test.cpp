// The small rules of common/: counts with thousands separators, levels in
// dBFS as the summaries print them, and which rates and sample formats each
// container holds (checked against libsndfile where the build has it, in
// the AudioWriter tests and the render refusals).
#include <common/decibels.h>
#include <common/file_format.h>
#include <common/text_out.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

using namespace torvu::host;

TEST(TextOut, GroupedCounts) {
    const std::pair<long long, const char *> cases[] = {
        {0, "0"},           {7, "7"},           {999, "999"},       {1000, "1,000"},
        {12345, "12,345"},  {999999, "999,999"}, {1000000, "1,000,000"}, {-1234, "-1,234"},
        {LLONG_MAX, "9,223,372,036,854,775,807"}, {LLONG_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const auto &[n, text] : cases) EXPECT_EQ(grouped(n), text) << n;
}

TEST(Decibels, DbfsTextNeverReadsMinusZero) {
    const std::pair<double, const char *> cases[] = {
        {1.0, "0.0 dBFS"},
        {32767.0 / 32768.0, "0.0 dBFS"},  // 16-bit PCM's largest sample
        {0.5, "-6.0 dBFS"},
        {2.0, "6.0 dBFS"},
        {0.0, "-inf dBFS"},
    };
    for (const auto &[v, text] : cases) EXPECT_EQ(dbfs_text(v), text) << v;
    EXPECT_EQ(db_from_gain(silence_peak), -120.0);
}

TEST(FileFormat, RatesEachContainerHolds) {
    struct Case {
        Container c;
        long rate;
        bool holds;
    };
    const Case cases[] = {
        {Container::wav, 768000, true},    {Container::wav, 1000, true},     {Container::flac, 655350, true},
        {Container::flac, 655360, false},  {Container::flac, 768000, false}, {Container::ogg, 200000, true},
        {Container::ogg, 200001, false},   {Container::mp3, 44100, true},    {Container::mp3, 8000, true},
        {Container::mp3, 96000, false},    {Container::mp3, 44101, false},   {Container::flac, 0, false},
    };
    for (const Case &k : cases)
        EXPECT_EQ(container_holds_rate(k.c, k.rate), k.holds) << container_name(k.c) << " " << k.rate;
}

TEST(FileFormat, PcmOnlyContainersDefaultTo24Bit) {
    EXPECT_EQ(default_format(Container::wav), SampleFormat::f32);
    EXPECT_EQ(default_format(Container::flac), SampleFormat::s24);
    EXPECT_FALSE(container_holds_float(Container::flac));
    EXPECT_TRUE(container_holds_float(Container::wav));
}

}  // namespace
