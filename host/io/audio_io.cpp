#include "audio_io.h"

#include <common/wide_path.h>

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#endif

namespace torvu::host {

namespace {

#if defined(_WIN32)
// The input opened through its UTF-16 name, as a descriptor libsndfile
// reads (it does not close it: sf_close leaves the descriptor, which the
// caller closes after it).
int open_input(const std::string &path) {
    const std::wstring wide = wide_path(path);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        throw InputFileError("cannot read audio file " + path + ": " +
                             (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? "no such file"
                              : e == ERROR_ACCESS_DENIED                             ? "permission denied"
                                                                                     : "Windows error " +
                                                                                           std::to_string(e)));
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        throw InputFileError("cannot read audio file " + path + ": out of descriptors");
    }
    return fd;
}
#endif

// The input for reading, or InputFileError.
SNDFILE *open_audio_input(const std::string &path, SF_INFO &info, int &fd) {
#if defined(_WIN32)
    fd = open_input(path);
    SNDFILE *f = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (!f) {
        const std::string why = sf_strerror(nullptr);
        ::_close(fd);
        fd = -1;
        throw InputFileError("cannot read audio file " + path + ": " + why);
    }
    return f;
#else
    fd = -1;
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) throw InputFileError("cannot read audio file " + path + ": " + sf_strerror(nullptr));
    return f;
#endif
}

#if defined(_WIN32)
// libsndfile on Windows takes any descriptor that is not a disk file (NUL,
// the console) for a pipe, and refuses to write a header it cannot come
// back to; the output file's own descriptor seeks wherever it can (NUL
// does; a pipe or the console is spooled by the output file), so the
// writer goes through it by these calls instead. `user` points at the
// descriptor.
sf_count_t fd_length(void *user) {
    const int fd = *static_cast<const int *>(user);
    const __int64 at = ::_lseeki64(fd, 0, SEEK_CUR);
    const __int64 end = ::_lseeki64(fd, 0, SEEK_END);
    ::_lseeki64(fd, at, SEEK_SET);
    return end;
}
sf_count_t fd_seek(sf_count_t offset, int whence, void *user) {
    return ::_lseeki64(*static_cast<const int *>(user), offset, whence);
}
sf_count_t fd_read(void *data, sf_count_t n, void *user) {
    return ::_read(*static_cast<const int *>(user), data, unsigned(std::min<sf_count_t>(n, 1 << 30)));
}
sf_count_t fd_write(const void *data, sf_count_t n, void *user) {
    const int fd = *static_cast<const int *>(user);
    const char *p = static_cast<const char *>(data);
    sf_count_t done = 0;
    while (done < n) {
        const int w = ::_write(fd, p + done, unsigned(std::min<sf_count_t>(n - done, 1 << 30)));
        if (w <= 0) break;
        done += w;
    }
    return done;
}
sf_count_t fd_tell(void *user) { return ::_lseeki64(*static_cast<const int *>(user), 0, SEEK_CUR); }
SF_VIRTUAL_IO fd_io{fd_length, fd_seek, fd_read, fd_write, fd_tell};
#endif

// Closes what open_audio_input opened.
int close_audio_input(SNDFILE *f, int fd) {
    const int rc = f ? sf_close(f) : 0;
#if defined(_WIN32)
    if (fd >= 0) ::_close(fd);
#else
    (void)fd;
#endif
    return rc;
}

}  // namespace

MonoAudio read_mono_audio(const std::string &path) {
    SF_INFO info{};
    int fd = -1;
    SNDFILE *f = open_audio_input(path, info, fd);
    struct Closer {
        SNDFILE *f;
        int fd;
        ~Closer() { close_audio_input(f, fd); }
    } guard{f, fd};
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0)
        throw InputFileError("audio file " + path + " has no usable channels or rate");
    MonoAudio a;
    a.sample_rate = info.samplerate;
    a.channels = info.channels;
    std::vector<float> chunk(size_t(4096) * size_t(info.channels));
    for (;;) {
        const sf_count_t got = sf_readf_float(f, chunk.data(), 4096);
        if (got <= 0) break;
        for (sf_count_t i = 0; i < got; ++i) a.samples.push_back(chunk[size_t(i) * size_t(info.channels)]);
    }
    if (sf_error(f) != SF_ERR_NO_ERROR)
        throw InputFileError("cannot read audio file " + path + ": " + sf_strerror(f));
    return a;
}

