/* fp-baseline: NBIS (mindtct + bozorth3) inside Debian's libfprint, driven
 * through the library's virtual image device, as a measuring stick for the
 * accuracy report. Nothing of the driver links this; see README.
 *
 *   fp-baseline probe A.pgm B.pgm   enrol A, identify A (must match) and B
 *                                   (must not); exit 0 when both hold
 *   fp-baseline run DIR             trials of DIR/trials.txt -> DIR/baseline.txt
 *   fp-baseline speed DIR           identify timing -> DIR/speed.txt
 *   fp-baseline minutiae DIR        mindtct's minutiae per image -> DIR/minutiae.txt
 *
 * DIR is written by accuracy_export: set.txt, trials.txt, fFFFF_iII.pgm.
 */
#include <errno.h>
#include <fprint.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#define OP_TIMEOUT_S 30

typedef struct {
    int w, h;
    unsigned char *px;
} Image;

/* ------------------------------------------------------------ images */

static int load_pgm(const char *path, Image *img)
{
    FILE *f = fopen(path, "rb");
    int maxv = 0;
    if (f == NULL) {
        return -1;
    }
    if (fscanf(f, "P5 %d %d %d", &img->w, &img->h, &maxv) != 3 || img->w <= 0 || img->h <= 0 ||
        img->w > 4096 || img->h > 4096 || maxv != 255 || fgetc(f) == EOF) {
        fclose(f);
        return -1;
    }
    const size_t n = (size_t)img->w * (size_t)img->h;
    img->px = malloc(n);
    if (img->px == NULL || fread(img->px, 1, n, f) != n) {
        free(img->px);
        img->px = NULL;
        fclose(f);
        return -1;
    }
    fclose(f);
    return 0;
}

/* ------------------------------------------------------------ the device
 * The library listens on the Unix socket named by FP_VIRTUAL_IMAGE once the
 * device is open; one image is two native ints (width, height) and the grey
 * bytes. An image that arrives while the device is not capturing is dropped,
 * so each image is sent only when the device asks for a finger. */

static const char *g_sock;
static int g_fd = -1;
static GAsyncQueue *g_outbox;  /* Image* to the writer thread */
static const Image **g_next;   /* the captures still to offer, NULL-ended */
static GCancellable *g_cancel; /* of the running operation */
static int g_offered;          /* images sent in the running operation */

static int send_all(const void *p, size_t n)
{
    const unsigned char *b = p;
    while (n > 0) {
        const ssize_t k = write(g_fd, b, n);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return -1;
        }
        b += k;
        n -= (size_t)k;
    }
    return 0;
}

static gpointer writer(gpointer unused)
{
    (void)unused;
    for (;;) {
        const Image *img = g_async_queue_pop(g_outbox);
        if (g_fd < 0) {
            struct sockaddr_un a;
            memset(&a, 0, sizeof a);
            a.sun_family = AF_UNIX;
            snprintf(a.sun_path, sizeof a.sun_path, "%s", g_sock);
            g_fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (g_fd < 0 || connect(g_fd, (struct sockaddr *)&a, sizeof a) != 0) {
                perror("fp-baseline: connect");
                exit(3);
            }
        }
        const int hdr[2] = {img->w, img->h};
        if (send_all(hdr, sizeof hdr) != 0 || send_all(img->px, (size_t)img->w * (size_t)img->h) != 0) {
            perror("fp-baseline: write");
            exit(3);
        }
    }
    return NULL;
}

static void on_finger_status(GObject *dev, GParamSpec *property, gpointer unused)
{
    (void)property;
    (void)unused;
    const FpFingerStatusFlags f = fp_device_get_finger_status(FP_DEVICE(dev));
    if ((f & FP_FINGER_STATUS_NEEDED) == 0 || (f & FP_FINGER_STATUS_PRESENT) != 0) {
        return;
    }
    if (g_next != NULL && *g_next != NULL) {
        g_async_queue_push(g_outbox, (gpointer)*g_next);
        ++g_next;
        ++g_offered;
    } else if (g_cancel != NULL) {
        g_cancellable_cancel(g_cancel); /* out of captures */
    }
}

static gboolean on_watchdog(gpointer c)
{
    g_cancellable_cancel(c);
    return G_SOURCE_REMOVE;
}

