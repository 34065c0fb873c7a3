// The driver's operations as the biometric framework sees them: ops_configure
// fills the framework's device record and installs the rest as its
// operations table. Every operation logs its entry and exit.
#pragma once
#include "biometric_common.h"

extern "C" {

// The driver's entry: fills the record from the configuration and installs
// the operations table. 0, or -1 with nothing written to the record.
__attribute__((visibility("default"))) int ops_configure(bio_dev *dev, void *conf);
// Nothing to prepare: 0.
int ops_driver_init(bio_dev *dev);
// Releases the names and the USB identifier table ops_configure allocated.
void ops_free(bio_dev *dev);
// 1 when a supported device is present, else 0.
int ops_discover(bio_dev *dev);
// Connects the device: 0 or -1.
int ops_open(bio_dev *dev);
// Reports the device closed; the connection stays for the next open.
void ops_close(bio_dev *dev);
int ops_enroll(bio_dev *dev, int action, int uid, int idx, const char *idx_name);
int ops_verify(bio_dev *dev, int action, int uid, int idx);
// Returns uid in every case; the outcome is the operation result.
int ops_identify(bio_dev *dev, int action, int uid, int idx_start, int idx_end);
feature_info *ops_search(bio_dev *dev, int action, int uid, int idx_start, int idx_end);
int ops_clean(bio_dev *dev, int action, int uid, int idx_start, int idx_end);
feature_info *ops_get_feature_list(bio_dev *dev, int action, int uid, int idx_start, int idx_end);
int ops_stop_by_user(bio_dev *dev);
// The framework's own texts serve status and result numbers: both give null.
char *ops_get_dev_status_mesg(bio_dev *dev);
char *ops_get_ops_result_mesg(bio_dev *dev);
// Text of the record's current notification number, or null.
char *ops_get_notify_mid_mesg(bio_dev *dev);
// Nothing to do beyond the log lines.
void ops_attach(bio_dev *dev);
// Marks the connected device for a database synchronisation.
void ops_detach(bio_dev *dev);

} // extern "C"
