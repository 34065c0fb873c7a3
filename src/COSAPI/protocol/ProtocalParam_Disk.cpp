/*
 * Empty destructors; the disk records own nothing, and m_cdbPrefix is not freed.
 */
#include "ProtocalParam_Disk.h"

ProtocalParam_DiskBlock::~ProtocalParam_DiskBlock() = default;
ProtocalParam_SafeDisk::~ProtocalParam_SafeDisk() = default;
ProtocalParam_Mevu::~ProtocalParam_Mevu() = default;
ProtocalParam_SimpleDisk::~ProtocalParam_SimpleDisk() = default;
