/* ostrax.h - C interface of libostrax, the device-bus framework.
 *  - All texts are NUL-terminated UTF-8. Fixed-size fields are cut at the
 *    last whole UTF-8 sequence that fits (size - 1 bytes).
 *  - Every function returns OSTRAX_OK (0) on success unless it says otherwise.
 *  - Callbacks run on framework threads and must return OSTRAX_OK.
 *  - The framework never holds one of its own locks while it calls a callback
 *    or the log handler. */
#ifndef OSTRAX_H
#define OSTRAX_H
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <time.h>
#ifdef __cplusplus
extern "C" {
#endif
#if defined(__GNUC__)
#define OSTRAX_API __attribute__((visibility("default")))
#define OSTRAX_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define OSTRAX_API
#define OSTRAX_PRINTF(fmt, args)
#endif

/* ---- versions and sizes ---- */
#define OSTRAX_VERSION_MAJOR 2
#define OSTRAX_VERSION_MINOR 0
#define OSTRAX_BUILD 177
#define OSTRAX_VERSION 0x200        /* bus protocol 2.0: (major << 8) | minor */
#define OSTRAX_VERSION_INDI 0x107   /* devices reached over INDI XML 1.7 */
#define OSTRAX_NAME_SIZE 128        /* names, labels, groups, formats, hosts */
#define OSTRAX_HINTS_SIZE 512
#define OSTRAX_URL_SIZE 512
#define OSTRAX_PATH_SIZE 512
#define OSTRAX_TIMESTAMP_SIZE 32
#define OSTRAX_MAX_SUBPROCESSES 10
#define OSTRAX_DEFAULT_TCP_PORT 7624

/* ---- enumerations ---- */
typedef enum ostrax_result {
  OSTRAX_OK = 0, OSTRAX_FAILED = 1, OSTRAX_INVALID_ARGUMENT = 2,
  OSTRAX_NOT_FOUND = 3,          /* unknown device, property, driver file, planet */
  OSTRAX_NO_RESOURCES = 4,       /* table full, out of memory */
  OSTRAX_IO_ERROR = 5,           /* socket, pipe, exec, dlopen failure */
  OSTRAX_ALREADY_EXISTS = 6,     /* driver already loaded / subprocess already running */
  OSTRAX_TIMEOUT = 7,
  OSTRAX_NOT_READY = 8,          /* ostrax_start not called, server already running */
  OSTRAX_UNSUPPORTED = 9,        /* driver built for another processor or ABI */
  OSTRAX_ACCESS_DENIED = 10
} ostrax_result;
typedef enum ostrax_property_state { OSTRAX_STATE_IDLE = 0, OSTRAX_STATE_OK = 1,
  OSTRAX_STATE_BUSY = 2, OSTRAX_STATE_ALERT = 3 } ostrax_property_state;
typedef enum ostrax_property_type { OSTRAX_TYPE_NONE = 0, /* device-wide delete only */
  OSTRAX_TYPE_TEXT = 1, OSTRAX_TYPE_NUMBER = 2, OSTRAX_TYPE_SWITCH = 3,
  OSTRAX_TYPE_LIGHT = 4, OSTRAX_TYPE_BLOB = 5 } ostrax_property_type;
typedef enum ostrax_property_perm { OSTRAX_PERM_RO = 1, OSTRAX_PERM_RW = 2,
  OSTRAX_PERM_WO = 3 } ostrax_property_perm;
typedef enum ostrax_switch_rule { OSTRAX_RULE_NONE = 0, OSTRAX_RULE_ONE_OF_MANY = 1,
  OSTRAX_RULE_AT_MOST_ONE = 2, OSTRAX_RULE_ANY_OF_MANY = 3 } ostrax_switch_rule;
typedef enum ostrax_blob_mode {
  OSTRAX_BLOB_ALSO = 0,   /* values delivered with the rest of the traffic */
  OSTRAX_BLOB_NEVER = 1,  /* default for every client */
  OSTRAX_BLOB_URL = 2,    /* 2.0 devices: served inline like ALSO; url set when the source gave one */
  OSTRAX_BLOB_ONLY = 3    /* wire only (INDI "Only") */
} ostrax_blob_mode;
typedef uint32_t ostrax_log_level;
#define OSTRAX_LOG_ERROR 0u    /* always passed to the handler */
#define OSTRAX_LOG_INFO 1u
#define OSTRAX_LOG_DEBUG 2u
#define OSTRAX_LOG_TRACE 3u    /* property traces */
#define OSTRAX_LOG_TRAFFIC 4u  /* every protocol element in and out */
typedef enum ostrax_sort_order { OSTRAX_SORT_BY_LABEL = 0, OSTRAX_SORT_BY_NAME = 1 } ostrax_sort_order;

/* ---- records ---- */
typedef struct ostrax_item {
  char name[OSTRAX_NAME_SIZE];
  char label[OSTRAX_NAME_SIZE];
  char hints[OSTRAX_HINTS_SIZE];     /* "key:value;key:value", empty for INDI sources */
  union {
    struct { char *value; } text;    /* NULL: no value; read with ostrax_get_text_item_value */
    struct { char format[OSTRAX_NAME_SIZE]; /* printf format, "%...m" = sexagesimal */
             double min, max, step, value;
             double target; } number; /* last requested value; = value for INDI sources */
    struct { bool value; } sw;
    struct { ostrax_property_state value; } light;
    struct { char format[OSTRAX_NAME_SIZE];  /* ".fits", ".fits.z", ".xisf", ".raw" ... */
             char url[OSTRAX_URL_SIZE];      /* the source's URL or empty; values come inline */
             uint64_t size;                  /* bytes at value */
             void *value; } blob;            /* NULL when not delivered */
  };
} ostrax_item;

typedef struct ostrax_property {
  char device[OSTRAX_NAME_SIZE];     /* full device name ("Mount @ rig" for remote ones) */
  char name[OSTRAX_NAME_SIZE];       /* empty in a device-wide delete */
  char group[OSTRAX_NAME_SIZE];
  char label[OSTRAX_NAME_SIZE];
  char hints[OSTRAX_HINTS_SIZE];
  ostrax_property_state state;
  ostrax_property_type type;
  ostrax_property_perm perm;
  ostrax_switch_rule rule;
  double timeout;                    /* seconds, from the definition */
  char timestamp[OSTRAX_TIMESTAMP_SIZE]; /* UTC "YYYY-MM-DDTHH:MM:SS" of the last change */
  void *internal;                    /* framework bookkeeping; leave as made */
  int32_t count;                     /* number of items */
  ostrax_item items[];               /* count items follow */
} ostrax_property;

typedef struct ostrax_client ostrax_client;
typedef struct ostrax_device ostrax_device;
typedef ostrax_result (*ostrax_client_cb)(ostrax_client *client);
typedef ostrax_result (*ostrax_client_property_cb)(ostrax_client *client, ostrax_device *device,
                                                    ostrax_property *property, const char *message);
typedef ostrax_result (*ostrax_client_message_cb)(ostrax_client *client, ostrax_device *device,
                                                   const char *message);
/* Records a client receives (memory contract):
 *  - A record belongs to the framework and keeps its address from its define to its
 *    delete. A re-definition with the same items updates it in place (an update
 *    callback); one with other items deletes it and defines a new record.
 *  - Its values change only on that client's delivery thread, immediately before the
 *    define or update callback for it. Text and BLOB values are replaced, never
 *    written over; the replaced buffer is freed after that callback has returned,
 *    or, for a client with a flush callback, after the flush that ends its batch.
 *    Read a BLOB's value and size together inside the callback or flush (or a
 *    handler they wait for), not while a later update may be applied.
 *  - After the delete callback (and its batch's flush) the record stays readable
 *    for 60 s.
 *  - The device record passed to callbacks is the framework's copy of the device's
 *    name, is_remote and version; it stays valid while events refer to it.
 *  - Arrays and buffers passed to the change calls are copied before they return.
 * Callbacks of one client run on its own delivery thread, in the bus's order: a
 * define before its updates, updates of one property in the order published. BLOB
 * updates reach a client only after ostrax_enable_blob with a mode other than NEVER.
 * Delivery never holds up a device, a driver or a TCP client: events wait in the
 * client's queue. A client that keeps up gets every event. Once 1024 events (or
 * 16384 items in them) wait, the client is behind until its queue is empty again;
 * meanwhile an update with no message, of a property other than a BLOB, replaces
 * the last queued update of the same property instead of queueing (an update
 * carries the whole state, so only intermediate steps are skipped). Definitions,
 * deletions, messages, BLOB updates and updates with a message are never merged,
 * and no update is merged across one of them of its property (across a message or
 * a device-wide delete of its device), so at most one queued update per property
 * is added to the events that wait.
 * Batches (flush set): the property callbacks of up to 256 events are made in a row,
 * then flush; one wait of the client in flush (a hop to its main thread) covers
 * them all. A record may thus change again before flush returns; read values that
 * must match an event (state with a message) in its callback. An event of a BLOB
 * property ends its batch; attach, detach and send_message come only after the
 * batch before them has been flushed. Without flush, every callback is a batch of
 * its own. */
struct ostrax_client {
  char name[OSTRAX_NAME_SIZE];
  bool is_remote;                    /* false for in-process clients */
  uint32_t version;                  /* OSTRAX_VERSION */
  ostrax_result last_result;         /* written by the framework */
  void *context;                     /* the client's own */
  void *blob_modes;                  /* the framework's: BLOB mode per property */
  void *internal;                    /* the framework's */
  ostrax_client_cb attach;
  ostrax_client_property_cb define_property, update_property, delete_property;
  ostrax_client_message_cb send_message;
  ostrax_client_cb detach;
  ostrax_client_cb flush;            /* may be NULL: ends a batch of property callbacks */
};

typedef ostrax_result (*ostrax_device_cb)(ostrax_device *device);
typedef ostrax_result (*ostrax_device_request_cb)(ostrax_device *device, ostrax_client *client,
                                                   ostrax_property *property);
typedef ostrax_result (*ostrax_device_blob_cb)(ostrax_device *device, ostrax_client *client,
                                                ostrax_property *property, ostrax_blob_mode mode);
struct ostrax_device {
  char name[OSTRAX_NAME_SIZE];
  bool is_remote;                    /* true for devices mirrored from another server */
  uint32_t version;                  /* OSTRAX_VERSION, or OSTRAX_VERSION_INDI for INDI sources */
  ostrax_result last_result;
  uint64_t access_token;             /* 0: open to every client */
  void *lock;                        /* the implementer's; never taken by the framework */
  void *context;                     /* the framework's link; zero before attach */
  void *private_data;                /* the implementer's */
  ostrax_device *master_device;      /* device this one belongs to, or NULL */
  ostrax_device_cb attach;
  ostrax_device_request_cb enumerate_properties; /* property: request filter, NULL = all */
  ostrax_device_request_cb change_property;      /* property: the requested change */
  ostrax_device_blob_cb enable_blob;             /* may be NULL */
  ostrax_device_cb detach;
};

typedef struct ostrax_server_entry {
  char host[OSTRAX_NAME_SIZE];
  int32_t port;
  char name[OSTRAX_NAME_SIZE];       /* server part of the mirrored device names */
  volatile bool connected;           /* live state; entries are never freed nor reused */
  void *internal;
} ostrax_server_entry;

typedef struct ostrax_driver_descriptor ostrax_driver_descriptor;
typedef struct ostrax_driver_entry {
  char name[OSTRAX_NAME_SIZE];
  char path[OSTRAX_PATH_SIZE];
  volatile bool loaded;
  const ostrax_driver_descriptor *descriptor;
  void *context;                     /* the driver's own */
  void *internal;
} ostrax_driver_entry;

typedef struct ostrax_subprocess_entry {
  volatile bool thread_started;      /* the driver process and its reader thread run */
  char path[OSTRAX_PATH_SIZE];
  int32_t pid;
  int32_t restarts;
  void *internal;
} ostrax_subprocess_entry;

/* ---- globals ---- */
typedef void (*ostrax_log_handler)(const char *line);          /* one line, no line feed */
typedef void (*ostrax_client_count_handler)(int32_t clients);
/* A started subprocess driver ended for good: it ended unexpectedly once more after its
 * last restart, or a restart could not start it. reason is that last failure ("exited
 * with status 1", "cannot be started: No such file or directory"). Runs on a framework
 * thread, not for kill_subprocess; the entry's thread_started is false and the entry
 * is not reused before the handler returns. Keep it short. */
typedef void (*ostrax_subprocess_handler)(ostrax_subprocess_entry *entry, const char *reason);
OSTRAX_API extern ostrax_log_handler ostrax_log_message_handler; /* NULL: lines go to stderr */
OSTRAX_API extern ostrax_subprocess_handler ostrax_subprocess_given_up_handler; /* NULL: none */
OSTRAX_API extern bool ostrax_is_sandboxed;      /* true: files only under OSTRAX_CACHE_BASE */
OSTRAX_API extern int32_t ostrax_server_tcp_port; /* 0: 7624; <0: any free port; holds the
                                                      bound port while a server runs */
OSTRAX_API extern ostrax_subprocess_entry ostrax_available_subprocesses[OSTRAX_MAX_SUBPROCESSES];
static inline bool ostrax_subprocess_started(const ostrax_subprocess_entry *entry) {
  return __atomic_load_n(&entry->thread_started, __ATOMIC_ACQUIRE);
}

/* ---- start, log, trace, token ---- */
OSTRAX_API void ostrax_set_log_level(ostrax_log_level level);
OSTRAX_API ostrax_log_level ostrax_get_log_level(void);
OSTRAX_API ostrax_result ostrax_start_usb_event_handler(void);
OSTRAX_API ostrax_result ostrax_start(void);
OSTRAX_API void ostrax_shutdown(void);           /* tests and tools; the app never calls it */
OSTRAX_API ostrax_result ostrax_attach_client(ostrax_client *client);
OSTRAX_API ostrax_result ostrax_detach_client(ostrax_client *client);
/* Events waiting for an attached in-process client now, the most that ever waited
 * at once, and the updates merged into newer ones so far; NULL outputs are
 * skipped. 3: not attached. */
OSTRAX_API ostrax_result ostrax_get_client_backlog(const ostrax_client *client, uint64_t *queued,
                                                   uint64_t *peak, uint64_t *merged);
OSTRAX_API void ostrax_trace_property(const char *message, const ostrax_property *property,
                                      bool definition, bool items);
OSTRAX_API uint64_t ostrax_get_master_token(void);
OSTRAX_API void ostrax_set_master_token(uint64_t token);

/* ---- local server and remote servers ---- */
OSTRAX_API ostrax_result ostrax_server_start(ostrax_client_count_handler client_count);
OSTRAX_API void ostrax_server_shutdown(void);
OSTRAX_API ostrax_result ostrax_connect_server(const char *name, const char *host, int32_t port,
                                               ostrax_server_entry **entry);
OSTRAX_API ostrax_result ostrax_disconnect_server(ostrax_server_entry *entry);

/* ---- drivers ----
 * Library drivers are named, never given as paths: name is [A-Za-z0-9_.-] (not
 * starting with '.') and only "<folder>/<name>.so" is opened, the folders being
 * those of OSTRAX_DRIVER_PATH (absolute ones), then <exe folder>/../lib/
 * ostrax-dashboard/drivers, then <exe folder>/drivers. load_driver: 0 loaded; 6
 * (unique) or 0 (not unique) when loaded already, with the same entry; 2 bad name;
 * 3 not found; 5 not a loadable library or no descriptor; 9 built for another
 * machine or driver ABI; else what the driver's load returned. remove_driver: 0
 * unloaded (or was not loaded); otherwise the driver refused and stays loaded.
 * Entries are never freed; a library is never closed.
 * start_subprocess: 0 started; 6 that path runs already (its entry returned); 4 all
 * slots used; 5 cannot be started; an unexpected exit restarts it up to 3 times,
 * 1 s apart, then ostrax_subprocess_given_up_handler is told. kill_subprocess: closes
 * stdin, then SIGTERM, then SIGKILL to the driver's process group, 1 s apart; 0 once
 * it is gone; never waits for clients. */
OSTRAX_API ostrax_result ostrax_load_driver(const char *name, bool unique, ostrax_driver_entry **entry);
OSTRAX_API ostrax_result ostrax_remove_driver(ostrax_driver_entry *entry);
OSTRAX_API ostrax_result ostrax_find_driver_library(const char *name, char *path, size_t size);
OSTRAX_API ostrax_result ostrax_start_subprocess(const char *path, ostrax_subprocess_entry **entry);
OSTRAX_API ostrax_result ostrax_kill_subprocess(ostrax_subprocess_entry *entry);

/* ---- devices and property records ----
 * Device callbacks run on the device's own thread, one at a time, never on the
 * caller's. ostrax_attach_device queues attach and returns; the device then defines
 * its properties itself. ostrax_detach_device runs detach on that thread, deletes the
 * device's properties for every client, and returns when done (at once when called
 * from one of the device's own callbacks), so the record may be freed afterwards.
 * define/update/delete/send_message may be called from any thread; they copy the
 * record before returning. A define identical to the last one goes to no one; inside
 * enumerate_properties a changed one goes only to the asking client (a new property,
 * or one with other items, to every client). An update sends every BLOB item whose
 * value is set; clear it once sent to update the state alone. */
OSTRAX_API ostrax_result ostrax_attach_device(ostrax_device *device);
OSTRAX_API ostrax_result ostrax_detach_device(ostrax_device *device);
OSTRAX_API ostrax_property *ostrax_init_text_property(const char *device, const char *name,
    const char *group, const char *label, ostrax_property_state state, ostrax_property_perm perm,
    int32_t count);
OSTRAX_API ostrax_property *ostrax_init_number_property(const char *device, const char *name,
    const char *group, const char *label, ostrax_property_state state, ostrax_property_perm perm,
    int32_t count);
OSTRAX_API ostrax_property *ostrax_init_switch_property(const char *device, const char *name,
    const char *group, const char *label, ostrax_property_state state, ostrax_property_perm perm,
    ostrax_switch_rule rule, int32_t count);
OSTRAX_API ostrax_property *ostrax_init_light_property(const char *device, const char *name,
    const char *group, const char *label, ostrax_property_state state, int32_t count);
OSTRAX_API ostrax_property *ostrax_init_blob_property(const char *device, const char *name,
    const char *group, const char *label, ostrax_property_state state, ostrax_property_perm perm,
    int32_t count);
OSTRAX_API void ostrax_init_text_item(ostrax_item *item, const char *name, const char *label,
                                      const char *format, ...) OSTRAX_PRINTF(4, 5);
OSTRAX_API void ostrax_init_number_item(ostrax_item *item, const char *name, const char *label,
    const char *format, double min, double max, double step, double value);
OSTRAX_API void ostrax_init_switch_item(ostrax_item *item, const char *name, const char *label,
                                        bool value);
OSTRAX_API void ostrax_init_light_item(ostrax_item *item, const char *name, const char *label,
                                       ostrax_property_state value);
OSTRAX_API void ostrax_init_blob_item(ostrax_item *item, const char *name, const char *label);
OSTRAX_API void ostrax_property_sort_items(ostrax_property *property, ostrax_sort_order order);
OSTRAX_API bool ostrax_property_match(const ostrax_property *property, const ostrax_property *request);
OSTRAX_API int32_t ostrax_property_copy_values(ostrax_property *property,
                                               const ostrax_property *request, bool with_state);
OSTRAX_API void ostrax_set_switch(ostrax_property *property, ostrax_item *item, bool value);
OSTRAX_API ostrax_result ostrax_set_text_value(ostrax_item *item, const char *format, ...) OSTRAX_PRINTF(2, 3);
OSTRAX_API ostrax_result ostrax_set_blob_value(ostrax_item *item, const void *data, uint64_t size,
                                               const char *format);
OSTRAX_API void ostrax_release_property(ostrax_property *property);
OSTRAX_API const char *ostrax_get_text_item_value(const ostrax_item *item);
OSTRAX_API ostrax_result ostrax_define_property(ostrax_device *device, ostrax_property *property,
                                                const char *format, ...) OSTRAX_PRINTF(3, 4);
OSTRAX_API ostrax_result ostrax_update_property(ostrax_device *device, ostrax_property *property,
                                                const char *format, ...) OSTRAX_PRINTF(3, 4);
OSTRAX_API ostrax_result ostrax_delete_property(ostrax_device *device, ostrax_property *property,
                                                const char *format, ...) OSTRAX_PRINTF(3, 4);
OSTRAX_API ostrax_result ostrax_send_message(ostrax_device *device, const char *format, ...)
    OSTRAX_PRINTF(2, 3);

/* ---- traffic (client side): arrays of count entries in one order; a NULL name
 *      skips its slot; everything is copied before the call returns ---- */
OSTRAX_API ostrax_result ostrax_change_text_property(ostrax_client *client, const char *device,
    const char *property, int32_t count, const char **items, const char **values);
OSTRAX_API ostrax_result ostrax_change_number_property(ostrax_client *client, const char *device,
    const char *property, int32_t count, const char **items, const double *values);
OSTRAX_API ostrax_result ostrax_change_switch_property(ostrax_client *client, const char *device,
    const char *property, int32_t count, const char **items, const bool *values);
OSTRAX_API ostrax_result ostrax_change_blob_property(ostrax_client *client, const char *device,
    const char *property, int32_t count, const char **items, void **values,
    const uint64_t *sizes, const char **formats, const char **urls);
OSTRAX_API ostrax_result ostrax_enable_blob(ostrax_client *client, const ostrax_property *property,
                                            ostrax_blob_mode mode);

/* ---- sky ---- */
typedef struct ostrax_star_record {   /* 72 bytes; table ends with hip == 0 */
  int32_t hip;      int32_t hd;       /* 0, 4 */
  double ra;                          /* 8: J2000 hours */
  double dec;                         /* 16: J2000 degrees */
  float pm_ra;                        /* 24: mas/yr, mu_alpha*cos(dec) */
  float pm_dec;                       /* 28: mas/yr */
  float parallax;                     /* 32: mas */
  float rv;                           /* 36: km/s */
  float vmag;                         /* 40 */
  float bv;                           /* 44 */
  const char *name;                   /* 48: proper name or NULL */
  const char *designation;            /* 56 */
  const void *reserved;               /* 64 */
} ostrax_star_record;
typedef struct ostrax_dso_record {    /* 72 bytes; table ends with id == NULL */
  const char *id;                     /* 0: "M31", "NGC7000", "IC434" (no blank) */
  const char *type;                   /* 8 */
  double ra;                          /* 16: J2000 hours */
  double dec;                         /* 24: J2000 degrees */
  float vmag;                         /* 32: 0 when unknown */
  float dim1, dim2;                   /* 36, 40: arcminutes */
  float position_angle;               /* 44 */
  const char *name;                   /* 48: common name, "" when none */
  const void *reserved[2];            /* 56, 64 */
} ostrax_dso_record;
typedef enum ostrax_body { OSTRAX_MERCURY = 1, OSTRAX_VENUS = 2, OSTRAX_MARS = 4,
  OSTRAX_JUPITER = 5, OSTRAX_SATURN = 6, OSTRAX_URANUS = 7, OSTRAX_NEPTUNE = 8,
  OSTRAX_PLUTO = 9, OSTRAX_SUN = 10, OSTRAX_MOON = 11 } ostrax_body;
/* time: UTC, NULL = now. lat/lon degrees (east positive), elevation metres;
 * ra hours; dec, alt, az degrees; az from north through east; no refraction.
 * All four astrometry calls are reentrant and may run on several threads at once.
 * Non-finite input or an unusable time gives NaN outputs.
 * topo_star: ra/dec in: J2000 (ICRS) place; out: apparent topocentric place of date.
 *   pm_ra = mu_alpha * cos(dec) and pm_dec in mas/yr, parallax in mas, rv in km/s.
 * topo_planet: body 3 or an unknown id returns OSTRAX_NOT_FOUND and leaves the outputs
 *   untouched; bad input returns OSTRAX_INVALID_ARGUMENT with NaN outputs. j2000_ra/dec
 *   is the topocentric direction in the ICRS (what topo_star without motions turns back
 *   into ra/dec); ra/dec the apparent topocentric place. Null outputs are skipped.
 * lst: local apparent sidereal time in hours, [0, 24). */
OSTRAX_API const ostrax_star_record *ostrax_get_star_data(void);
OSTRAX_API const ostrax_dso_record *ostrax_get_dso_data(void);
OSTRAX_API void ostrax_topo_star(const struct timespec *time, double *ra, double *dec,
    double latitude, double longitude, double elevation,
    double pm_ra, double pm_dec, double parallax, double rv);
OSTRAX_API ostrax_result ostrax_topo_planet(const struct timespec *time, int32_t body,
    double *j2000_ra, double *j2000_dec, double *ra, double *dec,
    double latitude, double longitude, double elevation);
OSTRAX_API void ostrax_eq2hor(const struct timespec *time, double latitude, double longitude,
    double elevation, double ra, double dec, double *alt, double *az);
OSTRAX_API double ostrax_lst(const struct timespec *time, double longitude);

/* ---- library drivers ---- */
#define OSTRAX_DRIVER_ABI 1
#define OSTRAX_DRIVER_SYMBOL "ostrax_driver_descriptor_v1"
struct ostrax_driver_descriptor {
  uint32_t abi;                        /* OSTRAX_DRIVER_ABI */
  uint32_t bus_version;                /* OSTRAX_VERSION the driver was built against */
  const char *name;                    /* equals the file name without ".so" */
  const char *label;
  const char *version;
  ostrax_result (*load)(ostrax_driver_entry *entry);   /* attach the driver's devices */
  ostrax_result (*unload)(ostrax_driver_entry *entry); /* detach them; non-zero refuses */
};
/* Every library driver defines:
 *   OSTRAX_API const ostrax_driver_descriptor *ostrax_driver_descriptor_v1(void); */
typedef const ostrax_driver_descriptor *(*ostrax_driver_descriptor_fn)(void);
#ifdef __cplusplus
}
#endif
/* The chart reads both sky records with these exact strides and offsets. */
#ifdef __cplusplus
#define OSTRAX_STATIC_ASSERT static_assert
#else
#define OSTRAX_STATIC_ASSERT _Static_assert
#endif
OSTRAX_STATIC_ASSERT(sizeof(ostrax_star_record) == 72, "star record is 72 bytes");
OSTRAX_STATIC_ASSERT(offsetof(ostrax_star_record, ra) == 8, "star ra at 8");
OSTRAX_STATIC_ASSERT(offsetof(ostrax_star_record, dec) == 16, "star dec at 16");
OSTRAX_STATIC_ASSERT(offsetof(ostrax_star_record, pm_ra) == 24, "star pm_ra at 24");
OSTRAX_STATIC_ASSERT(offsetof(ostrax_star_record, vmag) == 40, "star vmag at 40");
OSTRAX_STATIC_ASSERT(offsetof(ostrax_star_record, name) == 48, "star name at 48");
OSTRAX_STATIC_ASSERT(sizeof(ostrax_dso_record) == 72, "dso record is 72 bytes");
OSTRAX_STATIC_ASSERT(offsetof(ostrax_dso_record, ra) == 16, "dso ra at 16");
OSTRAX_STATIC_ASSERT(offsetof(ostrax_dso_record, dec) == 24, "dso dec at 24");
OSTRAX_STATIC_ASSERT(offsetof(ostrax_dso_record, vmag) == 32, "dso vmag at 32");
OSTRAX_STATIC_ASSERT(offsetof(ostrax_dso_record, dim1) == 36, "dso dim1 at 36");
OSTRAX_STATIC_ASSERT(offsetof(ostrax_dso_record, name) == 48, "dso name at 48");
#undef OSTRAX_STATIC_ASSERT
#endif
