/*
 * Loads a plugin library through the system's loader, checks the descriptor its entry point
 * returns, and forwards calls to the descriptor's function pointers. Library::open turns away
 * missing and truncated files before the loader maps them; Plugin::from_library then finds the
 * entry point, calls it and refuses a descriptor with a required slot null. That check is why the
 * methods further down call required slots without testing them. A Voice holds its Instance and an
 * Instance its Plugin, so records are released from the voice upwards.
 */
#include "plugin_library.h"

#include "export_table.h"

#include <common/wide_path.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace torvu::host {

namespace {

std::string join(const std::vector<std::string> &names) {
    std::string out;
    for (const auto &n : names) {
        if (!out.empty()) out += ", ";
        out += n;
    }
    return out;
}

#if defined(_WIN32)
std::string last_os_error() {
    // Read before anything else here, since a later system call may overwrite it.
    DWORD code = GetLastError();
    char buf[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buf, sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) buf[--n] = 0;
    // Zero when the system has no text for the code, or when trimming left nothing.
    if (!n) return "error " + std::to_string(code);
    // Some messages carry an insert for the file name ("Bad EXE format for
    // %1."); the caller names the file already.
    std::string msg(buf);
    // Ends because the replacement does not itself contain "%1".
    for (size_t at; (at = msg.find("%1")) != std::string::npos;) msg.replace(at, 2, "the file");
    return msg;
}
#endif

// What to tell someone who gives one platform's zqhost the other
// platform's library: the first bytes of a PE file are "MZ", of an ELF file
// 0x7F "ELF".
std::string other_platform_hint(const std::string &path) {
    char magic[4] = {};
    std::ifstream f(native_path(path), std::ios::binary);
    f.read(magic, sizeof magic);
    // A file that cannot be opened or is too short gives a small count, and so no hint.
    const std::streamsize got = f.gcount();
#if defined(_WIN32)
    if (got == 4 && magic[0] == '\x7f' && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F')
        return "; it is a Linux library: give it to the Linux zqhost";
#else
    if (got >= 2 && magic[0] == 'M' && magic[1] == 'Z')
        return "; it is a Windows library: give it to zqhost.exe (on Windows, or under wine)";
#endif
    return "";
}

}  // namespace

std::shared_ptr<Library> Library::open(const std::string &path, Options options) {
    std::error_code ec;
    // With `ec` passed, a failed query returns false instead of throwing, so a folder or an
    // unreachable path gets this same error.
    if (!std::filesystem::is_regular_file(native_path(path), ec))
        throw LoadError(LoadErrorKind::no_such_file, "no such file: " + path);
#if defined(_WIN32)
    const LibraryFormat format = LibraryFormat::pe;
#else
    const LibraryFormat format = LibraryFormat::elf;
#endif
    // Has to come before the load, which maps the file. A file of another kind passes with an
    // empty answer and is left for the loader to refuse, where other_platform_hint can add its
    // advice.
    const std::string fault = library_file_fault(path, format);
    if (!fault.empty()) throw LoadError(LoadErrorKind::truncated, path + ": " + fault);
#if defined(_WIN32)
    (void)options;  // LoadLibrary resolves imports at load time anyway
    // By its full path in UTF-16 (beyond 260 characters too), so that no
    // search path is consulted and any file name the user can type loads;
    // the library's own folder is searched first for what it imports.
    std::wstring wide;
    // Turned into a LoadError so that a path that cannot be resolved reaches the caller as the
    // same type as the other failures.
    try {
        wide = wide_path(path);
    } catch (const std::exception &e) {
        throw LoadError(LoadErrorKind::no_such_file, "cannot resolve the path " + path + ": " + e.what());
    }
    HMODULE h = LoadLibraryExW(wide.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!h)
        throw LoadError(LoadErrorKind::not_a_library, "not a loadable shared library: " + path + " (" +
                                                          last_os_error() + ")" + other_platform_hint(path));
    return std::shared_ptr<Library>(new Library(path, reinterpret_cast<void *>(h)));
#else
    // A bare file name would be searched on the library path; load what the
    // user named.
    std::string p = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later,
    // which matters when several plugins export the same entry name. With bind_now an unresolved
    // function fails here; otherwise it shows only at its first call.
    void *h = dlopen(p.c_str(), (options.bind_now ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
    if (!h) {
        // Fetched once and kept, because dlerror clears the message it returns.
        const char *err = dlerror();
        throw LoadError(LoadErrorKind::not_a_library, "not a loadable shared library: " + path + " (" +
                                                          (err ? err : "?") + ")" + other_platform_hint(path));
    }
    return std::shared_ptr<Library>(new Library(path, h));
#endif
}

// Addresses obtained from symbol() must not be used after this, including a plugin's descriptor
// functions.
Library::~Library() {
#if defined(_WIN32)
    FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

// Null when the library has no such export; from_library relies on that to report a missing entry
// point.
void *Library::symbol(const char *name) const {
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

// Reads the file at the path again, not the loaded image, so a file replaced after loading gives
// the new file's names. ExportTableTooLarge can pass through to the caller.
std::vector<std::string> Library::exported_names() const { return read_export_names(path_); }

// --- plugin --------------------------------------------------------------

const std::vector<SlotInfo> &descriptor_slots() {
    // Built once, on the first call, and then shared; the returned reference stays valid until the
    // program ends.
    static const std::vector<SlotInfo> slots = [] {
        std::vector<SlotInfo> s;
        const auto add = [&](size_t offset, std::string name, bool required) {
            s.push_back({offset, std::move(name), required});
        };
        // Names each reserved slot after its byte offset, 8 bytes to a pointer: starting at 88
        // with a count of 3 it adds reserved_88, reserved_96 and reserved_104.
        const auto reserved = [&](size_t first, size_t count) {
            for (size_t k = 0; k < count; ++k)
                add(first + 8 * k, "reserved_" + std::to_string(first + 8 * k), false);
        };
// Takes the offset and the name from the same token, so the two cannot drift apart. A change to
// the descriptor's fields needs a matching change in this list, whose order is also the order of
// names in error messages.
#define ZQ_SLOT(field, required) add(offsetof(zq_plugin_info_s, field), #field, required)
        ZQ_SLOT(shared_new, true);
        ZQ_SLOT(shared_delete, true);
        ZQ_SLOT(voice_new, true);
        ZQ_SLOT(voice_delete, true);
        reserved(offsetof(zq_plugin_info_s, reserved_88), 3);
        ZQ_SLOT(set_sample_rate, true);
        ZQ_SLOT(get_param_name, true);
        ZQ_SLOT(get_param_reset, true);
        ZQ_SLOT(get_param_value, true);
        reserved(offsetof(zq_plugin_info_s, reserved_144), 1);
        ZQ_SLOT(set_param_value, true);
        ZQ_SLOT(get_mod_name, true);
        ZQ_SLOT(set_mod_value, true);
        ZQ_SLOT(prepare_block, true);
        ZQ_SLOT(note_on, true);
        reserved(offsetof(zq_plugin_info_s, reserved_192), 1);
        ZQ_SLOT(process_replace, true);
        ZQ_SLOT(plugin_exit, true);
        reserved(offsetof(zq_plugin_info_s, reserved_216), 4);
        // The named slots from here on may be null in a descriptor that from_library accepts, so a
        // caller has to test one before using it.
        ZQ_SLOT(query_dynamic_param_preset_values, false);
        ZQ_SLOT(query_dynamic_param_preset_name, false);
        ZQ_SLOT(get_param_group_name, false);
        ZQ_SLOT(get_param_group_idx, false);
        ZQ_SLOT(get_array_param_size, false);
        ZQ_SLOT(get_array_param_num_variations, false);
        ZQ_SLOT(get_array_param_variation_ptr, false);
        ZQ_SLOT(set_array_param_edit_variation_idx, false);
        ZQ_SLOT(get_array_param_element_name, false);
        ZQ_SLOT(get_array_param_element_value_range, false);
        reserved(offsetof(zq_plugin_info_s, reserved_328), 1);
        ZQ_SLOT(get_array_param_element_reset, false);
        ZQ_SLOT(set_bpm, false);
        ZQ_SLOT(get_param_section_name, false);
        ZQ_SLOT(get_param_section_idx, false);
        ZQ_SLOT(update_lut, false);
        reserved(offsetof(zq_plugin_info_s, reserved_376), 15);
#undef ZQ_SLOT
        return s;
    }();
    return slots;
}

namespace {
bool slot_filled(const zq_plugin_info_s &d, const SlotInfo &slot) {
    uintptr_t value = 0;
    // Copies the pointer's bytes at the slot's offset, so one function serves slots of every
    // function type.
    std::memcpy(&value, reinterpret_cast<const unsigned char *>(&d) + slot.offset, sizeof value);
    return value != 0;
}
}  // namespace

std::vector<std::string> filled_slots(const zq_plugin_info_s &d) {
    std::vector<std::string> out;
    for (const auto &slot : descriptor_slots())
        if (slot_filled(d, slot)) out.push_back(slot.name);
    return out;
}

// Plugin is built only when this returns nothing, so marking a slot as not required also removes
// the guarantee its callers rely on.
std::vector<std::string> missing_required_slots(const zq_plugin_info_s &d) {
    std::vector<std::string> missing;
    for (const auto &slot : descriptor_slots())
        if (slot.required && !slot_filled(d, slot)) missing.push_back(slot.name);
    return missing;
}

float note_to_hz(double note) {
    // Twelve semitones double the frequency: note 69 gives 440 Hz, 81 gives 880 and 57 gives 220.
    // Fractional notes work too, and the result is narrowed to float only at the end.
    return static_cast<float>(440.0 * std::pow(2.0, (note - 69.0) / 12.0));
}

std::shared_ptr<Plugin> Plugin::load(const std::string &path, int32_t index) {
    return from_library(Library::open(path), index);
}

std::shared_ptr<Plugin> Plugin::from_library(std::shared_ptr<Library> lib, int32_t index) {
    // The cast takes the signature on faith; only the presence of the name is checked.
    auto init = reinterpret_cast<zq_plugin_init_fn>(lib->symbol(ZQ_PLUGIN_ENTRY_NAME));
    if (!init)
        throw LoadError(LoadErrorKind::no_entry_point,
                        lib->path() + " does not export " ZQ_PLUGIN_ENTRY_NAME);
    zq_plugin_info_s *info = init(index);
    if (!info)
        throw LoadError(LoadErrorKind::entry_returned_null,
                        lib->path() + ": " ZQ_PLUGIN_ENTRY_NAME "(" + std::to_string(index) +
                            ") returned null");
    // Must run before a Plugin exists, because its destructor calls plugin_exit without a test.
    auto missing = missing_required_slots(*info);
    if (!missing.empty()) {
        // Without its exit slot the descriptor cannot be released: leak it
        // rather than free memory the plugin owns.
        if (info->plugin_exit) info->plugin_exit(info);
        // Uses only copied names and the library's path, since the descriptor may be gone after
        // plugin_exit.
        throw LoadError(LoadErrorKind::missing_slot,
                        lib->path() + ": required slot(s) null: " + join(missing));
    }
    return std::shared_ptr<Plugin>(new Plugin(std::move(lib), info));
}

// Calls into the library's code, so the library must still be mapped at this point.
Plugin::~Plugin() { info_->plugin_exit(info_); }

// Building a std::string from a null pointer is undefined, so a null from the plugin becomes an
// empty string.
static std::string safe_str(const char *s) { return s ? std::string(s) : std::string(); }

std::string Plugin::id() const { return safe_str(info_->id); }
std::string Plugin::name() const { return safe_str(info_->name); }
std::string Plugin::author() const { return safe_str(info_->author); }

// Asks the plugin afresh on each call and copies the names, so the result does not depend on the
// plugin's own strings.
std::vector<ParamInfo> Plugin::params() const {
    std::vector<ParamInfo> out;
    for (uint32_t i = 0; i < info_->num_params; ++i)
        out.push_back({i, safe_str(info_->get_param_name(info_, i)), info_->get_param_reset(info_, i)});
    return out;
}

std::vector<ModInfo> Plugin::mods() const {
    std::vector<ModInfo> out;
    for (uint32_t i = 0; i < info_->num_mods; ++i)
        out.push_back({i, safe_str(info_->get_mod_name(info_, i))});
    return out;
}

// Matches the exact name and returns the first hit if two are equal. Each lookup queries the whole
// parameter list, so a caller in a loop should keep the index. The names passed over are collected
// for the error, which can then list them all.
uint32_t Plugin::param_index(const std::string &name) const {
    std::vector<std::string> names;
    for (const auto &p : params()) {
        if (p.name == name) return p.index;
        names.push_back(p.name);
    }
    // `this->` is needed because the argument hides the method of the same name.
    throw UnknownNameError(this->name() + " has no parameter \"" + name +
                           "\"; its parameters are: " + join(names));
}

uint32_t Plugin::mod_index(const std::string &name) const {
    std::vector<std::string> names;
    for (const auto &m : mods()) {
        if (m.name == name) return m.index;
        names.push_back(m.name);
    }
    throw UnknownNameError(this->name() + " has no modulation input \"" + name +
                           "\"; its modulation inputs are: " + join(names));
}

// --- records -------------------------------------------------------------

Instance::Instance(std::shared_ptr<Plugin> plugin) : plugin_(std::move(plugin)) {
    shared_ = plugin_->info().shared_new(&plugin_->info());
    // A throw from the constructor means the destructor does not run, so shared_delete is not
    // called with this null.
    if (!shared_) throw LoadError(LoadErrorKind::allocation_failed, "shared_new returned null");
}

// Runs before the members are destroyed, so the plugin is still held while its function is called.
Instance::~Instance() { plugin_->info().shared_delete(shared_); }

float Instance::get_param(uint32_t index) const {
    return plugin_->info().get_param_value(shared_, index);
}

// The index goes to the plugin unchecked; take it from param_index or params().
void Instance::set_param(uint32_t index, float value) {
    plugin_->info().set_param_value(shared_, index, value);
}

Voice::Voice(std::shared_ptr<Instance> instance, float sample_rate)
    : instance_(std::move(instance)) {
    const zq_plugin_info_s &d = instance_->plugin().info();
    voice_ = d.voice_new(&d, 0);
    if (!voice_) throw LoadError(LoadErrorKind::allocation_failed, "voice_new returned null");
    // Linked before the first call on the voice, so that the plugin finds the shared record if
    // set_sample_rate looks at it.
    voice_->shared = instance_->record();
    d.set_sample_rate(voice_, sample_rate);
}

// The instance is released only after this body, so the shared record the voice points to outlives
// the voice.
Voice::~Voice() { instance_->plugin().info().voice_delete(voice_); }

void Voice::set_sample_rate(float rate) { instance_->plugin().info().set_sample_rate(voice_, rate); }

// The descriptor takes the flag before the note, unlike this method.
void Voice::note_on(uint8_t note, float velocity, int32_t flag) {
    instance_->plugin().info().note_on(voice_, flag, note, velocity);
}

void Voice::set_mod(uint32_t index, float value) {
    instance_->plugin().info().set_mod_value(voice_, index, value, 0);
}

// The last two arguments of the slot are not offered to callers and are passed as 0.
void Voice::prepare_block(uint32_t num_frames, float freq_hz, float note) {
    instance_->plugin().info().prepare_block(voice_, num_frames, freq_hz, note, 0.0f, 0.0f);
}

void Voice::process(float *output, uint32_t num_frames, const float *input, int32_t in_mono) {
    if (!input) {
        // Room for either stride; zeros, and never written.
        const size_t need = 2 * static_cast<size_t>(num_frames) + 2;
        // Grows only when a block is longer than those before it, and allocates when it does; 64
        // frames need 130 floats. Later blocks of that size or less reuse the buffer.
        if (silence_.size() < need) silence_.assign(need, 0.0f);
        input = silence_.data();
    }
    instance_->plugin().info().process_replace(voice_, in_mono, input, output, num_frames);
}

}  // namespace torvu::host
