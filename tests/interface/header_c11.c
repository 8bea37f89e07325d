/* The interface header must compile as plain C11 without warnings. */
#include <zq_plugin.h>
#include <stdio.h>

int main(void) {
    /* A C host sees the same layout as the plugins do. */
    int ok = sizeof(zq_plugin_info_s) == 496 && offsetof(zq_plugin_info_s, update_lut) == 368 &&
             sizeof(zq_plugin_shared_s) == 128 && sizeof(zq_plugin_voice_s) == 112;
    printf("%s\n", ok ? "layout ok" : "layout mismatch");
    return ok ? 0 : 1;
}