MonoAudioReader::MonoAudioReader(const std::string &path) : path_(path) {
    SF_INFO info{};
    sf_ = open_audio_input(path, info, fd_);
    if (info.channels < 1 || info.channels > 1024 || info.samplerate < 1 || info.frames < 0) {
        close_audio_input(sf_, fd_);
        throw InputFileError("audio file " + path + " has no usable channels or rate");
    }
    rate_ = info.samplerate;
    channels_ = info.channels;
    frames_count_ = int64_t(info.frames);
}

MonoAudioReader::~MonoAudioReader() { close_audio_input(sf_, fd_); }

void MonoAudioReader::read(float *mono, uint32_t n) {
    uint32_t done = 0;
    while (done < n && !at_end_) {
        const uint32_t want = std::min<uint32_t>(n - done, 4096);
        frames_.resize(size_t(want) * size_t(channels_));
        const sf_count_t got = sf_readf_float(sf_, frames_.data(), want);
        if (got <= 0) {
            if (sf_error(sf_) != SF_ERR_NO_ERROR)
                throw InputFileError("cannot read audio file " + path_ + ": " + sf_strerror(sf_));
            at_end_ = true;
            break;
        }
        for (sf_count_t i = 0; i < got; ++i) mono[done + i] = frames_[size_t(i) * size_t(channels_)];
        done += uint32_t(got);
    }
    std::fill(mono + done, mono + n, 0.0f);
}

namespace {

int sndfile_format(Container c, SampleFormat f) {
    const int sub = f == SampleFormat::f32 ? SF_FORMAT_FLOAT
                    : f == SampleFormat::s24 ? SF_FORMAT_PCM_24
                                             : SF_FORMAT_PCM_16;
    switch (c) {
    // Float samples in WAVE_FORMAT_EXTENSIBLE, which readers expect for
    // them; PCM in the plain header every reader knows.
    case Container::wav: return (f == SampleFormat::f32 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV) | sub;
    case Container::flac: return SF_FORMAT_FLAC | sub;
    case Container::ogg: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    // SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, by value: older headers
    // lack the names, and their libraries refuse the value in sf_format_check.
    case Container::mp3: return 0x230000 | 0x0082;
    }
    return 0;
}

}  // namespace

bool can_write(Container c, SampleFormat f) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = sndfile_format(c, f);
    return info.format != 0 && sf_format_check(&info);
}

void AudioMeter::add(const float *samples, size_t count) {
    // In locals, stored once at the end: kept in the members, the running
    // sum went to memory and back every sample. The same sums in the same
    // order.
    double peak = s_.peak, sum = sum_;
    int64_t finite = finite_, non_finite = s_.non_finite, nan = s_.nan, over = s_.over, full = s_.full_scale;
    for (size_t i = 0; i < count; ++i) {
        const float x = samples[i];
        if (!std::isfinite(x)) {
            ++non_finite;
            if (std::isnan(x)) ++nan;
            continue;
        }
        const double a = std::fabs(double(x));
        peak = std::max(peak, a);
        sum += a * a;
        ++finite;
        over += a > 1.0;
        full += a >= 1.0;
    }
    s_.peak = peak;
    sum_ = sum;
    finite_ = finite;
    s_.non_finite = non_finite;
    s_.nan = nan;
    s_.over = over;
    s_.full_scale = full;
}

AudioStats AudioMeter::stats() const {
    AudioStats s = s_;
    s.finite = finite_;
    s.rms = finite_ ? std::sqrt(sum_ / double(finite_)) : 0.0;
    return s;
}

