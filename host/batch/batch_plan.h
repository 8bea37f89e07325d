// The jobs of a batch render: what each job plays, with which settings, and
// where its file goes; read from a jobs file or generated from sweeps.
//
// A jobs file is JSON: either an array of jobs or an object
//   {"defaults": {...}, "jobs": [{...}, ...]}
// where every job (and "defaults", which gives each job what it leaves out)
// holds only these keys:
//   "name"      output file inside the output folder (jobs only; required)
//   "note"      one MIDI note 0..127, or
//   "notes"     1..128 notes played together (a chord), or
//   "midi"      a MIDI file, relative paths taken from the jobs file's folder
//   "velocity"  1..127 (notes only; default 100)
//   "seconds"   how long the notes are held before their release, 0.001..600
//               (notes only; default 2)
//   "params"    {"NAME": value, ...}: parameters set before the first block
//   "mods"      {"NAME": value, ...}: modulation inputs set after each note-on
//               (each at most batch_max_named names)
//   "normalize" the job's peak after normalizing, in dBFS: a finite number
//               from -200 to 0 (replaces the batch's --normalize)
// Exactly one of note, notes and midi; a job's own choice replaces the one in
// "defaults", its params and mods are added to those of "defaults" (and win
// for the same name). Anything else — an unknown or repeated key, a value of
// the wrong type, out of range, not whole where it must be — is refused with
// the job's index and the key. What a message shows of the file's own text
// (a key, a name, a path) is quoted and cut short (common/text_out.h).
//
// Output names: a relative path of folders and a file, '/' between them;
// each part non-empty, not starting with '.' or a space and not ending in '.'
// or a space, without control characters or any of \ : * ? " < > |; the
// whole at most 255 bytes and ending in .wav, .flac, .ogg or .mp3 (which
// picks the container). Names must differ from each other even when upper and lower
// case are taken as the same (so a batch means the same on every file
// system), and a name may not be a folder of another.
//
// Sweeps (see generate_jobs) build the same jobs from ranges.
//
// Threads:   every function reads only its arguments (read_jobs_file and
//            check_midi_inputs also their files): any thread, any number
//            at once.
// Real time: no; they allocate and throw, read_jobs_file and
//            check_midi_inputs read files.
// Ownership: jobs, names and JSON returned own their contents; nothing
//            refers back to the arguments.
#pragma once

#include <options/sweeps.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace torvu::host {

// A jobs file or sweep whose contents cannot be used: a usage error, of the
// same type as the sweep parsers (options/sweeps.h) refuse their text with.
using BatchSpecError = UsageError;

// A jobs file that cannot be read or is not JSON.
class BatchFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr size_t batch_max_jobs = 1000000;               // jobs in one batch
inline constexpr size_t batch_max_file_bytes = size_t(64) << 20;  // a jobs file, in bytes
inline constexpr size_t batch_max_name_bytes = 255;               // an output name, in bytes
inline constexpr size_t batch_max_chord = 128;                    // notes of one job
inline constexpr double batch_max_seconds = 600.0;                // a job's notes, in seconds
inline constexpr double batch_max_job_timeout = 86400.0;          // a worker's time for one job, in seconds
// Names in one "params" or "mods" object. Each must be one of the plugin's
// and none may repeat, and zqhost validate takes a plugin of 4096 or more
// parameters for a broken one: no usable job sets more.
inline constexpr size_t batch_max_named = 4096;
inline constexpr char batch_manifest_name[] = "manifest.jsonl";
// The longest manifest line a reader takes, in bytes (--resume, zqhost
// manifest); a longer one is counted as unreadable.
inline constexpr size_t batch_max_manifest_line = size_t(1) << 20;

