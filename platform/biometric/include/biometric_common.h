/*
 * The biometric framework's device record, the driver operations table and
 * the framework functions a driver calls: driver identifiers, the device
 * status / operation result / notification numbers and base64.
 *
 * The framework allocates one zero-filled record per driver, hands it to the
 * driver's ops_configure() and passes it to every operation afterwards.
 */
#ifndef BIOMETRIC_COMMON_H
#define BIOMETRIC_COMMON_H

#include <stddef.h>
#include <stdint.h>

#include "biometric_storage.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bio_dev bio_dev;

/* One entry of a driver's USB identifier table; an all-zero entry ends it. */
typedef struct bio_usb_id {
    uint16_t vendor_id;
    uint16_t product_id;
    uint8_t reserved[4];
    char *description;
} bio_usb_id;

/*
 * The driver operations, one pointer per slot. A null slot is an operation
 * the driver does not offer.
 */
typedef struct bio_drv_ops {
    int (*ops_configure)(bio_dev *dev, void *conf);
    int (*ops_driver_init)(bio_dev *dev);
    void (*ops_free)(bio_dev *dev);
    int (*ops_discover)(bio_dev *dev);
    int (*ops_open)(bio_dev *dev);
    void (*ops_close)(bio_dev *dev);
    void *reserved_6;
    int (*ops_enroll)(bio_dev *dev, int action, int uid, int idx, const char *idx_name);
    int (*ops_verify)(bio_dev *dev, int action, int uid, int idx);
    int (*ops_identify)(bio_dev *dev, int action, int uid, int idx_start, int idx_end);
    feature_info *(*ops_search)(bio_dev *dev, int action, int uid, int idx_start, int idx_end);
    int (*ops_clean)(bio_dev *dev, int action, int uid, int idx_start, int idx_end);
    feature_info *(*ops_get_feature_list)(bio_dev *dev, int action, int uid, int idx_start, int idx_end);
    void *reserved_13;
    int (*ops_stop_by_user)(bio_dev *dev);
    void *framework_15; /* the framework's own slot: drivers leave it as found */
    char *(*ops_get_dev_status_mesg)(bio_dev *dev);
    char *(*ops_get_ops_result_mesg)(bio_dev *dev);
    char *(*ops_get_notify_mid_mesg)(bio_dev *dev);
    void (*ops_attach)(bio_dev *dev);
    void (*ops_detach)(bio_dev *dev);
} bio_drv_ops;

/* Which numbers a setter call wrote (bit mask handed to a status listener). */
enum {
    BIO_CHANGED_DEV_STATUS = 1,
    BIO_CHANGED_OPS_RESULT = 2,
    BIO_CHANGED_NOTIFY_MID = 4,
};

/*
 * Called after every status setter with the numbers as that call left them
 * (a consistent snapshot), on the thread that called the setter and with no
 * framework lock held, so the listener may call back into the framework and
 * the driver's message getters.
 */
typedef void (*bio_status_listener)(bio_dev *dev, unsigned changed, int dev_status, int ops_result,
                                    int notify_mid, void *data);

struct bio_dev {
    int32_t driver_id;
    uint8_t pad_4[4];
    char *device_name;
    char *full_name;
    int32_t reserved_24; /* framework values a driver writes as 0, 10 and 2 */
    int32_t reserved_28;
    int32_t reserved_32;
    int32_t enable;
    uint8_t pad_40[8];
    int32_t biotype;
    int32_t stotype;
    int32_t eigtype;
    int32_t vertype;
    int32_t idtype;
    int32_t bustype;
    uint8_t pad_72[12];
    char serial_path[1024];
    uint8_t pad_1108[4];
    uint64_t reserved_1112;
    bio_usb_id *usb_id_table;
    uint8_t pad_1128[8];
    uint64_t reserved_1136;
    uint8_t pad_1144[8];
    uint64_t reserved_1152;
    void *dev_priv; /* the driver's private data */
    uint8_t pad_1168[32];
    bio_drv_ops ops;

    /* The framework's own state: reach it only through the bio_* functions. */
    int32_t fw_dev_status;
    int32_t fw_ops_result;
    int32_t fw_notify_mid;
    int32_t fw_pad;
    bio_status_listener fw_listener;
    void *fw_listener_data;
};

/* A free driver identifier. */
int bio_get_empty_driver_id(void);

/*
 * Whether the device is enabled. The stand-in host keeps no per-driver
 * configuration (conf is null): every configured record is enabled.
 */
int bio_dev_is_enable(bio_dev *dev, void *conf);

/*
 * Device status, operation result and notification numbers of a record.
 * The plain and the "abs" setters store the number as given (the stand-in
 * keeps no per-operation base). Setters ignore a null record; getters
 * return -1 for it. All of them are safe to call from any thread.
 */
void bio_set_dev_status(bio_dev *dev, int status);
void bio_set_ops_result(bio_dev *dev, int result);
void bio_set_ops_abs_result(bio_dev *dev, int result);
void bio_set_notify_mid(bio_dev *dev, int mid);
void bio_set_notify_abs_mid(bio_dev *dev, int mid);
void bio_set_all_status(bio_dev *dev, int status, int result, int mid);
int bio_get_dev_status(bio_dev *dev);
int bio_get_ops_result(bio_dev *dev);
int bio_get_notify_mid(bio_dev *dev);