static FpDevice *open_device(FpContext **ctx)
{
    *ctx = fp_context_new();
    GPtrArray *devs = fp_context_get_devices(*ctx);
    FpDevice *dev = NULL;
    for (guint i = 0; devs != NULL && i < devs->len; ++i) {
        FpDevice *d = g_ptr_array_index(devs, i);
        if (strcmp(fp_device_get_driver(d), "virtual_image") == 0) {
            dev = d;
        }
    }
    if (dev == NULL) {
        fprintf(stderr, "fp-baseline: no virtual_image device (is FP_VIRTUAL_IMAGE set?)\n");
        return NULL;
    }
    GError *e = NULL;
    if (!fp_device_open_sync(dev, NULL, &e)) {
        fprintf(stderr, "fp-baseline: open: %s\n", e->message);
        g_error_free(e);
        return NULL;
    }
    g_outbox = g_async_queue_new();
    g_thread_new("writer", writer, NULL);
    g_signal_connect(dev, "notify::finger-status", G_CALLBACK(on_finger_status), NULL);
    return dev;
}

static void begin(const Image **captures)
{
    g_next = captures;
    g_offered = 0;
    g_cancel = g_cancellable_new();
}

static guint arm_watchdog(void)
{
    return g_timeout_add_seconds(OP_TIMEOUT_S, on_watchdog, g_cancel);
}

static void end(guint watchdog)
{
    if (!g_cancellable_is_cancelled(g_cancel)) {
        g_source_remove(watchdog);
    }
    g_clear_object(&g_cancel);
    g_next = NULL;
}

/* The library models the sensor's temperature and refuses to work when it
 * deems it hot (FP_DEVICE_ERROR_TOO_HOT); long runs must let it cool. */
static int wait_cool(FpDevice *dev)
{
    const double limit = 20 * 60;
    double waited = 0;
    while (fp_device_get_temperature(dev) != FP_TEMPERATURE_COLD) {
        if (waited > limit) {
            fprintf(stderr, "fp-baseline: the device did not cool down in %.0f s\n", limit);
            return -1;
        }
        while (g_main_context_iteration(NULL, FALSE)) {
        }
        g_usleep(100000);
        waited += 0.1;
    }
    return 0;
}

static gboolean too_hot(const GError *e)
{
    return e != NULL && e->domain == FP_DEVICE_ERROR && e->code == FP_DEVICE_ERROR_TOO_HOT;
}

/* Enrols one print from the captures starting at *cursor (a retry takes the
 * next capture); NULL when the captures run out first. */
static FpPrint *enrol_print(FpDevice *dev, const Image **captures, int *cursor)
{
    for (int attempt = 0;; ++attempt) {
        begin(captures + *cursor);
        const guint wd = arm_watchdog();
        GError *e = NULL;
        FpPrint *p = fp_device_enroll_sync(dev, fp_print_new(dev), g_cancel, NULL, NULL, &e);
        *cursor += g_offered;
        end(wd);
        const gboolean hot = too_hot(e);
        if (e != NULL) {
            g_error_free(e);
        }
        if (!hot || attempt == 3 || wait_cool(dev) != 0) {
            return p;
        }
    }
}

/* 1 match, 0 no match, -1 the probe could not be processed (retry). */
static int identify(FpDevice *dev, GPtrArray *gallery, const Image *probe)
{
    const Image *one[2] = {probe, NULL};
    GError *e = NULL;
    FpPrint *match = NULL;
    gboolean ok = FALSE;
    for (int attempt = 0; attempt < 4; ++attempt) {
        begin(one);
        const guint wd = arm_watchdog();
        ok = fp_device_identify_sync(dev, gallery, g_cancel, NULL, NULL, &match, NULL, &e);
        end(wd);
        if (!too_hot(e) || attempt == 3 || wait_cool(dev) != 0) {
            break;
        }
        g_clear_error(&e);
    }
    if (e != NULL) {
        /* A retry (too few minutiae) is the probe's failure; anything else
         * is the device's and is said, a few times. */
        static int said;
        if (e->domain != FP_DEVICE_RETRY && said < 5) {
            fprintf(stderr, "fp-baseline: identify: %s\n", e->message);
            ++said;
        }
        g_error_free(e);
    }
    if (!ok) {
        return -1;
    }
    const int r = match != NULL;
    g_clear_object(&match);
    return r;
}

