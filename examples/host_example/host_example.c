/*
 * host_example.c - the smallest complete host of the zq_plugin interface.
 *
 *   host_example LIBRARY [NOTE]
 *
 * Loads a plugin library, prints its descriptor, plays one note (MIDI note
 * NOTE, 69 when left out) on one voice for one second at 48 kHz in blocks
 * of 256 frames, and prints the peak and the RMS level of what it rendered.
 * It follows the calling order of zq_plugin.h step by step, passes an input
 * buffer (silence) to every block and starts the note with a zero-frame
 * block, as every host must.
 *
 * Exit status: 0 rendered, 1 the plugin rendered NaN or infinity, 2 wrong
 * arguments, 3 a library that cannot be loaded or used.
 *
 * Build (Linux):  cc $(pkg-config --cflags zq-plugin) host_example.c -o host_example -ldl -lm
 */
#include <zq_plugin.h>

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#define SAMPLE_RATE 48000.0f
#define BLOCK_FRAMES 256u
#define TOTAL_FRAMES 48000u

enum { EXIT_RENDERED = 0, EXIT_NOT_FINITE = 1, EXIT_USAGE = 2, EXIT_LOAD = 3 };

/* --- the library -------------------------------------------------------------- */

static zq_plugin_init_fn open_entry(const char *path, const char *name, void **handle) {
#if defined(_WIN32)
    HMODULE lib = LoadLibraryA(path);
    if (!lib) {
        fprintf(stderr, "host_example: cannot load %s (error %lu)\n", name,
                (unsigned long)GetLastError());
        return NULL;
    }
    FARPROC sym = GetProcAddress(lib, ZQ_PLUGIN_ENTRY_NAME);
    *handle = lib;
#else
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "host_example: cannot load %s: %s\n", name, dlerror());
        return NULL;
    }
    void *sym = dlsym(lib, ZQ_PLUGIN_ENTRY_NAME);
    *handle = lib;
#endif
    if (!sym) {
        fprintf(stderr, "host_example: %s does not export " ZQ_PLUGIN_ENTRY_NAME "\n", name);
        return NULL;
    }
    /* The loaders return the address as an object pointer; copying its bytes
     * is the portable way to make a function pointer of it. */
    zq_plugin_init_fn init;
    memcpy(&init, &sym, sizeof init);
    return init;
}

/* A bare file name would be looked up on the loader's search path; load the
 * file the user named instead, from the current folder. Null when memory
 * runs out; the caller frees the result. */
static char *as_file_path(const char *path) {
#if defined(_WIN32)
    const char *here = ".\\";
    const int bare = !strpbrk(path, "\\/:");
#else
    const char *here = "./";
    const int bare = !strchr(path, '/');
#endif
    const size_t len = strlen(path);
    char *p = (char *)malloc(len + 3);
    if (!p) return NULL;
    if (bare) {
        memcpy(p, here, 2);
        memcpy(p + 2, path, len + 1);
    } else {
        memcpy(p, path, len + 1);
    }
    return p;
}

/* Opens the library and finds its entry point; null (and a message) when
 * either fails. */
static zq_plugin_init_fn open_plugin(const char *name, void **handle) {
    char *path = as_file_path(name);
    if (!path) {
        fprintf(stderr, "host_example: out of memory\n");
        return NULL;
    }
    zq_plugin_init_fn init = open_entry(path, name, handle);
    free(path);
    return init;
}

static void close_plugin(void *handle) {
    if (!handle) return;
#if defined(_WIN32)
    FreeLibrary((HMODULE)handle);
#else
    dlclose(handle);
#endif
}

/* The 15 slots every usable plugin fills; a descriptor missing one is
 * refused before anything is called. */
static const char *missing_slot(const zq_plugin_info_s *d) {
    if (!d->shared_new) return "shared_new";
    if (!d->shared_delete) return "shared_delete";
    if (!d->voice_new) return "voice_new";
    if (!d->voice_delete) return "voice_delete";
    if (!d->set_sample_rate) return "set_sample_rate";
    if (!d->get_param_name) return "get_param_name";
    if (!d->get_param_reset) return "get_param_reset";
    if (!d->get_param_value) return "get_param_value";
    if (!d->set_param_value) return "set_param_value";
    if (!d->get_mod_name) return "get_mod_name";
    if (!d->set_mod_value) return "set_mod_value";
    if (!d->prepare_block) return "prepare_block";
    if (!d->note_on) return "note_on";
    if (!d->process_replace) return "process_replace";
    if (!d->plugin_exit) return "plugin_exit";
    return NULL;
}

static const char *text_or_null(const char *s) { return s ? s : "(null)"; }

/* --- arguments ------------------------------------------------------------------ */

