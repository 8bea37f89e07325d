// Loading a plugin library and the RAII records that drive it.
//
// The types make the plugin's calling order the only one that compiles:
//   Plugin   the loaded library and one descriptor; released last.
//   Instance one shared record (parameter values); keeps its Plugin alive.
//   Voice    one voice record, bound to an Instance and given a sample rate
//            in its constructor; keeps its Instance alive.
// Every slot is tested for null before it is called.
//
// For all of them:
//   Thread     an object may be used from any thread. The methods that only
//              read the descriptor (Plugin's id, name, params, ...) may run
//              on several threads at once. An Instance and its Voices follow
//              the plugin's rules (zq_plugin.h, "Threads"): one call at a
//              time per Voice, different Voices on different threads at
//              once, and set_param not alongside get_param or a
//              prepare_block or note_on of one of its Voices.
//   Real-time  loading, constructing and destroying allocate, free and
//              (for a Library) read files and run the system's loader: not
//              on the audio thread. Instance::get_param / set_param and
//              Voice::set_sample_rate, note_on, set_mod, prepare_block and
//              process call one slot each and add nothing, except that
//              process with a null input grows its buffer of zeros the first
//              time a block is larger than any before.
//   Ownership  each object owns its record or descriptor and releases it
//              through the plugin's own slot when the last shared_ptr goes;
//              the chain Voice -> Instance -> Plugin -> Library keeps the
//              library loaded while anything made from it lives. Pointers
//              and references handed out (info(), record(), library())
//              live as long as their object; the caller never frees them.
//              Strings and lists are returned as copies.
//   Units      as at each slot in zq_plugin.h: sample rates in Hz, frame
//              counts in frames, freq_hz in Hz, notes in note numbers (69 is
//              A4), velocity 0 to 1, parameter values normalized.
#pragma once

#include <zq_plugin.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvu::host {

// Why a library or one of its parts could not be used.
enum class LoadErrorKind {
    no_such_file,
    not_a_library,
    no_entry_point,
    entry_returned_null,
    missing_slot,
    allocation_failed,
    truncated,  // the file ends before what its headers say it holds
};

class LoadError : public std::runtime_error {
public:
    LoadError(LoadErrorKind kind, const std::string &message)
        : std::runtime_error(message), kind_(kind) {}
    LoadErrorKind kind() const { return kind_; }

private:
    LoadErrorKind kind_;
};

// A name the plugin does not have; the message lists the names it has.
class UnknownNameError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An open shared library (dlopen / LoadLibrary), closed on destruction.
class Library {
public:
    struct Options {
        bool bind_now = false;  // resolve every symbol at load time
    };

    // Throws LoadError (no_such_file, truncated, not_a_library). The file
    // is checked before the loader maps it (library_file_fault): a
    // truncated library is refused here rather than faulting when a page
    // beyond its end is read.
    static std::shared_ptr<Library> open(const std::string &path, Options options);
    static std::shared_ptr<Library> open(const std::string &path) { return open(path, Options{}); }

    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    // Address of an exported symbol, or null.
    void *symbol(const char *name) const;
    const std::string &path() const { return path_; }

    // The names the library exports (read from its export table), sorted.
    // Empty when the file cannot be parsed.
    std::vector<std::string> exported_names() const;

private:
    Library(std::string path, void *handle) : path_(std::move(path)), handle_(handle) {}
    std::string path_;
    void *handle_;
};

struct ParamInfo {
    uint32_t index;
    std::string name;
    float reset;
};

struct ModInfo {
    uint32_t index;
    std::string name;
};

// One operation slot of the descriptor.
struct SlotInfo {
    size_t offset;     // byte offset in zq_plugin_info_s
    std::string name;  // as in zq_plugin.h; reserved slots by their offset
    bool required;     // every usable plugin fills it
};

