// Voices rendered on several threads while other threads request and
// release descriptors. Every voice must render exactly what the same calls
// render on one thread, and a descriptor returned in the middle of it all
// must already render correctly. The ThreadSanitizer build runs this to
// show that the library has no data race.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "osc_harness.h"

namespace {

using namespace osc_test;

constexpr uint32_t frames_per_block = 32;
constexpr int blocks = 150;
constexpr int render_threads = 3;
constexpr int request_threads = 2;
constexpr int requests_per_thread = 500;
constexpr uint32_t probe_frames = 8;

// One voice of its own instance playing a short phrase; `variant` picks the
// pitch and the timbre so that the threads render different material.
std::vector<float> play(zq_plugin_info_s *info, int variant, int num_blocks, uint32_t frames) {
    SharedPtr shared(info->shared_new(info));
    VoicePtr voice(info->voice_new(info, 0));
    voice->shared = shared.get();
    info->set_sample_rate(voice.get(), 48000.0f);
    const float p[8] = {0.2f + 0.1f * variant, 0.5f, 0.7f, 0.6f, 0.3f, 0.55f, 0.45f, 0.2f};
    for (uint32_t i = 0; i < 8; ++i) info->set_param_value(shared.get(), i, p[i]);
    info->note_on(voice.get(), 0, 60, 1.0f);
    info->prepare_block(voice.get(), 0, 220.0f * (1 + variant), 57.0f + 12 * variant, 0, 0);

    std::vector<float> out;
    std::vector<float> block(2 * size_t{frames});
    for (int b = 0; b < num_blocks; ++b) {
        info->process_replace(voice.get(), 1, nullptr, block.data(), frames);
        out.insert(out.end(), block.begin(), block.end());
        info->prepare_block(voice.get(), frames, 220.0f * (1 + variant) + 5.0f * b,
                            57.0f + 12 * variant, 0, 0);
    }
    return out;
}

TEST(OscThreads, RenderingWhileDescriptorsComeAndGo) {
    const InfoPtr info = new_info();
    ASSERT_NE(info, nullptr);

    // What one thread renders, before any other thread runs.
    std::array<std::vector<float>, render_threads> reference;
    for (int t = 0; t < render_threads; ++t)
        reference[t] = play(info.get(), t, blocks, frames_per_block);
    const std::vector<float> probe_reference = play(info.get(), 0, 1, probe_frames);

    std::atomic<int> waiting{render_threads + request_threads};
    auto line_up = [&waiting] {
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
    };

    std::array<std::vector<float>, render_threads> rendered;
    std::array<int, request_threads> failed_requests{};
    std::array<int, request_threads> wrong_probes{};
    std::vector<std::thread> threads;
    for (int t = 0; t < render_threads; ++t)
        threads.emplace_back([&, t] {
            line_up();
            rendered[t] = play(info.get(), t, blocks, frames_per_block);
        });
    for (int t = 0; t < request_threads; ++t)
        threads.emplace_back([&, t] {
            line_up();
            for (int i = 0; i < requests_per_thread; ++i) {
                zq_plugin_info_s *mine = entry()(0);
                if (!mine) {
                    ++failed_requests[t];
                    continue;
                }
                // A fresh descriptor renders correctly at once.
                if (i % 10 == 0 && play(mine, 0, 1, probe_frames) != probe_reference)
                    ++wrong_probes[t];
                mine->plugin_exit(mine);
            }
        });
    for (auto &th : threads) th.join();

    for (int t = 0; t < render_threads; ++t) {
        ASSERT_EQ(rendered[t].size(), reference[t].size()) << "render thread " << t;
        size_t differing = 0;
        for (size_t i = 0; i < rendered[t].size(); ++i)
            differing += bits(rendered[t][i]) != bits(reference[t][i]);
        EXPECT_EQ(differing, 0u) << "render thread " << t;
    }
    for (int t = 0; t < request_threads; ++t) {
        EXPECT_EQ(failed_requests[t], 0) << "request thread " << t;
        EXPECT_EQ(wrong_probes[t], 0) << "request thread " << t;
    }
    // The material differs between threads, so a mix-up would show.
    EXPECT_NE(reference[0], reference[1]);
}

}  // namespace