/* A whole number from 0 to 127, nothing else. */
static int parse_note(const char *text, int *note) {
    char *end = NULL;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 127) return 0;
    *note = (int)v;
    return 1;
}

/* --- the host ------------------------------------------------------------------- */

int main(int argc, char **argv) {
    int note = 69;
    if (argc < 2 || argc > 3 || (argc == 3 && !parse_note(argv[2], &note))) {
        fprintf(stderr, "usage: host_example LIBRARY [NOTE]   (NOTE: a MIDI note, 0 to 127)\n");
        return EXIT_USAGE;
    }

    /* 1. The entry point gives the descriptor; check it before use. */
    void *lib = NULL;
    zq_plugin_init_fn init = open_plugin(argv[1], &lib);
    if (!init) {
        close_plugin(lib);
        return EXIT_LOAD;
    }
    zq_plugin_info_s *info = init(0);
    if (!info) {
        fprintf(stderr, "host_example: %s gave no descriptor\n", argv[1]);
        close_plugin(lib);
        return EXIT_LOAD;
    }
    const char *missing = missing_slot(info);
    if (missing) {
        /* Without plugin_exit the descriptor cannot be released: leave it. */
        fprintf(stderr, "host_example: %s leaves the required slot %s null\n", argv[1], missing);
        if (info->plugin_exit) info->plugin_exit(info);
        close_plugin(lib);
        return EXIT_LOAD;
    }
    printf("plugin: %s (%s)\n", text_or_null(info->name), text_or_null(info->id));
    for (uint32_t i = 0; i < info->num_params; ++i)
        printf("  parameter %u: %s, reset %g\n", (unsigned)i,
               text_or_null(info->get_param_name(info, i)), (double)info->get_param_reset(info, i));
    for (uint32_t i = 0; i < info->num_mods; ++i)
        printf("  modulation %u: %s\n", (unsigned)i, text_or_null(info->get_mod_name(info, i)));

    /* 2-3. One instance and one voice bound to it, with its sample rate. */
    float *input = (float *)calloc(BLOCK_FRAMES, sizeof(float)); /* silence */
    float *output = (float *)calloc(2 * BLOCK_FRAMES, sizeof(float));
    zq_plugin_shared_s *inst = info->shared_new(info);
    zq_plugin_voice_s *v = inst ? info->voice_new(info, 0) : NULL;
    if (!input || !output || !inst || !v) {
        fprintf(stderr, "host_example: out of memory\n");
        if (inst) info->shared_delete(inst);
        info->plugin_exit(info);
        close_plugin(lib);
        free(input);
        free(output);
        return EXIT_LOAD;
    }
    v->shared = inst; /* before any other call on the voice */
    info->set_sample_rate(v, SAMPLE_RATE);

    /* 4. The note: note_on clears the modulation values, so they are set
     * after it (all zero here; info->set_mod_value(v, index, value, 0) for
     * others). Then a zero-frame block puts every ramp on its target. */
    const float pitch = (float)note;
    const float freq_hz = (float)(440.0 * pow(2.0, (note - 69) / 12.0));
    info->note_on(v, 0, (uint8_t)note, 1.0f);
    info->prepare_block(v, 0, freq_hz, pitch, 0.0f, 0.0f);
    info->process_replace(v, 1, input, output, 0);

    /* 5. Blocks: prepare_block and process_replace with the same count. */
    float peak = 0.0f;
    double sum_squares = 0.0;
    int finite = 1;
    for (uint32_t done = 0; done < TOTAL_FRAMES; done += BLOCK_FRAMES) {
        const uint32_t n = TOTAL_FRAMES - done < BLOCK_FRAMES ? TOTAL_FRAMES - done : BLOCK_FRAMES;
        info->prepare_block(v, n, freq_hz, pitch, 0.0f, 0.0f);
        info->process_replace(v, 1, input, output, n);
        for (uint32_t i = 0; i < 2 * n; ++i) {
            const float x = output[i];
            if (!isfinite(x)) finite = 0;
            if (fabsf(x) > peak) peak = fabsf(x);
            sum_squares += (double)x * (double)x;
        }
    }
    const double rms = sqrt(sum_squares / (2.0 * TOTAL_FRAMES));

    /* 6. Tear-down: voice, instance, descriptor, then the library. */
    info->voice_delete(v);
    info->shared_delete(inst);
    info->plugin_exit(info);
    close_plugin(lib);
    free(input);
    free(output);

    if (!finite) {
        fprintf(stderr, "host_example: the plugin rendered NaN or infinity\n");
        return EXIT_NOT_FINITE;
    }
    printf("note %d (%.9g Hz): %u frames at %g Hz, peak %.9g, rms %.17g\n", note, (double)freq_hz,
           (unsigned)TOTAL_FRAMES, (double)SAMPLE_RATE, (double)peak, rms);
    return EXIT_RENDERED;
}