/* Installs (or, with null, removes) the record's status listener. */
void bio_set_status_listener(bio_dev *dev, bio_status_listener listener, void *data);

/*
 * Standard base64 (RFC 4648, with padding, no line breaks) of length bytes
 * into out, which must hold 4 * ((length + 2) / 3) + 1 bytes; the text is
 * terminated. Returns the text length, or -1 for bad arguments.
 */
int bio_base64_encode(const unsigned char *data, char *out, int length);

/*
 * Decodes a terminated base64 text into out, which must hold
 * strlen(text) bytes. Only canonical text as bio_base64_encode() makes it is
 * accepted. Returns the byte count, or -1 (out untouched) for bad text.
 */
int bio_base64_decode(const char *text, unsigned char *out);

#ifdef __cplusplus
}

/* The byte offsets drivers are built against (x86-64). */
static_assert(offsetof(bio_dev, driver_id) == 0, "record layout");
static_assert(offsetof(bio_dev, device_name) == 8, "record layout");
static_assert(offsetof(bio_dev, full_name) == 16, "record layout");
static_assert(offsetof(bio_dev, reserved_24) == 24, "record layout");
static_assert(offsetof(bio_dev, reserved_28) == 28, "record layout");
static_assert(offsetof(bio_dev, reserved_32) == 32, "record layout");
static_assert(offsetof(bio_dev, enable) == 36, "record layout");
static_assert(offsetof(bio_dev, biotype) == 48, "record layout");
static_assert(offsetof(bio_dev, stotype) == 52, "record layout");
static_assert(offsetof(bio_dev, eigtype) == 56, "record layout");
static_assert(offsetof(bio_dev, vertype) == 60, "record layout");
static_assert(offsetof(bio_dev, idtype) == 64, "record layout");
static_assert(offsetof(bio_dev, bustype) == 68, "record layout");
static_assert(offsetof(bio_dev, serial_path) == 84, "record layout");
static_assert(sizeof(bio_dev::serial_path) == 1024, "record layout");
static_assert(offsetof(bio_dev, reserved_1112) == 1112, "record layout");
static_assert(offsetof(bio_dev, usb_id_table) == 1120, "record layout");
static_assert(offsetof(bio_dev, reserved_1136) == 1136, "record layout");
static_assert(offsetof(bio_dev, reserved_1152) == 1152, "record layout");
static_assert(offsetof(bio_dev, dev_priv) == 1160, "record layout");
static_assert(offsetof(bio_dev, ops) == 1200, "record layout");
static_assert(sizeof(bio_drv_ops) == 21 * 8, "operations table: 21 slots");
static_assert(offsetof(bio_drv_ops, ops_configure) == 0 * 8, "slot 0");
static_assert(offsetof(bio_drv_ops, ops_driver_init) == 1 * 8, "slot 1");
static_assert(offsetof(bio_drv_ops, ops_free) == 2 * 8, "slot 2");
static_assert(offsetof(bio_drv_ops, ops_discover) == 3 * 8, "slot 3");
static_assert(offsetof(bio_drv_ops, ops_open) == 4 * 8, "slot 4");
static_assert(offsetof(bio_drv_ops, ops_close) == 5 * 8, "slot 5");
static_assert(offsetof(bio_drv_ops, reserved_6) == 6 * 8, "slot 6");
static_assert(offsetof(bio_drv_ops, ops_enroll) == 7 * 8, "slot 7");
static_assert(offsetof(bio_drv_ops, ops_verify) == 8 * 8, "slot 8");
static_assert(offsetof(bio_drv_ops, ops_identify) == 9 * 8, "slot 9");
static_assert(offsetof(bio_drv_ops, ops_search) == 10 * 8, "slot 10");
static_assert(offsetof(bio_drv_ops, ops_clean) == 11 * 8, "slot 11");
static_assert(offsetof(bio_drv_ops, ops_get_feature_list) == 12 * 8, "slot 12");
static_assert(offsetof(bio_drv_ops, reserved_13) == 13 * 8, "slot 13");
static_assert(offsetof(bio_drv_ops, ops_stop_by_user) == 14 * 8, "slot 14");
static_assert(offsetof(bio_drv_ops, framework_15) == 15 * 8, "slot 15");
static_assert(offsetof(bio_drv_ops, ops_get_dev_status_mesg) == 16 * 8, "slot 16");
static_assert(offsetof(bio_drv_ops, ops_get_ops_result_mesg) == 17 * 8, "slot 17");
static_assert(offsetof(bio_drv_ops, ops_get_notify_mid_mesg) == 18 * 8, "slot 18");
static_assert(offsetof(bio_drv_ops, ops_attach) == 19 * 8, "slot 19");
static_assert(offsetof(bio_drv_ops, ops_detach) == 20 * 8, "slot 20");
static_assert(sizeof(bio_usb_id) == 16, "USB identifier entry");
static_assert(offsetof(bio_usb_id, product_id) == 2, "USB identifier entry");
static_assert(offsetof(bio_usb_id, description) == 8, "USB identifier entry");
#endif

#endif
