// The call-sequence checks of voice_calls.h seen failing: the same harness
// on the validator's fixture plugin (tests/fixtures/validate_fixture.c),
// built correct or broken in one way by its FAULT_* defines. Run over the
// template harness's corpus, the correct fixture passes and each broken
// one must stop at the check that its fault breaks (see CMakeLists.txt).
// The fixture checks no index and keeps no phase range, so only valid
// indices are given and the phase check is left out.
#include "voice_calls.h"

#include <limits>

namespace {

// The fixture's records, as its source lays them out.
struct FixtureShared {
    zq_plugin_shared_s head;
    float param_values[2];
};
struct FixtureVoice {
    zq_plugin_voice_s head;
    float sample_rate;
    float mod_values[2];
    float phase;
    float inc[2], level[2], tone[2];  // ramps: current, step
};

struct FixtureTraits {
    using Voice = FixtureVoice;
    using Shared = FixtureShared;
    static constexpr uint32_t num_params = 2;
    static constexpr uint32_t num_mods = 2;
    static constexpr bool ignores_bad_indices = false;
    static constexpr bool mono_output = true;
    static constexpr uint32_t frame_budget = 256;

    static void initial_values(Voice &) {}
    static float &mod_value(Voice &v, uint32_t idx) { return v.mod_values[idx]; }
    static void check_note_on(const Voice &, const Voice &) {}
    static void check_prepared(const Voice &) {}
    static torvu::fuzz::IncrementBound increments(const Voice &, uint32_t) {
        torvu::fuzz::IncrementBound b;
        b.magnitude = std::numeric_limits<double>::infinity();
        return b;
    }
    static bool phases_in(const Voice &, bool) { return true; }
    static void check_output(const float *, uint32_t) {}
    static void check_record(const Voice &) {}
    static auto other_path() -> void (*)(Voice *, int32_t, const float *, float *, uint32_t) { return nullptr; }
    static bool same_output(const float *, const float *, size_t) { return true; }
    static bool same_record(const Voice &, const Voice &) { return true; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    torvu::fuzz::FuzzInput in(data, size);
    torvu::fuzz::VoiceCalls<FixtureTraits>(in).run();
    return 0;
}