AudioStats measure(const std::vector<float> &samples) {
    AudioMeter m;
    m.add(samples.data(), samples.size());
    return m.stats();
}

int64_t max_frames(Container container, SampleFormat format, int channels) {
    if (container != Container::wav || channels < 1) return -1;
    const int64_t bytes = format == SampleFormat::f32 ? 4 : format == SampleFormat::s24 ? 3 : 2;
    // 2^32 - 1 bytes in the RIFF size, less room for the header's chunks.
    constexpr int64_t data_bytes = (int64_t(1) << 32) - 1 - 4096;
    return data_bytes / (bytes * channels);
}

AudioWriter::AudioWriter(const std::string &path, int sample_rate, SampleFormat format, Container container,
                         int channels, int64_t frame_limit, const OutputPolicy &policy)
    : channels_(channels), sample_rate_(sample_rate), container_(container) {
    max_frames_ = max_frames(container, format, channels);
    if (frame_limit > 0 && (max_frames_ < 0 || frame_limit < max_frames_)) max_frames_ = frame_limit;
    if (channels < 1 || channels > 8) throw OutputFileError("cannot write " + path + ": " +
                                                            std::to_string(channels) + " channels");
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = channels;
    info.format = sndfile_format(container, format);
    if (info.format == 0 || !sf_format_check(&info)) {
        if (container_is_lossy(container))
            throw OutputFileError("cannot write " + path + ": this libsndfile cannot write " +
                                  container_name(container));
        throw OutputFileError("cannot write " + path + ": " + container_name(container) + " cannot hold " +
                              format_name(format) + " samples");
    }
    clip_ = format != SampleFormat::f32 || container_is_lossy(container);
    if (!container_is_lossy(container) && format != SampleFormat::f32)
        pcm_bits_ = format == SampleFormat::s24 ? 24 : 16;
    if (container == Container::wav) flush_frames_ = 8192;
    file_ = std::make_unique<OutputFile>(path, policy);
#if defined(_WIN32)
    out_fd_ = file_->fd();
    sf_ = sf_open_virtual(&fd_io, SFM_WRITE, &info, &out_fd_);
#else
    sf_ = sf_open_fd(file_->fd(), SFM_WRITE, &info, SF_FALSE);
#endif
    if (!sf_) {
        const std::string why = sf_strerror(nullptr);
        file_->abort();
        throw OutputFileError("cannot write " + path + ": " + why);
    }
    // No PEAK chunk: it carries the time of writing, so two renders of the
    // same sound would differ. (The summary reports the peak instead.)
    sf_command(sf_, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    if (clip_) sf_command(sf_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // FLAC at libFLAC's level 2 (libsndfile maps 0..1 onto levels 0..8): fixed
    // predictors, mid/side stereo, every choice made on integer sums. From
    // level 3 on libFLAC fits its predictors in floating point, through
    // cosf in its windows and a loop it picks by the processor (FMA, SSE2 or
    // plain C), so the same samples gave other bytes on another processor
    // or under the Windows C library. Level 2 costs 1.5 to 7 % in size.
    if (container == Container::flac) {
        double level = 0.25;
        if (sf_command(sf_, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level) != SF_TRUE) {
            const std::string why = sf_strerror(sf_);
            abort();
            throw OutputFileError("cannot write " + path + ": cannot set the FLAC compression level: " + why);
        }
    }
}

AudioWriter::~AudioWriter() { abort(); }

void AudioWriter::write(const float *interleaved, size_t frames) {
    if (!sf_) throw OutputFileError("cannot write " + file_->path() + ": the file is closed");
    if (max_frames_ >= 0 && int64_t(frames) > max_frames_ - frames_) {
        const std::string path = file_->path();
        abort();
        char len[64];
        std::snprintf(len, sizeof len, "%.2f hours",
                      double(max_frames_) / double(sample_rate_ > 0 ? sample_rate_ : 1) / 3600.0);
        throw OutputFileError("cannot write " + path + ": a " + container_name(container_) + " file holds at most " +
                              std::to_string(max_frames_) + " frames of this format (" + len +
                              " at this rate); write .flac, or render less");
    }
    const size_t n = frames * size_t(channels_);
    signal_.add(interleaved, n);
    if (!clip_ && pending_ == 0 && frames >= flush_frames_) {
        // Float samples as given, in a piece as large as the buffer: no copy.
        put(interleaved, frames);
        frames_ += int64_t(frames);
        return;
    }
    const size_t at = pending_ * size_t(channels_);
    if (out_.size() < at + n) out_.resize(at + n);
    float *out = out_.data() + at;
    if (!clip_) {
        std::memcpy(out, interleaved, n * sizeof(float));
    } else {
        // Clip rather than wrap, and give NaN a defined value.
        if (pcm_bits_ && pcm_.size() < at + n) pcm_.resize(at + n);
        int *pcm = pcm_bits_ ? pcm_.data() + at : nullptr;
        const float scale = pcm_bits_ == 24 ? 8388608.0f : 32768.0f;
        const long top = pcm_bits_ == 24 ? 8388607L : 32767L;
        const int shift = 32 - pcm_bits_;
        for (size_t i = 0; i < n; ++i) {
            float x = interleaved[i];
            if (std::isnan(x)) {
                x = 0.0f;
                ++nan_zeroed_;
            } else if (x > 1.0f || x < -1.0f) {
                x = x > 0.0f ? 1.0f : -1.0f;
                ++clipped_;
            }
            if (pcm) {
                // The integer the file holds, and the level it stands for
                // (exact in a float: at most 24 bits).
                const long q = std::min(std::lrint(x * scale), top);
                pcm[i] = int(static_cast<uint32_t>(q) << shift);
                x = float(q) / scale;
            }
            out[i] = x;
        }
        // Unclipped float samples are the ones given: signal_ measures them.
        written_.add(out, n);
    }
    pending_ += frames;
    frames_ += int64_t(frames);
    if (pending_ >= flush_frames_) flush();
}

void AudioWriter::flush() {
    if (pending_ == 0) return;
    const size_t frames = pending_;
    pending_ = 0;
    put(out_.data(), frames);
}

void AudioWriter::put(const float *samples, size_t frames) {
    const sf_count_t done = pcm_bits_ ? sf_writef_int(sf_, pcm_.data(), sf_count_t(frames))
                                      : sf_writef_float(sf_, samples, sf_count_t(frames));
    if (done != sf_count_t(frames)) {
        const std::string why = sf_strerror(sf_);
        abort();
        throw OutputFileError("cannot write " + file_->path() + ": " + why);
    }
}

void AudioWriter::finish() {
    if (!sf_) {
        if (file_->finished()) return;
        throw OutputFileError("cannot write " + file_->path() + ": the file is closed");
    }
    flush();
    // A file renamed into place is synced by OutputFile::finish, after the
    // header that sf_close writes: a sync here as well would only wait for
    // the disk twice.
    if (file_->kind() != OutputFile::Kind::replace) sf_write_sync(sf_);
    const int err = sf_error(sf_);
    const std::string why = err ? sf_strerror(sf_) : "";
    const int rc = sf_close(sf_);
    sf_ = nullptr;
    if (err || rc != 0) {
        file_->abort();
        throw OutputFileError("cannot write " + file_->path() + ": " + (why.empty() ? sf_error_number(rc) : why));
    }
    file_->finish();
}

void AudioWriter::abort() noexcept {
    if (sf_) sf_close(sf_);
    sf_ = nullptr;
    if (file_) file_->abort();
}

void write_audio(const std::string &path, const std::vector<float> &stereo, int sample_rate,
                 SampleFormat format, Container container) {
    AudioWriter w(path, sample_rate, format, container, 2);
    w.write(stereo.data(), stereo.size() / 2);
    w.finish();
}

}  // namespace torvu::host
