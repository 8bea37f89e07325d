// The voice pool as a real-time host drives it: events between sub-blocks
// land where the host splits the block, note_off by key releases the
// oldest of that key, and nothing is allocated after construction.
#include <gtest/gtest.h>

#include <voices/thread_pool.h>
#include <voices/voice_pool.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// Every allocation of the process is counted, so a test can see that a
// stretch of calls made none.
static std::atomic<long> allocations{0};
void *operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

using torvu::host::Instance;
using torvu::host::Plugin;
using torvu::host::VoicePool;
using torvu::host::VoicePoolSettings;

std::shared_ptr<Instance> template_instance() {
    return std::make_shared<Instance>(Plugin::load(TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH));
}

VoicePoolSettings small_pool() {
    VoicePoolSettings s;
    s.sample_rate = 8000.0f;
    s.voices = 3;
    s.max_block = 64;
    s.release_ms = 4.0;  // 32 frames
    s.mods = {{0, 0.1f}};
    return s;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

double peak(const float *x, size_t n) {
    double p = 0;
    for (size_t i = 0; i < n; ++i) p = std::max(p, double(std::fabs(x[i])));
    return p;
}

// A host block of 200 frames with events at 37 and 150 renders the same
// bits whether the pool is given 200 frames in pieces or whole blocks of
// the same pieces in one call each: the split points are the only thing
// that decides the plugin blocks.
TEST(VoicePool, EventsLandWhereTheHostSplitsItsBlock) {
    const auto run = [](bool split_call) {
        VoicePool pool(template_instance(), small_pool());
        std::vector<float> out(2 * 400);
        pool.note_on(57, 127);
        pool.render(out.data(), 37);
        const auto b = pool.note_on(64, 90, 1);
        if (split_call) {
            pool.render(out.data() + 2 * 37, 50);
            pool.render(out.data() + 2 * 87, 63);
        } else {
            pool.render(out.data() + 2 * 37, 113);
        }
        pool.set_bend(1, 2.0f);
        pool.note_off(b);
        pool.render(out.data() + 2 * 150, 250);
        return out;
    };
    const auto whole = run(false);
    // Before the second note only the first sounds; from frame 37 on both.
    EXPECT_GT(peak(whole.data(), 2 * 37), 0.01);
    // The pool splits a call into blocks of max_block frames itself, so
    // one call of 113 frames (64 + 49) differs from 50 + 63 only by the
    // ramps, which are flat here: the same bits.
    EXPECT_TRUE(same_bits(whole, run(true)));

    // The second note was released at 150 with a 32-frame fade; after the
    // fade, the first note alone: the same as a pool that never had it.
    VoicePool alone(template_instance(), small_pool());
    std::vector<float> one(2 * 400);
    alone.note_on(57, 127);
    alone.render(one.data(), 37);
    alone.render(one.data() + 2 * 37, 113);
    alone.render(one.data() + 2 * 150, 250);
    bool second_sounded = false;
    for (size_t i = 2 * 37; i < 2 * 182; ++i) second_sounded |= whole[i] != one[i];
    EXPECT_TRUE(second_sounded);
    for (size_t i = 2 * 182; i < whole.size(); ++i) ASSERT_EQ(whole[i], one[i]) << "float " << i;
}

TEST(VoicePool, NoteOffByKeyReleasesTheOldestOfThatKeyAndChannel) {
    VoicePool pool(template_instance(), small_pool());
    std::vector<float> out(2 * 64);
    const auto first = pool.note_on(60, 100, 0);
    pool.note_on(60, 100, 1);
    const auto third = pool.note_on(60, 100, 0);
    EXPECT_EQ(pool.held(), 3u);
    EXPECT_TRUE(pool.note_off(60, 0));
    EXPECT_FALSE(pool.note_off(first)) << "the oldest of key 60 on channel 0 is released first";
    EXPECT_TRUE(pool.note_off(third));
    EXPECT_FALSE(pool.note_off(61, 1));
    EXPECT_EQ(pool.held(), 1u);
    EXPECT_EQ(pool.sounding(), 3u);  // two of them fading
    pool.render(out.data(), 64);     // the 32-frame fades end
    EXPECT_EQ(pool.sounding(), 1u);
    pool.all_notes_off();
    EXPECT_EQ(pool.held(), 0u);
    pool.render(out.data(), 64);
    EXPECT_EQ(pool.sounding(), 0u);
    pool.render(out.data(), 64);
    EXPECT_EQ(peak(out.data(), out.size()), 0.0) << "an empty pool renders silence";
}

// reset() silences held and fading records alike, at once, centres the
// bends and allocates nothing; the next note sounds as a new pool's first
// (the template keeps nothing of a note in its record).
TEST(VoicePool, ResetSilencesEveryRecordAtOnce) {
    auto s = small_pool();
    s.steal_ms = 100.0;  // the stolen note is still fading at the reset
    VoicePool pool(template_instance(), s);
    std::vector<float> out(2 * 64);
    for (uint8_t k = 0; k < 4; ++k) pool.note_on(uint8_t(60 + k), 100, k);  // the 4th steals
    pool.note_off(61, 1);
    pool.set_bend(2, 5.0f);
    pool.render(out.data(), 16);
    ASSERT_EQ(pool.sounding(), 4u);
    ASSERT_EQ(pool.held(), 2u);
    const long before = allocations.load();
    pool.reset();
    const long after = allocations.load();
    EXPECT_EQ(after - before, 0) << "allocations in reset";
    EXPECT_EQ(pool.sounding(), 0u);
    EXPECT_EQ(pool.held(), 0u);
    EXPECT_EQ(pool.frames_until_silent(), 0);
    pool.render(out.data(), 64);
    EXPECT_EQ(peak(out.data(), out.size()), 0.0) << "a reset pool renders silence";

    // A note on the bent channel after the reset, against a new pool's.
    VoicePool fresh(template_instance(), s);
    std::vector<float> want(2 * 64);
    pool.note_on(57, 127, 2);
    fresh.note_on(57, 127, 2);
    pool.render(out.data(), 64);
    fresh.render(want.data(), 64);
    EXPECT_TRUE(same_bits(out, want));
    EXPECT_GT(peak(out.data(), out.size()), 0.01);
}

// After construction, a busy stretch of notes, steals, cut fades, bends,
// parameter writes and renders of every length allocates nothing.
TEST(VoicePool, AllocatesNothingAfterConstruction) {
    auto s = small_pool();
    s.steal_ms = 1000.0;  // long fades, so the records run out and fades are cut
    VoicePool pool(template_instance(), s);
    std::vector<float> out(2 * 1000), in(1000, 0.25f);
    const long before = allocations.load();
    for (int i = 0; i < 200; ++i) {
        pool.note_on(uint8_t(40 + i % 40), uint8_t(1 + i % 127), uint8_t(i % 16));
        if (i % 3 == 0) pool.note_off(uint8_t(40 + (i + 7) % 40), uint8_t((i + 7) % 16));
        pool.set_bend(uint8_t(i % 16), float(i % 5) - 2.0f);
        pool.set_param(0, 0.3f + 0.001f * float(i));
        pool.render(out.data(), i % 50 == 0 ? 1000u : uint32_t(1 + (i * 37) % 100), i % 2 ? in.data() : nullptr);
    }
    const long after = allocations.load();
    EXPECT_EQ(after - before, 0) << "allocations in the real-time calls";
    EXPECT_GT(pool.stats().stolen, 0);
    EXPECT_GT(pool.stats().cut_fades, 0);
    EXPECT_LE(pool.stats().max_voices, pool.capacity());
    EXPECT_EQ(pool.capacity(), s.voices + torvu::host::max_fading_voices);
}

// A busy script of notes, steals, cut fades, bends, parameter writes,
// modulation changes and blocks of every length, with and without input.
// `queued`: the blocks are queued (as an offline host with threads does)
// and flushed where the pool must or at the end; `executor`: the voices
// of a flush run on it.
struct Script {
    std::vector<float> out;
    torvu::host::VoicePoolStats stats;
    long allocations = 0;  // in the script's calls
};

Script run_script(const char *plugin, bool queued, torvu::host::VoiceExecutor *executor) {
    auto s = small_pool();
    s.steal_ms = 1000.0;  // long fades, so the records run out and fades are cut
    VoicePool pool(std::make_shared<Instance>(Plugin::load(plugin)), s);
    if (queued) pool.enable_queue(300);
    pool.set_executor(executor);
    Script r;
    r.out.assign(2 * 60000, 0.0f);
    std::vector<float> in(60000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = float(i % 101) / 101.0f - 0.5f;
    size_t at = 0;
    const long before = allocations.load();
    for (int i = 0; i < 400 && at < in.size() - 1000; ++i) {
        pool.note_on(uint8_t(40 + (i * 5) % 40), uint8_t(1 + (i * 11) % 127), uint8_t(i % 3));
        if (i % 3 == 0) pool.note_off(uint8_t(40 + ((i - 3) * 5) % 40), uint8_t(i % 3));
        if (i % 4 == 1) pool.set_bend(uint8_t(i % 3), float(i % 5) - 2.0f);
        if (i % 9 == 0) {
            pool.set_param(0, 0.3f + 0.002f * float(i % 50));
            if (queued) EXPECT_EQ(pool.queued_frames(), 0u) << "a parameter write runs what is queued first";
        }
        if (i % 25 == 0) pool.set_note_mod(0, 0.05f * float(i % 7));
        const uint32_t n = i % 40 == 0 ? 700u : uint32_t(1 + (i * 37) % 90);
        float *o = r.out.data() + 2 * at;
        const float *x = i % 2 ? in.data() + at : nullptr;
        if (queued)
            pool.queue(o, n, x);
        else
            pool.render(o, n, x);
        at += n;
    }
    pool.flush();
    r.allocations = allocations.load() - before;
    r.out.resize(2 * at);
    r.stats = pool.stats();
    return r;
}

// Counts the batches that asked for more than one thread.
struct CountingExecutor : torvu::host::VoiceExecutor {
    torvu::host::ThreadPool pool{3};
    int shared = 0;
    void run(uint32_t count, void (*job)(void *, uint32_t), void *context) override {
        run_on(pool.threads(), count, job, context);
    }
    void run_on(uint32_t n, uint32_t count, void (*job)(void *, uint32_t), void *context) override {
        shared += n > 1 && count > 1;
        pool.run_on(n, count, job, context);
    }
    uint32_t threads() const override { return pool.threads(); }
};

// Every voice gets the calls render() would give it, so queued blocks,
// on one thread or several, give the bits of render(), and the same books.
// The template's flushes are mostly too small to share; the oscillator's
// are shared.
TEST(VoicePool, QueuedBlocksGiveTheBitsOfRender) {
    for (const char *plugin : {TORVU_TEST_TEMPLATE_1_0XFB2DC1BA_PATH, TORVU_OSC_VOICE_1B_PATH}) {
        SCOPED_TRACE(plugin);
        const Script plain = run_script(plugin, false, nullptr);
        ASSERT_GT(peak(plain.out.data(), plain.out.size()), 1e-3);
        ASSERT_GT(plain.stats.stolen, 0);
        ASSERT_GT(plain.stats.cut_fades, 0);
        CountingExecutor threads;
        for (auto *executor : {static_cast<torvu::host::VoiceExecutor *>(nullptr),
                               static_cast<torvu::host::VoiceExecutor *>(&threads)}) {
            const Script queued = run_script(plugin, true, executor);
            EXPECT_TRUE(same_bits(plain.out, queued.out)) << (executor ? "on threads" : "on one thread");
            EXPECT_EQ(queued.stats.blocks, plain.stats.blocks);
            EXPECT_EQ(queued.stats.stolen, plain.stats.stolen);
            EXPECT_EQ(queued.stats.cut_fades, plain.stats.cut_fades);
            EXPECT_EQ(queued.stats.max_voices, plain.stats.max_voices);
            if (!executor) EXPECT_EQ(queued.allocations, 0) << "queue and flush allocate nothing";
        }
        if (std::string(plugin) == TORVU_OSC_VOICE_1B_PATH) EXPECT_GT(threads.shared, 0);
    }
}

// A live release control and per-note modulation values: each change
// reaches the notes that end or start after it; a modulation input not
// listed at construction is refused (the list never grows).
TEST(VoicePool, ReleaseAndNoteModulationChangeBetweenNotes) {
    VoicePool pool(template_instance(), small_pool());  // 4 ms: 32 frames
    std::vector<float> out(2 * 64);
    pool.set_release_ms(0.0);
    pool.note_on(60, 127);
    pool.note_off(60, 0);
    EXPECT_EQ(pool.sounding(), 0u) << "a 0 ms release frees the voice at once";
    for (double bad : {std::nan(""), -1.0, HUGE_VAL}) pool.set_release_ms(bad);
    EXPECT_EQ(pool.settings().release_ms, 0.0) << "values out of range are ignored";
    pool.set_release_ms(8.0);  // 64 frames
    pool.note_on(62, 127);
    pool.note_off(62, 0);
    pool.render(out.data(), 63);
    EXPECT_EQ(pool.sounding(), 1u);
    pool.render(out.data(), 1);
    EXPECT_EQ(pool.sounding(), 0u);

    EXPECT_FALSE(pool.set_note_mod(1, 0.5f));
    EXPECT_TRUE(pool.set_note_mod(0, -0.25f));
    pool.note_on(57, 127);
    pool.render(out.data(), 64);
    auto s = small_pool();
    s.mods = {{0, -0.25f}};
    VoicePool fixed(template_instance(), s);
    std::vector<float> want(2 * 64);
    fixed.note_on(57, 127);
    fixed.render(want.data(), 64);
    EXPECT_TRUE(same_bits(out, want));
    EXPECT_GT(peak(out.data(), out.size()), 0.01);
}

TEST(VoicePool, RejectsSettingsOutOfRange) {
    const struct {
        const char *label;
        void (*edit)(VoicePoolSettings &);
    } cases[] = {
        {"block_0", [](VoicePoolSettings &s) { s.max_block = 0; }},
        {"voices_0", [](VoicePoolSettings &s) { s.voices = 0; }},
        {"rate_nan", [](VoicePoolSettings &s) { s.sample_rate = std::nanf(""); }},
        {"rate_negative", [](VoicePoolSettings &s) { s.sample_rate = -1.0f; }},
        {"mod_index", [](VoicePoolSettings &s) { s.mods = {{1, 0.5f}}; }},
        {"release_inf", [](VoicePoolSettings &s) { s.release_ms = HUGE_VAL; }},
    };
    for (const auto &c : cases) {
        VoicePoolSettings s = small_pool();
        c.edit(s);
        EXPECT_THROW(VoicePool(template_instance(), s), std::invalid_argument) << c.label;
    }
}

}  // namespace