/* ------------------------------------------------------------ data sets */

typedef struct {
    unsigned fingers, impressions, enrol;
    Image *img; /* fingers x impressions */
} Set;

static int read_set(const char *dir, Set *s)
{
    char path[4096];
    snprintf(path, sizeof path, "%s/set.txt", dir);
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        return -1;
    }
    char key[64];
    unsigned v = 0;
    s->fingers = s->impressions = s->enrol = 0;
    while (fscanf(f, "%63s %u", key, &v) == 2) {
        if (strcmp(key, "fingers") == 0) {
            s->fingers = v;
        } else if (strcmp(key, "impressions") == 0) {
            s->impressions = v;
        } else if (strcmp(key, "enrol") == 0) {
            s->enrol = v;
        }
    }
    fclose(f);
    if (s->fingers == 0 || s->fingers > 100000 || s->impressions == 0 || s->impressions > 1000 ||
        s->enrol > s->impressions) {
        return -1;
    }
    s->img = calloc((size_t)s->fingers * s->impressions, sizeof(Image));
    if (s->img == NULL) {
        return -1;
    }
    for (unsigned fi = 0; fi < s->fingers; ++fi) {
        for (unsigned i = 0; i < s->impressions; ++i) {
            snprintf(path, sizeof path, "%s/f%04u_i%02u.pgm", dir, fi, i);
            if (load_pgm(path, &s->img[(size_t)fi * s->impressions + i]) != 0) {
                fprintf(stderr, "fp-baseline: cannot read %s\n", path);
                return -1;
            }
        }
    }
    return 0;
}

/* The prints of every finger: floor(enrol / S) prints of S captures each. */
static GPtrArray **enrol_all(FpDevice *dev, const Set *s)
{
    const int stages = fp_device_get_nr_enroll_stages(dev);
    GPtrArray **g = calloc(s->fingers, sizeof *g);
    const Image **caps = calloc(s->enrol + 1, sizeof *caps);
    for (unsigned fi = 0; fi < s->fingers; ++fi) {
        for (unsigned i = 0; i < s->enrol; ++i) {
            caps[i] = &s->img[(size_t)fi * s->impressions + i];
        }
        caps[s->enrol] = NULL;
        g[fi] = g_ptr_array_new_with_free_func(g_object_unref);
        int cursor = 0;
        for (int k = 0; k < (int)s->enrol / stages; ++k) {
            FpPrint *p = enrol_print(dev, caps, &cursor);
            if (p == NULL) {
                break;
            }
            g_ptr_array_add(g[fi], p);
        }
    }
    free(caps);
    return g;
}

static int cmd_run(FpDevice *dev, const char *dir)
{
    Set s;
    if (read_set(dir, &s) != 0) {
        fprintf(stderr, "fp-baseline: bad data set in %s\n", dir);
        return 2;
    }
    GPtrArray **g = enrol_all(dev, &s);
    char path[4096], tmp[4200];
    snprintf(path, sizeof path, "%s/trials.txt", dir);
    FILE *in = fopen(path, "r");
    snprintf(path, sizeof path, "%s/baseline.txt", dir);
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *out = fopen(tmp, "w");
    if (in == NULL || out == NULL) {
        fprintf(stderr, "fp-baseline: cannot open trials or results in %s\n", dir);
        return 2;
    }
    fprintf(out, "# probe_finger probe_impression template_finger outcome"
                 " (1 match, 0 no match, -1 probe not processed, -2 finger not enrolled)\n");
    fprintf(out, "stages %d\n", fp_device_get_nr_enroll_stages(dev));
    for (unsigned fi = 0; fi < s.fingers; ++fi) {
        fprintf(out, "prints %u %u\n", fi, g[fi]->len);
    }
    unsigned pf, pi, tf, n = 0;
    while (fscanf(in, "%u %u %u", &pf, &pi, &tf) == 3) {
        if (pf >= s.fingers || tf >= s.fingers || pi >= s.impressions) {
            fprintf(stderr, "fp-baseline: trial out of range\n");
            return 2;
        }
        const int r = g[tf]->len == 0 ? -2 : identify(dev, g[tf], &s.img[(size_t)pf * s.impressions + pi]);
        fprintf(out, "trial %u %u %u %d\n", pf, pi, tf, r);
        ++n;
    }
    fclose(in);
    if (fclose(out) != 0 || rename(tmp, path) != 0) {
        return 2;
    }
    printf("fp-baseline: %u trials -> %s\n", n, path);
    return 0;
}