struct BatchJob {
    uint64_t index = 0;          // place in the whole batch, before any shard is taken
    std::string name;            // output file, relative to the output folder
    std::vector<uint8_t> notes;  // MIDI notes 0..127, held together from frame 0 for `seconds`
    std::string midi;            // a MIDI file instead (notes is then empty)
    uint8_t velocity = 100;      // 1..127
    double seconds = 2.0;        // 0.001..batch_max_seconds
    std::vector<std::pair<std::string, float>> params, mods;  // by name, in the order given
    std::optional<uint64_t> seed;  // the batch's seed, for jobs drawn at random
    std::optional<double> normalize_dbfs;  // the job's own normalize level (-200..0 dBFS)
    // The MIDI file as check_midi_inputs found it: the SHA-256 of what it
    // read ("" when the file could not be opened or read; the job then
    // fails when it renders), and which file that was, so that the run can
    // tell the same file from one put in its place since.
    std::string midi_sha256;
    uint64_t midi_device = 0, midi_inode = 0;
};

// Parses a jobs file's text; `base_dir` is the folder relative MIDI paths
// are taken from ("" for the current folder). Throws BatchFileError for text
// that is not JSON, BatchSpecError for JSON that is no valid list of jobs.
std::vector<BatchJob> parse_jobs(const std::string &text, const std::string &base_dir);
// Reads and parses a jobs file of at most batch_max_file_bytes.
std::vector<BatchJob> read_jobs_file(const std::string &path);

// An input file opened once for reading, without waiting on it: a FIFO
// with no writer, or a device, opens at once, and fstat says what it is, so
// that only a regular file is ever read (through this one descriptor).
// Closed by the destructor.
class InputFile {
public:
    explicit InputFile(const std::string &path);
    ~InputFile();
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;

    int fd() const { return fd_; }  // -1 when it could not be opened or examined
    int error = 0;                  // errno when fd() is -1
    bool regular = false;           // a regular file (fd() >= 0)
    std::string kind;               // what it is otherwise: "a FIFO", "a character device", ...
    uint64_t device = 0, inode = 0;

private:
    int fd_ = -1;
};

// Opens each job's MIDI file once (InputFile), and digests it through that
// descriptor into the job's midi_sha256, midi_device and midi_inode; jobs
// that share a path share one reading. Throws BatchSpecError naming the job
// and "midi" when the file is anything but a regular file (a FIFO, a
// device, a folder), which would never end or mean nothing as a score. A
// file that is missing or cannot be read is left to the render, which
// fails that job alone.
void check_midi_inputs(std::vector<BatchJob> &jobs);

// The bytes of a job's MIDI file, for its render: the file is opened once
// (InputFile) and read through that descriptor only when it is still the
// regular file check_midi_inputs found (same device and inode), at most
// `max_bytes` of it, and with the digest found then. Throws
// std::runtime_error starting "cannot read MIDI file <path>: " otherwise (a
// FIFO or device put in its place, another file, a file that changed or
// could not be read when the batch was planned), so that nothing else is
// ever read or waited on.
//   Thread     any; reads the file system.
std::vector<uint8_t> read_planned_midi(const BatchJob &job, uint64_t max_bytes);

// Empty when `name` is a usable output name (see above); otherwise why not.
std::string output_name_problem(const std::string &name);
// "wav", "flac", "ogg" or "mp3" from a name's extension (any case), or "".
std::string container_of(const std::string &name);
// Checks every job's name, and that no two collide; throws BatchSpecError
// naming the job.
void check_output_names(const std::vector<BatchJob> &jobs);

// The sweeps of a generated batch; Sweep and its parsers are in
// options/sweeps.h.
struct BatchGenerator {
    std::vector<int> notes{60};        // MIDI notes 0..127
    std::vector<int> velocities{100};  // 1..127
    double seconds = 2.0;              // how long each note is held, 0.001..batch_max_seconds
    std::vector<std::pair<std::string, Sweep>> params, mods;  // by name, in the order given
    std::string container = "wav";  // extension of the generated names
    uint64_t random_count = 0;  // 0: the grid
    uint64_t seed = 1;
};

