#include "LocalStorage_BMP.h"

#include "COSCommon.h"

const char *LocalStorage_BMP::getRetString(uint32_t code)
{
    const char *name = cosret_detail::nameInTable(code, true);
    return name ? name : "UNKOWN";
}
