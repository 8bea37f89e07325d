/*
 * Moves audio and MIDI between files on disk and the in-memory forms the renderer works with.
 * Audio goes through libsndfile and MIDI through libsmf, whose event stream becomes one Score
 * timed in sample frames. Input that cannot be read raises InputFileError, while output failures
 * raise std::runtime_error. PendingFile supplies a temporary path to write to; the finished file
 * must be closed before commit() renames it into place, and an uncommitted one is removed by the
 * destructor.
 */
#include "audio_io.h"

#include <sndfile.h>
#include <smf.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// libsmf does not free its record when a file fails to load (80 bytes per
// failed load, once per run here). Leak checking builds are told so instead
// of failing every test of an unreadable MIDI file; the sanitizer runtime
// calls this hook when it is present, other builds never do.
extern "C" const char *__lsan_default_suppressions();
extern "C" __attribute__((used)) const char *__lsan_default_suppressions() { return "leak:smf_new\n"; }

namespace torvu::host {

MonoAudio read_mono_audio(const std::string &path) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw InputFileError("cannot read audio file " + path + ": " + sf_strerror(nullptr));
    // Closes the file on every way out, including the throws below.
    std::unique_ptr<SNDFILE, int (*)(SNDFILE *)> guard(f, sf_close);
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0)
        throw InputFileError("audio file " + path + " has no usable channels or rate");
    MonoAudio a;
    a.sample_rate = info.samplerate;
    a.channels = info.channels;
    std::vector<float> chunk(size_t(4096) * size_t(info.channels));
    for (;;) {
        const sf_count_t got = sf_readf_float(f, chunk.data(), 4096);
        if (got <= 0) break;
        // Frames are interleaved, so frame i starts at i * channels: in a stereo file the kept
        // floats are 0, 2, 4 and so on.
        for (sf_count_t i = 0; i < got; ++i) a.samples.push_back(chunk[size_t(i) * size_t(info.channels)]);
    }
    // A read count of 0 means either end of file or an error, so only this check tells a complete
    // file from one that broke off midway.
    if (sf_error(f) != SF_ERR_NO_ERROR)
        throw InputFileError("cannot read audio file " + path + ": " + sf_strerror(f));
    return a;
}