static double now_s(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Mean identify time of impostor probes against a gallery of `n` prints:
 * prints of the first fingers, probes of the last ones (never in the
 * gallery). Probes the library cannot process are not timed. */
static double time_identify(FpDevice *dev, const Set *s, GPtrArray **g, unsigned n, unsigned probes,
                            unsigned *done)
{
    GPtrArray *gallery = g_ptr_array_new();
    unsigned fi = 0;
    for (; fi < s->fingers && gallery->len < n; ++fi) {
        for (guint k = 0; k < g[fi]->len && gallery->len < n; ++k) {
            g_ptr_array_add(gallery, g_ptr_array_index(g[fi], k));
        }
    }
    const unsigned firstProbeFinger = fi, perFinger = s->impressions - s->enrol;
    *done = 0;
    double t = 0;
    for (unsigned k = 0; gallery->len == n && *done < probes && k < (s->fingers - firstProbeFinger) * perFinger;
         ++k) {
        const unsigned pf = s->fingers - 1 - k / perFinger;
        if (pf < firstProbeFinger) {
            break;
        }
        const Image *probe = &s->img[(size_t)pf * s->impressions + s->enrol + k % perFinger];
        const double t0 = now_s();
        if (identify(dev, gallery, probe) == 0) {
            t += now_s() - t0;
            ++*done;
        }
    }
    const unsigned used = gallery->len;
    g_ptr_array_free(gallery, TRUE);
    return *done != 0 && used == n ? t / *done : -1;
}

static int cmd_speed(FpDevice *dev, const char *dir)
{
    Set s;
    if (read_set(dir, &s) != 0 || s.impressions <= s.enrol) {
        fprintf(stderr, "fp-baseline: bad data set in %s\n", dir);
        return 2;
    }
    GPtrArray **g = enrol_all(dev, &s);
    unsigned d1 = 0, d50 = 0;
    /* Every figure is the best of three passes, against load from elsewhere. */
    double t1 = -1, t50 = -1;
    for (int pass = 0; pass < 3; ++pass) {
        const double a = time_identify(dev, &s, g, 1, 40, &d1), b = time_identify(dev, &s, g, 50, 40, &d50);
        t1 = t1 < 0 || (a >= 0 && a < t1) ? a : t1;
        t50 = t50 < 0 || (b >= 0 && b < t50) ? b : t50;
    }
    const int stages = fp_device_get_nr_enroll_stages(dev);
    if (t1 < 0 || t50 < 0) {
        fprintf(stderr, "fp-baseline: speed run failed (too few prints or processable probes in %s)\n", dir);
        return 2;
    }
    char path[4096];
    snprintf(path, sizeof path, "%s/speed.txt", dir);
    FILE *out = fopen(path, "w");
    if (out == NULL) {
        return 2;
    }
    const double per_sample = (t50 - t1) / (49.0 * stages);
    fprintf(out, "stages %d\nidentify_1 %.9f\nidentify_50 %.9f\nper_sample %.9f\nextract %.9f\nprobes %u %u\n",
            stages, t1, t50, per_sample, t1 - stages * per_sample, d1, d50);
    fclose(out);
    printf("fp-baseline: per sample %.3f ms, extraction %.3f ms\n", per_sample * 1e3,
           (t1 - stages * per_sample) * 1e3);
    return 0;
}

static int cmd_probe(FpDevice *dev, const char *a, const char *b)
{
    Image ia, ib;
    if (load_pgm(a, &ia) != 0 || load_pgm(b, &ib) != 0) {
        fprintf(stderr, "fp-baseline: cannot read the probe images\n");
        return 2;
    }
    const int stages = fp_device_get_nr_enroll_stages(dev);
    const Image **caps = calloc((size_t)stages + 1, sizeof *caps);
    for (int i = 0; i < stages; ++i) {
        caps[i] = &ia;
    }
    int cursor = 0;
    FpPrint *p = enrol_print(dev, caps, &cursor);
    if (p == NULL || cursor != stages) {
        fprintf(stderr, "fp-baseline: probe: enrolment of %d captures failed\n", stages);
        return 1;
    }
    GPtrArray *g = g_ptr_array_new();
    g_ptr_array_add(g, p);
    const int same = identify(dev, g, &ia), other = identify(dev, g, &ib);
    printf("fp-baseline: probe: %d enrol stages; same image %s, other image %s\n", stages,
           same == 1 ? "matched" : "NOT matched", other == 0 ? "not matched" : "MATCHED");
    return same == 1 && other == 0 ? 0 : 1;
}

/* ------------------------------------------------------------ minutiae
 * What the baseline's detector finds on each image, without the device:
 * "minutiae F I N" per image and "m F I X Y" for the sample images (the
 * first probe impression of fingers 0-3). */

static void detected(GObject *src, GAsyncResult *res, gpointer done)
{
    GError *err = NULL;
    if (!fp_image_detect_minutiae_finish(FP_IMAGE(src), res, &err)) {
        g_clear_error(&err); /* no minutiae: counted as none */
    }
    *(int *)done = 1;
}

static int cmd_minutiae(const char *dir)
{
    Set s;
    if (read_set(dir, &s) != 0) {
        fprintf(stderr, "fp-baseline: bad data set in %s\n", dir);
        return 2;
    }
    char path[4096], tmp[4200];
    snprintf(path, sizeof path, "%s/minutiae.txt", dir);
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE *out = fopen(tmp, "w");
    if (out == NULL) {
        return 2;
    }
    for (unsigned fi = 0; fi < s.fingers; ++fi) {
        for (unsigned i = 0; i < s.impressions; ++i) {
            const Image *im = &s.img[(size_t)fi * s.impressions + i];
            FpImage *fp = fp_image_new(im->w, im->h);
            gsize len = 0;
            /* The image's own pixel buffer, filled before detection. */
            guchar *px = (guchar *)fp_image_get_data(fp, &len);
            memcpy(px, im->px, len < (gsize)im->w * (gsize)im->h ? len : (gsize)im->w * (gsize)im->h);
            int done = 0;
            fp_image_detect_minutiae(fp, NULL, detected, &done);
            while (!done) {
                g_main_context_iteration(NULL, TRUE);
            }
            GPtrArray *m = fp_image_get_minutiae(fp);
            const unsigned n = m == NULL ? 0 : m->len;
            fprintf(out, "minutiae %u %u %u\n", fi, i, n);
            for (unsigned k = 0; fi < 4 && i == s.enrol && k < n; ++k) {
                gint x = 0, y = 0;
                fp_minutia_get_coords(g_ptr_array_index(m, k), &x, &y);
                fprintf(out, "m %u %u %d %d\n", fi, i, x, y);
            }
            g_object_unref(fp);
        }
    }
    if (fclose(out) != 0 || rename(tmp, path) != 0) {
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "minutiae") == 0) {
        return cmd_minutiae(argv[2]);
    }
    if (argc < 3 || (strcmp(argv[1], "probe") == 0 && argc != 4)) {
        fprintf(stderr, "usage: fp-baseline probe A.pgm B.pgm | run DIR | speed DIR | minutiae DIR\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* Each process gets its own socket, so several can run side by side. */
    char tmpl[] = "/tmp/fp-baseline-XXXXXX";
    if (mkdtemp(tmpl) == NULL) {
        perror("fp-baseline: mkdtemp");
        return 2;
    }
    char sock[sizeof tmpl + 8];
    snprintf(sock, sizeof sock, "%s/sock", tmpl);
    g_sock = sock;
    setenv("FP_VIRTUAL_IMAGE", sock, 1);
    FpContext *ctx = NULL;
    FpDevice *dev = open_device(&ctx);
    int rc = 2;
    if (dev != NULL) {
        if (strcmp(argv[1], "probe") == 0) {
            rc = cmd_probe(dev, argv[2], argv[3]);
        } else if (strcmp(argv[1], "run") == 0) {
            rc = cmd_run(dev, argv[2]);
        } else if (strcmp(argv[1], "speed") == 0) {
            rc = cmd_speed(dev, argv[2]);
        }
    }
    unlink(sock);
    rmdir(tmpl);
    /* The writer thread may still block on the socket: leave without
     * tearing the library down under it. */
    _exit(rc);
}
