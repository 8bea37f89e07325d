// The interface header must compile as C++20 without warnings, and a C++
// host sees the layout that a C host sees.
#include <zq_plugin.h>

#include <cstdio>
#include <type_traits>

static_assert(std::is_standard_layout_v<zq_plugin_info_s>);
static_assert(std::is_trivially_copyable_v<zq_plugin_info_s>);
static_assert(std::is_standard_layout_v<zq_plugin_voice_s>);
static_assert(std::is_standard_layout_v<zq_plugin_shared_s>);
// The fixed words are the same constant expressions in C++.
static_assert(ZQ_PLUGIN_HEAD_WORD == 2 && ZQ_PLUGIN_WORD_A == 2 && ZQ_PLUGIN_WORD_B == 1);

int main() {
    const bool ok = sizeof(zq_plugin_info_s) == 496 && offsetof(zq_plugin_info_s, update_lut) == 368;
    std::puts(ok ? "layout ok" : "layout mismatch");
    return ok ? 0 : 1;
}