// A generator setting that cannot be used. The message names the setting
// as the generator holds it ("parameter fm", "the random job count"); the
// fields say what is wrong and with which setting, so that a caller can name
// it as its user gave it (zqhost: by the option it came from).
class BatchSweepError : public BatchSpecError {
public:
    enum class Fault {
        repeated,       // `name` appears twice in params (or mods)
        range_in_grid,  // `name` has a LOW:HIGH range, which only random jobs draw from
        unknown_param,  // `name` is no parameter of the plugin; `known` lists those it has
        seconds,        // `seconds` is outside 0.001..batch_max_seconds (or not finite)
        random_count,   // `random_count` is over batch_max_jobs
    };
    BatchSweepError(Fault fault, const std::string &message) : BatchSpecError(message), fault(fault) {}

    Fault fault;
    bool mod = false;           // repeated, range_in_grid: `name` is a modulation input's
    std::string name;           // repeated, range_in_grid, unknown_param
    std::string known;          // unknown_param: the plugin's parameters, ", " between them
    double seconds = 0;         // seconds: the value refused
    uint64_t random_count = 0;  // random_count: the count refused
};

// The jobs a generator describes.
// The grid: every note x every velocity x every value of each parameter and
// then each modulation input in the order given, the last varying fastest;
// named NNNNN_nKEY_vVEL plus _NAMEVALUE for each swept setting with more
// than one value.
// Random (random_count > 0): job i draws, from a stream that depends only on
// the seed and i (so any shard of a batch draws the same values, on every
// platform), its note from `notes`, its velocity from `velocities`, then each
// of `param_names` in index order — from its sweep in `params` when it has
// one, otherwise uniformly from [0, 1) — then each modulation sweep in the
// order given; named NNNNN. A range setting is refused in a grid.
// Throws BatchSweepError for the faults it lists, BatchSpecError for a grid
// of more than batch_max_jobs jobs or an empty list of notes, velocities or
// values.
std::vector<BatchJob> generate_jobs(const BatchGenerator &g, const std::vector<std::string> &param_names);

// The jobs of shard `k` of `n` (n >= 1, k < n): those whose index modulo n
// is k, in their order.
std::vector<BatchJob> shard_of(std::vector<BatchJob> jobs, uint64_t k, uint64_t n);

// What every job of a run shares, as the manifest records it.
struct BatchSettings {
    float rate = 48000.0f;              // Hz
    uint32_t block = 256, voices = 16;  // frames; voices held at once
    double release_ms = 5.0;            // milliseconds
    float bend_range = 2.0f;            // semitones
    std::string format = "f32";  // f32, s24, s16
    std::string note_start = "jump";  // jump, ramp (see render_engine.h)
    std::optional<double> tail_seconds;  // unset: the engine's default tail
    std::optional<double> gain_db, normalize_dbfs;  // dB, dBFS
    std::string plugin_id, library_sha256;  // library_sha256: 64 hex digits, or empty
    std::vector<std::pair<std::string, float>> param_resets;  // every parameter, in index order
    std::vector<std::string> mod_names;                       // every modulation input
};

// A float as the JSON number with the fewest digits that reads back as the
// same float (0.1f is 0.1, not 0.10000000149011612); NaN and infinities as
// null.
nlohmann::ordered_json json_of_float(float v);

// A job's settings as the manifest records them: everything that decides
// its sound and its file (every parameter and modulation value, set or
// not), and "index". `midi_sha256` is the digest of the job's MIDI file
// (empty when it has none or the file is missing).
nlohmann::ordered_json job_settings(const BatchJob &job, const BatchSettings &s,
                                    const std::string &midi_sha256);
// The sample format a job's file gets: the batch's, but 24-bit PCM for a
// container that holds PCM only when the batch asks for float (the command
// refuses float asked for by name, so only the default reaches here).
std::string job_format(const BatchJob &job, const BatchSettings &s);
// Whether a manifest line records a finished render of these settings:
// status "ok" or "silent", a file size and digest, and every settings key
// but "index" equal.
bool manifest_line_matches(const nlohmann::ordered_json &line, const nlohmann::ordered_json &settings);

}  // namespace torvu::host
