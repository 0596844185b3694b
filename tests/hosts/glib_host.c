/*
 * A GLib program with its main loop running, as a desktop program is: it
 * logs in by fingerprint and reads a certificate on its main thread, from
 * the loop, and then again on a worker thread while the loop goes on. The
 * libraries must bring no toolkit into it and never touch its loop.
 * Exit status 0 when every call succeeded and no Qt or GTK library was ever
 * mapped into this process.
 */
#include <glib.h>
#include <stdio.h>
#include <string.h>

#include <zolav/ZOLAV_api.h>

static GMainLoop* loop;
static int failures;
static int ticks;

static int Session(const char* where) {
    int32_t session = 0;
    uint8_t der[2048];
    int32_t length = 0;
    int32_t r = bioOpenin(&session);
    if (r == 0) r = bioLoginBioAuth(session);
    if (r == 0) r = bioGetCertificate(session, 1, 1, der, &length);
    bioCloseOut();
    printf("%s: %d (%d bytes)\n", where, (int)r, (int)length);
    return r == 0 && length > 0 ? 0 : 1;
}

static int MapsToolkit(void) {
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    int found = 0;
    while (maps != NULL && fgets(line, sizeof line, maps) != NULL)
        if (strstr(line, "libQt") != NULL || strstr(line, "libgtk") != NULL || strstr(line, "libgdk") != NULL) {
            fprintf(stderr, "mapped: %s", line);
            found = 1;
        }
    if (maps != NULL) fclose(maps);
    return found;
}

static gpointer Worker(gpointer unused) {
    (void)unused;
    failures += Session("worker thread");
    return NULL;
}

static gboolean Tick(gpointer unused) {
    (void)unused;
    ++ticks;  /* the loop keeps running while the worker waits for the token */
    return G_SOURCE_CONTINUE;
}

static gboolean OnMain(gpointer unused) {
    (void)unused;
    failures += Session("main thread");
    GThread* worker = g_thread_new("worker", Worker, NULL);
    g_timeout_add(5, Tick, NULL);
    /* Joined from the loop, so that the loop runs while the worker works. */
    g_idle_add_full(G_PRIORITY_LOW, (GSourceFunc)g_main_loop_quit, loop, NULL);
    g_thread_join(worker);
    return G_SOURCE_REMOVE;
}

int main(void) {
    loop = g_main_loop_new(NULL, FALSE);
    g_idle_add(OnMain, NULL);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    failures += MapsToolkit();
    return failures == 0 ? 0 : 1;
}
