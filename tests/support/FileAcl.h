// POSIX access control lists for tests, written and read as the kernel keeps
// them in a file's extended attributes, without the acl tools.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include <sys/types.h>
#include <sys/xattr.h>

namespace test_support
{

constexpr const char *kAccessAcl = "system.posix_acl_access";
constexpr const char *kDefaultAcl = "system.posix_acl_default";

// An ACL with the owner, the group and the others as mode gives them, and
// one named user with the mask granting perm (read-write by default; stat
// then shows the mask as the group bits).
inline std::string aclGranting(uid_t user, mode_t mode, uint16_t perm = 6)
{
    struct Entry {
        uint16_t tag;
        uint16_t perm;
        uint32_t id;
    };
    constexpr uint32_t kNoId = 0xFFFFFFFFu;
    const Entry entries[] = {{0x01, static_cast<uint16_t>((mode >> 6) & 7), kNoId},
                             {0x02, perm, static_cast<uint32_t>(user)},
                             {0x04, static_cast<uint16_t>((mode >> 3) & 7), kNoId},
                             {0x10, perm, kNoId},
                             {0x20, static_cast<uint16_t>(mode & 7), kNoId}};
    std::string bytes(4, '\0');
    const uint32_t version = 2;
    std::memcpy(&bytes[0], &version, 4);
    for (const Entry &e : entries)
        bytes.append(reinterpret_cast<const char *>(&e), sizeof e);
    return bytes;
}

// Sets name (an ACL from aclGranting) on path; false when the file system
// keeps no ACL (errno set).
inline bool setAcl(const std::string &path, const char *name, const std::string &acl)
{
    return ::setxattr(path.c_str(), name, acl.data(), acl.size(), 0) == 0;
}

// The attribute's bytes; empty when the file has none.
inline std::string xattrOf(const std::string &path, const char *name)
{
    std::string value(4096, '\0');
    const ssize_t n = ::getxattr(path.c_str(), name, &value[0], value.size());
    return n < 0 ? std::string() : value.substr(0, static_cast<size_t>(n));
}

} // namespace test_support
