// The Windows bridge DLLs, loaded as a Windows LV2 host loads them (by
// LoadLibrary, no LV2 host library): lv2_descriptor, instantiate with a
// urid:map, a note in an atom sequence, audio out, the note released. The
// bridge finds its zq library beside its own file, wherever the bundle is
// and whatever its path holds, and never elsewhere.
#include "bridge_ports.h"

#include <plugin/plugin_library.h>

#include <gtest/gtest.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>

#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using torvu::lv2::PortLayout;

struct Case {
    const char *bundle;
    bool audio_in;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.bundle; }
const Case cases[] = {{"torvu_osc_voice_1b", false}, {"torvu_test_template_1", true}};

std::string utf8(const fs::path &p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

fs::path bundle_dir(const Case &c) { return fs::u8path(TORVU_LV2_DIR) / (std::string(c.bundle) + ".lv2"); }
std::string bridge_name(const Case &c) { return std::string(c.bundle) + "_lv2.dll"; }

std::string library_name(const Case &c) {
    for (const auto &e : fs::directory_iterator(bundle_dir(c))) {
        const std::string n = e.path().filename().string();
        if (n != bridge_name(c) && e.path().extension() == ".dll") return n;
    }
    return "";
}

class Map {
public:
    Map() {
        map_.handle = this;
        map_.map = [](LV2_URID_Map_Handle h, const char *uri) -> LV2_URID {
            auto &ids = static_cast<Map *>(h)->ids_;
            auto it = ids.find(uri);
            if (it != ids.end()) return it->second;
            return ids[uri] = LV2_URID(ids.size() + 1);
        };
        feature_ = {LV2_URID__map, &map_};
    }
    LV2_URID map(const char *uri) { return map_.map(map_.handle, uri); }
    const LV2_Feature *feature() const { return &feature_; }

private:
    std::map<std::string, LV2_URID> ids_;
    LV2_URID_Map map_{};
    LV2_Feature feature_{};
};

// A bridge DLL loaded from `path`, freed at the end.
struct Dll {
    HMODULE h = nullptr;
    explicit Dll(const fs::path &path) { h = LoadLibraryW(path.wstring().c_str()); }
    ~Dll() {
        if (h) FreeLibrary(h);
    }
    const LV2_Descriptor *descriptor(uint32_t index) const {
        auto fn = reinterpret_cast<LV2_Descriptor_Function>(GetProcAddress(h, "lv2_descriptor"));
        return fn ? fn(index) : nullptr;
    }
};

// One instance with every port connected, playing MIDI block by block.
struct Player {
    const LV2_Descriptor *d;
    LV2_Handle h;
    Map &map;
    PortLayout layout;
    std::vector<float> left, right, input, controls;
    alignas(8) unsigned char seq_buf[1024];
    LV2_Atom_Sequence *seq = reinterpret_cast<LV2_Atom_Sequence *>(seq_buf);
    float voices = -1.0f, clipped = -1.0f;

    Player(const LV2_Descriptor *desc, LV2_Handle handle, Map &m, PortLayout l, uint32_t block)
        : d(desc), h(handle), map(m), layout(l), left(block), right(block), input(block, 0.25f),
          controls(l.count(), 0.0f) {
        d->connect_port(h, PortLayout::midi_in, seq);
        d->connect_port(h, PortLayout::out_left, left.data());
        d->connect_port(h, PortLayout::out_right, right.data());
        // Parameters at their middle, the fixed controls at their defaults.
        for (uint32_t p = PortLayout::first_param; p < l.first_mod(); ++p) controls[p] = 0.5f;
        controls[l.release()] = torvu::lv2::release_control.def;
        controls[l.bend_range()] = torvu::lv2::bend_range_control.def;
        controls[l.level()] = torvu::lv2::level_control.def;
        controls[l.safety()] = torvu::lv2::safety_control.def;
        for (uint32_t p = PortLayout::first_param; p < l.voices_out(); ++p) d->connect_port(h, p, &controls[p]);
        d->connect_port(h, l.voices_out(), &voices);
        d->connect_port(h, l.clipped_out(), &clipped);
        if (l.audio_in) d->connect_port(h, l.input(), input.data());
        d->activate(h);
    }
    ~Player() {
        d->deactivate(h);
        d->cleanup(h);
    }
    // One block with the MIDI messages `msgs` at frame 0.
    void run(const std::vector<std::vector<uint8_t>> &msgs) {
        seq->atom.type = map.map(LV2_ATOM__Sequence);
        seq->body.unit = 0;  // stamps in frames
        seq->body.pad = 0;
        lv2_atom_sequence_clear(seq);
        for (const auto &m : msgs) {
            struct {
                LV2_Atom_Event ev;
                uint8_t bytes[4];
            } e{};
            e.ev.time.frames = 0;
            e.ev.body.type = map.map(LV2_MIDI__MidiEvent);
            e.ev.body.size = uint32_t(m.size());
            std::memcpy(e.bytes, m.data(), m.size());
            ASSERT_NE(lv2_atom_sequence_append_event(seq, sizeof(seq_buf) - sizeof(LV2_Atom), &e.ev), nullptr);
        }
        d->run(h, uint32_t(left.size()));
    }
    double peak() const {
        double p = 0;
        for (size_t i = 0; i < left.size(); ++i) p = std::max({p, std::fabs(double(left[i])), std::fabs(double(right[i]))});
        return p;
    }
    bool finite() const {
        for (size_t i = 0; i < left.size(); ++i)
            if (!std::isfinite(left[i]) || !std::isfinite(right[i])) return false;
        return true;
    }
};

PortLayout layout_of(const Case &c) {
    auto plugin = torvu::host::Plugin::load(utf8(bundle_dir(c) / library_name(c)));
    return PortLayout{plugin->num_params(), plugin->num_mods(), c.audio_in};
}

// Plays a note from the bridge at `bridge` and checks that it sounds and,
// once released, stops.
void plays_a_note(const Case &c, const fs::path &bridge) {
    SCOPED_TRACE(utf8(bridge));
    const PortLayout layout = layout_of(c);
    Dll dll(bridge);
    ASSERT_NE(dll.h, nullptr) << "LoadLibraryW failed: " << GetLastError();
    const LV2_Descriptor *d = dll.descriptor(0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(d->URI), std::string(torvu::lv2::uri_base) + c.bundle);
    EXPECT_EQ(dll.descriptor(1), nullptr);

    Map map;
    const LV2_Feature *features[] = {map.feature(), nullptr};
    const std::string folder = utf8(bridge.parent_path()) + "\\";
    LV2_Handle h = d->instantiate(d, 48000.0, folder.c_str(), features);
    ASSERT_NE(h, nullptr);
    Player p(d, h, map, layout, 256);

    p.run({});
    EXPECT_EQ(p.voices, 0.0f);
    EXPECT_EQ(p.peak(), 0.0) << "silence before any note";

    double loudest = 0;
    p.run({{0x90, 60, 100}});
    for (int block = 0; block < 8; ++block) {
        ASSERT_TRUE(p.finite());
        loudest = std::max(loudest, p.peak());
        EXPECT_EQ(p.voices, 1.0f);
        EXPECT_LE(p.peak(), 1.0) << "the safety clip is on";
        p.run({});
    }
    EXPECT_GT(loudest, 1e-4) << "the note makes no sound";

    p.run({{0x80, 60, 0}});
    for (int block = 0; block < 50 && p.voices != 0.0f; ++block) p.run({});
    EXPECT_EQ(p.voices, 0.0f) << "the released note still sounds";
}

class WindowsBridge : public ::testing::TestWithParam<Case> {};

TEST_P(WindowsBridge, PlaysANoteFromTheBuiltBundle) {
    plays_a_note(GetParam(), bundle_dir(GetParam()) / bridge_name(GetParam()));
}

// A copy of the bundle under a path no ANSI code page holds: the bridge
// finds its library by its own wide path, not by the host's string.
TEST_P(WindowsBridge, PlaysFromAFolderWithAWideName) {
    const Case &c = GetParam();
    const fs::path dir = fs::temp_directory_path() / fs::u8path(std::string("zq b\xc3\xbcndel \xe2\x99\xaa \xe6\xb3\xa2 ") +
                                                                c.bundle + ".lv2");
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    for (const auto &e : fs::directory_iterator(bundle_dir(c))) fs::copy_file(e.path(), dir / e.path().filename());
    plays_a_note(c, dir / bridge_name(c));
    fs::remove_all(dir, ec);
}

// The bridge alone, without its library beside it: instantiate refuses,
// though the test program's own folder holds a library of that name.
TEST_P(WindowsBridge, LoadsOnlyTheLibraryBesideIt) {
    const Case &c = GetParam();
    ASSERT_TRUE(fs::exists(fs::u8path(TORVU_BIN_DIR) / library_name(c)));
    const fs::path dir = fs::temp_directory_path() / (std::string("zq lone ") + c.bundle);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    fs::copy_file(bundle_dir(c) / bridge_name(c), dir / bridge_name(c));
    {
        Dll dll(dir / bridge_name(c));
        ASSERT_NE(dll.h, nullptr);
        const LV2_Descriptor *d = dll.descriptor(0);
        ASSERT_NE(d, nullptr);
        Map map;
        const LV2_Feature *features[] = {map.feature(), nullptr};
        EXPECT_EQ(d->instantiate(d, 48000.0, (utf8(dir) + "\\").c_str(), features), nullptr);
    }
    fs::remove_all(dir, ec);
}

// A copy of the bundle whose library is the other plugin's: instantiate
// refuses it: the ports would not be the bundle's.
TEST_P(WindowsBridge, RefusesAnotherPluginsLibrary) {
    const Case &c = GetParam();
    const Case &other = std::strcmp(c.bundle, cases[0].bundle) == 0 ? cases[1] : cases[0];
    const fs::path dir = fs::temp_directory_path() / (std::string("zq swapped ") + c.bundle + ".lv2");
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    for (const auto &e : fs::directory_iterator(bundle_dir(c))) fs::copy_file(e.path(), dir / e.path().filename());
    fs::copy_file(bundle_dir(other) / library_name(other), dir / library_name(c), fs::copy_options::overwrite_existing);
    {
        Dll dll(dir / bridge_name(c));
        ASSERT_NE(dll.h, nullptr);
        const LV2_Descriptor *d = dll.descriptor(0);
        ASSERT_NE(d, nullptr);
        Map map;
        const LV2_Feature *features[] = {map.feature(), nullptr};
        EXPECT_EQ(d->instantiate(d, 48000.0, (utf8(dir) + "\\").c_str(), features), nullptr);
    }
    fs::remove_all(dir, ec);
}

TEST_P(WindowsBridge, RefusesAHostWithoutUridMap) {
    const Case &c = GetParam();
    Dll dll(bundle_dir(c) / bridge_name(c));
    ASSERT_NE(dll.h, nullptr);
    const LV2_Descriptor *d = dll.descriptor(0);
    ASSERT_NE(d, nullptr);
    const LV2_Feature *none[] = {nullptr};
    EXPECT_EQ(d->instantiate(d, 48000.0, (utf8(bundle_dir(c)) + "\\").c_str(), none), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Bundles, WindowsBridge, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.bundle); });

}  // namespace
