/* The interface header must compile as plain C11 without warnings. */
#include <zq_plugin.h>
#include <stdio.h>
#include <string.h>

/* The fixed words are constant expressions in C: they initialise statics. */
static const zq_plugin_info_s fixed_words = {
    .head_word = ZQ_PLUGIN_HEAD_WORD, .word_a = ZQ_PLUGIN_WORD_A, .word_b = ZQ_PLUGIN_WORD_B};

static int32_t word_at(const zq_plugin_info_s *d, size_t offset) {
    int32_t w;
    memcpy(&w, (const unsigned char *)d + offset, sizeof w);
    return w;
}

int main(void) {
    /* A C host sees the same layout as the plugins do. */
    int ok = sizeof(zq_plugin_info_s) == 496 && offsetof(zq_plugin_info_s, update_lut) == 368 &&
             sizeof(zq_plugin_shared_s) == 128 && sizeof(zq_plugin_voice_s) == 112;
    printf("%s\n", ok ? "layout ok" : "layout mismatch");
    /* Every descriptor holds 2 at byte 0, 2 at byte 40 and 1 at byte 44. */
    const int words = word_at(&fixed_words, 0) == 2 && word_at(&fixed_words, 40) == 2 &&
                      word_at(&fixed_words, 44) == 1;
    printf("%s\n", words ? "fixed words ok" : "fixed words wrong");
    return ok && words ? 0 : 1;
}