const char *format_name(SampleFormat f) {
    switch (f) {
    case SampleFormat::f32: return "32-bit float";
    case SampleFormat::s24: return "24-bit PCM";
    case SampleFormat::s16: return "16-bit PCM";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

const char *container_name(Container c) { return c == Container::flac ? "FLAC" : "WAV"; }

void write_audio(const std::string &path, const std::vector<float> &stereo, int sample_rate,
                 SampleFormat format, Container container, const std::string &shown) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 2;
    int sub = format == SampleFormat::f32 ? SF_FORMAT_FLOAT
              : format == SampleFormat::s24 ? SF_FORMAT_PCM_24
                                            : SF_FORMAT_PCM_16;
    info.format = (container == Container::flac ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | sub;
    // Refuses pairs the container has no encoding for, such as FLAC with 32-bit float, before
    // sf_open creates or truncates anything at the path.
    if (!sf_format_check(&info))
        throw std::runtime_error(std::string(container_name(container)) + " cannot hold " +
                                 format_name(format) + " samples");
    const std::string &name = shown.empty() ? path : shown;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error("cannot write " + name + ": " + sf_strerror(nullptr));
    std::unique_ptr<SNDFILE, int (*)(SNDFILE *)> guard(f, sf_close);
    const std::vector<float> *data = &stereo;
    std::vector<float> pcm;
    if (format != SampleFormat::f32) {
        // Clip rather than wrap, and give NaN a defined value.
        sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        // Works on a copy because the caller's buffer is const; float output skips this and is
        // written as it stands, values beyond full scale and NaN included.
        pcm = stereo;
        for (auto &x : pcm) {
            // Must come before the clamp: every comparison with NaN is false, so std::clamp would
            // pass it through.
            if (std::isnan(x)) x = 0.0f;
            x = std::clamp(x, -1.0f, 1.0f);
        }
        data = &pcm;
    }
    const sf_count_t frames = sf_count_t(data->size() / 2);
    if (sf_writef_float(f, data->data(), frames) != frames)
        throw std::runtime_error("cannot write " + name + ": " + sf_strerror(f));
    guard.reset();
}

// Non-finite samples are counted but kept out of peak and rms, which would otherwise turn infinite
// or NaN. For 1.0, -0.5 and NaN: peak 1, rms sqrt(1.25 / 2) = 0.79, full_scale 1, over 0,
// non_finite 1. With no finite sample, peak and rms are 0.
AudioStats measure(const std::vector<float> &samples) {
    AudioStats s;
    double sum = 0.0;
    int64_t n = 0;
    for (float x : samples) {
        if (!std::isfinite(x)) {
            ++s.non_finite;
            continue;
        }
        const double a = std::fabs(double(x));
        s.peak = std::max(s.peak, a);
        sum += a * a;
        ++n;
        if (a > 1.0) ++s.over;
        if (a >= 1.0) ++s.full_scale;
    }
    s.rms = n ? std::sqrt(sum / double(n)) : 0.0;
    return s;
}

Score read_midi(const std::string &path, float sample_rate, float bend_semitones) {
    // libsmf reads a missing or empty path badly; check that it is a file first.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        throw InputFileError("cannot read MIDI file " + path + ": no such file");
    // libsmf reports through glib's log; collect its messages instead of
    // letting them reach stderr unformatted.
    std::vector<std::string> messages;
    // The handler holds a pointer to the local `messages`, so it is removed straight after the
    // load, before that vector can go out of scope.
    const guint handler = g_log_set_handler(
        "libsmf", GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        [](const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
            static_cast<std::vector<std::string> *>(data)->push_back(message ? message : "");
        },
        &messages);
    smf_t *smf = smf_load(path.c_str());
    g_log_remove_handler("libsmf", handler);
    const auto detail = [&] {
        return messages.empty() ? std::string("not a standard MIDI file") : messages.front();
    };
    if (!smf) throw InputFileError("cannot read MIDI file " + path + ": " + detail());
    std::unique_ptr<smf_t, void (*)(smf_t *)> guard(smf, smf_delete);
    if (smf->number_of_tracks < 1)
        throw InputFileError("cannot read MIDI file " + path + ": no track could be read (" + detail() + ")");

    const auto to_frame = [&](double seconds) {
        return static_cast<int64_t>(std::llround(seconds * double(sample_rate)));
    };
    Score score;
    // Messages from a load that still succeeded are passed on as warnings.
    score.warnings = messages;
    // Notes held per (channel, key), oldest first.
    std::map<int, std::vector<size_t>> held;
    smf_event_t *e;
    // Events come merged from all tracks in time order, which the note pairing below relies on.
    while ((e = smf_get_next_event(smf)) != nullptr) {
        if (smf_event_is_metadata(e) || e->midi_buffer_length < 1) continue;
        const unsigned char *b = e->midi_buffer;
        const int status = b[0] & 0xF0, channel = b[0] & 0x0F;
        const int64_t frame = to_frame(e->time_seconds);
        // Data byte i without its top bit, or 0 when the message is too short to have it.
        const auto d = [&](int i) { return i < e->midi_buffer_length ? b[i] & 0x7F : 0; };
        if (status == 0x90 && d(2) > 0) {
            Score::Note n;
            n.start = frame;
            // -1 marks a note still sounding; the loop after the events replaces any that remain.
            n.end = -1;
            n.key = uint8_t(d(1));
            n.velocity = uint8_t(d(2));
            n.channel = uint8_t(channel);
            // Channel and key share one number: channel 2, key 60 gives 316. Indices are stored,
            // not pointers, because score.notes reallocates as it grows.
            held[channel * 128 + d(1)].push_back(score.notes.size());
            score.notes.push_back(n);
        } else if (status == 0x80 || status == 0x90) {
            // When the same key was struck twice before a release, the first note-off ends the
            // older note and the next one the newer.
            auto &h = held[channel * 128 + d(1)];
            if (!h.empty()) {
                score.notes[h.front()].end = frame;
                h.erase(h.begin());
            }
        } else if (status == 0xE0) {
            // 14 bits, low seven first, centred on 8192. Bytes 0 and 96 give 12288, half of the
            // upward range, so +1 semitone at a bend range of 2.
            const int v = (d(2) << 7) | d(1);
            score.bends.push_back({frame, uint8_t(channel),
                                   float(double(v - 8192) / 8192.0 * double(bend_semitones))});
        } else if (status == 0xB0) {
            score.controls.push_back({frame, uint8_t(channel), uint8_t(d(1)), uint8_t(d(2))});
        }
    }
    const int64_t end = to_frame(smf_get_length_seconds(smf));
    // Held notes run to the end of the file, but at least one frame, so one starting on the last
    // frame still has a length.
    for (auto &n : score.notes)
        if (n.end < 0) n.end = std::max(end, n.start + 1);
    return score;
}

PendingFile::PendingFile(std::string final_path) : final_(std::move(final_path)) {
    const auto slash = final_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : final_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? final_ : final_.substr(slash + 1);
    // The same folder keeps both names on one file system, which rename() needs. "out/mix.wav"
    // gives "out/.mix.wav.tmp-XXXXXX".
    std::string tmpl = dir + "." + base + ".tmp-XXXXXX";
    // mkstemp overwrites the X's in place, so it needs a writable, null-terminated buffer.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        throw std::runtime_error("cannot create a file next to " + final_ + ": " + std::strerror(errno));
    // mkstemp makes the file private; give it the permissions a new file gets.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    temp_ = name.data();
}

PendingFile::~PendingFile() {
    if (!committed_) ::unlink(temp_.c_str());
}

// Replaces an existing file of that name in one step. If the rename fails, committed_ stays false
// and the destructor still removes the temporary file.
void PendingFile::commit() {
    if (::rename(temp_.c_str(), final_.c_str()) != 0)
        throw std::runtime_error("cannot write " + final_ + ": " + std::strerror(errno));
    committed_ = true;
}

// After a commit this deletes the final file; whatever that commit replaced does not come back.
void PendingFile::discard() {
    if (committed_) ::unlink(final_.c_str());
    else ::unlink(temp_.c_str());
    // Leaves the destructor nothing to unlink.
    committed_ = true;
}

}  // namespace torvu::host
