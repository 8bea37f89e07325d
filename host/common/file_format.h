// The kinds of audio file zqhost writes, and how their names are read: the
// sample format (f32, s24, s16) and the container an output name's
// extension picks. Header-only and free of the audio libraries, so that the
// plans (batch --list) read names the same way where nothing is rendered.
//
// Thread: every function is pure and may be called from any thread at once.
// Real-time: they build or compare short strings (they may allocate).
#pragma once

#include <cctype>
#include <initializer_list>
#include <optional>
#include <string>

namespace torvu::host {

enum class SampleFormat { f32, s24, s16 };
// The file types written. Ogg Vorbis and MP3 are lossy: they take their own
// sample format, and the sample format options do not apply to them.
enum class Container { wav, flac, ogg, mp3 };

// "32-bit float", "24-bit PCM", "16-bit PCM".
inline const char *format_name(SampleFormat f) {
    switch (f) {
    case SampleFormat::f32: return "32-bit float";
    case SampleFormat::s24: return "24-bit PCM";
    case SampleFormat::s16: return "16-bit PCM";
    }
    return "?";
}

// The sample format a user names: "f32", "s24" or "s16" (exactly so);
// nullopt for anything else.
inline std::optional<SampleFormat> sample_format_named(const std::string &name) {
    if (name == "f32") return SampleFormat::f32;
    if (name == "s24") return SampleFormat::s24;
    if (name == "s16") return SampleFormat::s16;
    return std::nullopt;
}

// "WAV", "FLAC", "Ogg Vorbis", "MP3".
inline const char *container_name(Container c) {
    switch (c) {
    case Container::wav: return "WAV";
    case Container::flac: return "FLAC";
    case Container::ogg: return "Ogg Vorbis";
    case Container::mp3: return "MP3";
    }
    return "?";
}

// The usual extension of a container, lower case without the dot: "wav",
// "flac", "ogg", "mp3".
inline const char *container_extension(Container c) {
    switch (c) {
    case Container::wav: return "wav";
    case Container::flac: return "flac";
    case Container::ogg: return "ogg";
    case Container::mp3: return "mp3";
    }
    return "";
}

inline bool container_is_lossy(Container c) { return c == Container::ogg || c == Container::mp3; }

// Whether the container holds float samples: WAV does; FLAC holds PCM only
// (and the lossy ones take no sample format).
inline bool container_holds_float(Container c) { return c == Container::wav; }

// The sample format written when none is asked for: 32-bit float, or 24-bit
// PCM where the container holds PCM only.
inline SampleFormat default_format(Container c) {
    return container_holds_float(c) || container_is_lossy(c) ? SampleFormat::f32 : SampleFormat::s24;
}

// Whether a file of the container can hold `rate` Hz: FLAC's frame
// headers reach 655350 Hz, the Vorbis encoder 200000 Hz, and MP3 holds
// only the nine rates of MPEG-1, 2 and 2.5. WAV holds any rate zqhost
// renders at.
inline bool container_holds_rate(Container c, long rate) {
    switch (c) {
    case Container::wav: return rate > 0;
    case Container::flac: return rate > 0 && rate <= 655350;
    case Container::ogg: return rate > 0 && rate <= 200000;
    case Container::mp3:
        for (long r : {8000L, 11025L, 12000L, 16000L, 22050L, 24000L, 32000L, 44100L, 48000L})
            if (rate == r) return true;
        return false;
    }
    return false;
}

// The rates a container holds, for a message: "rates up to 655350 Hz".
inline const char *container_rates_text(Container c) {
    switch (c) {
    case Container::wav: return "any rate";
    case Container::flac: return "rates up to 655350 Hz";
    case Container::ogg: return "rates up to 200000 Hz";
    case Container::mp3: return "only 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100 and 48000 Hz";
    }
    return "";
}

// The extension of a path's last part, in lower case and without the dot
// ("" for a name that ends in a dot); nullopt when it has none. A name that
// only starts with a dot (".wav") is a hidden file's name, not an extension.
inline std::optional<std::string> file_extension(const std::string &path) {
    const auto slash = path.find_last_of('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const auto dot = base.find_last_of('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    std::string e = base.substr(dot + 1);
    for (auto &ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return e;
}

// The container an output name's extension asks for (.wav or .wave, .flac,
// .ogg or .oga, .mp3, in any case); a name without an extension (or "-")
// is a WAV; nullopt for any other extension.
inline std::optional<Container> container_for_path(const std::string &path) {
    const std::optional<std::string> ext = file_extension(path);
    if (!ext) return Container::wav;
    const std::string &e = *ext;
    if (e == "wav" || e == "wave") return Container::wav;
    if (e == "flac") return Container::flac;
    if (e == "ogg" || e == "oga") return Container::ogg;
    if (e == "mp3") return Container::mp3;
    return std::nullopt;
}

}  // namespace torvu::host