// Every slot of the descriptor, in table order. Built once, on first use,
// safely from any thread; the list lives until the program ends.
const std::vector<SlotInfo> &descriptor_slots();
// Names of the slots that are not null, in table order.
std::vector<std::string> filled_slots(const zq_plugin_info_s &info);
// Names of the required slots that are null, in table order.
std::vector<std::string> missing_required_slots(const zq_plugin_info_s &info);

// A loaded library with one descriptor, released through plugin_exit.
class Plugin {
public:
    // Loads `path`, binds zq_plugin_init and asks it for `index`. Throws
    // LoadError when any step fails or a required slot is null (the
    // descriptor is then released through its plugin_exit, if it has one).
    static std::shared_ptr<Plugin> load(const std::string &path, int32_t index = 0);
    // A further descriptor from the same library.
    static std::shared_ptr<Plugin> from_library(std::shared_ptr<Library> lib, int32_t index = 0);

    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    const zq_plugin_info_s &info() const { return *info_; }
    const Library &library() const { return *lib_; }
    std::shared_ptr<Library> library_ptr() const { return lib_; }

    std::string id() const;
    std::string name() const;
    std::string author() const;
    uint32_t num_params() const { return info_->num_params; }
    uint32_t num_mods() const { return info_->num_mods; }

    std::vector<ParamInfo> params() const;
    std::vector<ModInfo> mods() const;
    // Throws UnknownNameError listing the names the plugin has.
    uint32_t param_index(const std::string &name) const;
    uint32_t mod_index(const std::string &name) const;

private:
    Plugin(std::shared_ptr<Library> lib, zq_plugin_info_s *info) : lib_(std::move(lib)), info_(info) {}
    std::shared_ptr<Library> lib_;
    zq_plugin_info_s *info_;
};

// One plugin instance: a shared record, released through shared_delete.
class Instance {
public:
    explicit Instance(std::shared_ptr<Plugin> plugin);  // throws LoadError on null
    ~Instance();
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    const Plugin &plugin() const { return *plugin_; }
    std::shared_ptr<Plugin> plugin_ptr() const { return plugin_; }
    zq_plugin_shared_s *record() const { return shared_; }

    float get_param(uint32_t index) const;
    void set_param(uint32_t index, float value);

private:
    std::shared_ptr<Plugin> plugin_;
    zq_plugin_shared_s *shared_;
};

// The frequency a host gives prepare_block for a pitch in note numbers:
// equal temperament with A4 (note 69) at 440 Hz, in double, rounded once.
// Pure: any thread, no allocation.
float note_to_hz(double note);

// One voice, bound to an instance and given its sample rate on creation,
// released through voice_delete.
class Voice {
public:
    Voice(std::shared_ptr<Instance> instance, float sample_rate);  // throws LoadError on null
    ~Voice();
    Voice(const Voice &) = delete;
    Voice &operator=(const Voice &) = delete;

    const Instance &instance() const { return *instance_; }
    zq_plugin_voice_s *record() const { return voice_; }

    void set_sample_rate(float rate);  // Hz, positive
    // The slot's own arguments: `note` the MIDI key, `velocity` 0 to 1.
    // The plugins ignore velocity; VoicePool applies it to the output.
    void note_on(uint8_t note, float velocity, int32_t flag = 0);
    void set_mod(uint32_t index, float value);
    void prepare_block(uint32_t num_frames, float freq_hz, float note);
    // `output` holds 2 * num_frames floats; `input` num_frames frames at the
    // stride of in_mono. Both are the caller's, used only during the call.
    // A plugin is never given a null input: for null the voice passes
    // silence from a buffer of zeros it keeps (grown, once, to the largest
    // block it has seen).
    void process(float *output, uint32_t num_frames, const float *input = nullptr,
                 int32_t in_mono = 1);

private:
    std::shared_ptr<Instance> instance_;
    zq_plugin_voice_s *voice_;
    std::vector<float> silence_;
};

}  // namespace torvu::host
