/*
 * Holds one process-wide configuration object, created on the first getInstance and freed by a
 * static collector's destructor at process exit. getCurConfig loads lazily through loadConfig.
 * loadConfig asks readFile for the size, reads the whole file into a buffer and hands the text to
 * DevConfigAll::parseJson; only a fully parsed object becomes the current one. storeConfig writes
 * the object's current JSON text back through writeFile. The path comes from getConfigPath on each
 * call, so the environment variable is read again on every load or store.
 */
#include "ConfigManager.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "COSCommon.h"
#include "CommUtil_File.h"
#include "ConfigLog.h"

// Both statics are defined here; m_gc exists only so that its destructor runs during static
// destruction.
ConfigManager *ConfigManager::m_instance = nullptr;
ConfigManager::_GarbageCollector ConfigManager::m_gc;

namespace
{

// Where the path came from and how to name another, for a file that cannot
// be read.
std::string whereFrom(const std::string &path)
{
    // Compares with the default path text, so a variable that names the default path is still
    // described as the default.
    if (path == kConfigFilePath)
        return std::string("the default path; the variable ") + kConfigPathVariable +
               " in the service's environment names another file";
    return std::string("named by the variable ") + kConfigPathVariable + "; without it the driver reads \"" +
           kConfigFilePath + "\"";
}

} // namespace

ConfigManager::_GarbageCollector::~_GarbageCollector()
{
    if (m_instance != nullptr) {
        // The manager's destructor is defaulted and does not free m_curConfig, so the
        // configuration is deleted here before the manager itself.
        delete m_instance->m_curConfig;
        m_instance->m_curConfig = nullptr;
        delete m_instance;
        m_instance = nullptr;
    }
}

ConfigManager *ConfigManager::getInstance()
{
    if (m_instance == nullptr)
        m_instance = new ConfigManager();
    return m_instance;
}

std::string ConfigManager::getConfigPath()
{
    // secure_getenv returns null in a secure-execution process, and an empty value is treated as
    // unset; both fall back to kConfigFilePath.
    const char *path = secure_getenv(kConfigPathVariable);
    return (path != nullptr && path[0] != '\0') ? path : kConfigFilePath;
}

uint32_t ConfigManager::getCurConfig(DevConfigAll **out)
{
    if (out == nullptr)
        return toU32(CosRet::ARGUMENTBAD);
    if (m_curConfig == nullptr) {
        // force 0 loads only when nothing is loaded; a failure returns the load's code and leaves
        // *out null.
        uint32_t rc = loadConfig(0);
        if (rc != 0) {
            *out = nullptr;
            return rc;
        }
    }
    *out = m_curConfig;
    return 0;
}

uint32_t ConfigManager::loadConfig(uint8_t force)
{
    CONFIG_LOG_ENTER();
    uint32_t rc = 0;
    const std::string path = getConfigPath();
    do {
        // With force, the current object is deleted before anything is read, so a failed reload
        // leaves no configuration; the next getCurConfig tries again.
        if (force) {
            delete m_curConfig;
            m_curConfig = nullptr;
        } else if (m_curConfig != nullptr) {
            break;
        }
        uint64_t length = 0;
        // A null buffer only asks for the size, which readFile reports as the file size plus one
        // for the terminator.
        rc = readFile(nullptr, &length);
        if (rc != 0)
            break; // readFile said why
        // length - 1 is the file size: a 20 MiB file gives 20971520, above the 16777216-byte
        // limit, and is refused before any buffer is allocated.
        if (length - 1 > kConfigFileMaxSize) {
            RUVEX_LOG_ERROR("the configuration file \"%s\" is refused: %zu bytes, expected at most %zu",
                            path.c_str(), static_cast<size_t>(length - 1), static_cast<size_t>(kConfigFileMaxSize));
            rc = toU32(CosRet::IN_DATA_INVALID);
            break;
        }
        // A failed allocation is reported as HOST_MEMORY instead of throwing.
        std::unique_ptr<char[]> text(new (std::nothrow) char[length]);
        if (!text) {
            rc = toU32(CosRet::HOST_MEMORY);
            break;
        }
        // The second read checks length against the file's size again, so a file that grew since
        // the first call fails with BUFFER_TOO_SMALL rather than being cut.
        rc = readFile(text.get(), &length);
        if (rc != 0)
            break;
        // A NUL byte inside the file would hide the rest of it from the parser.
        if (std::strlen(text.get()) != length - 1) {
            RUVEX_LOG_ERROR("the configuration file \"%s\" is refused: it holds a NUL byte, expected JSON text",
                            path.c_str());
            rc = toU32(CosRet::IN_DATA_INVALID);
            break;
        }
        // The new object is freed on a parse error and becomes m_curConfig only on success, so
        // m_curConfig never points at a partly parsed object.
        auto config = std::make_unique<DevConfigAll>();
        rc = config->parseJson(text.get());
        if (rc != 0) {
            RUVEX_LOG_ERROR("the configuration file \"%s\" is refused: %s", path.c_str(),
                            config->getParseError().c_str());
            break;
        }
        m_curConfig = config.release();
        // Sizes only: the operation log holds module identifiers.
        RUVEX_LOG("readed config: %zu bytes, %zu operation log entries", std::strlen(m_curConfig->getJSON()),
                  static_cast<size_t>(m_curConfig->getOpLogCount()));
    } while (false);
    CONFIG_LOG_LEAVE(rc);
    return rc;
}

uint32_t ConfigManager::storeConfig()
{
    CONFIG_LOG_ENTER();
    uint32_t rc = 0;
    if (m_curConfig == nullptr) {
        RUVEX_LOG("device config not inited");
        rc = toU32(CosRet::IN_DATA_INVALID);
    } else {
        // getJSON returns the text kept by the last parseJson or appendOpLog, so the written file
        // includes every appended operation-log entry.
        rc = writeFile(m_curConfig->getJSON());
        if (rc == 0)
            RUVEX_LOG("written config: %zu bytes, %zu operation log entries", std::strlen(m_curConfig->getJSON()),
                      static_cast<size_t>(m_curConfig->getOpLogCount()));
    }
    CONFIG_LOG_LEAVE(rc);
    return rc;
}

uint32_t ConfigManager::readFile(char *buf, uint64_t *len)
{
    CONFIG_LOG_ENTER();
    uint32_t rc = 0;
    do {
        if (len == nullptr) {
            rc = toU32(CosRet::ARGUMENTBAD);
            break;
        }
        const std::string path = getConfigPath();
        // A rewrite in place that a kill cut short is finished first.
        const int finished = CommUtil_FinishRewrite(CommUtil_ResolveLink(path));
        if (finished != 0) {
            RUVEX_LOG_ERROR("the configuration file \"%s\" cannot be read: its rewrite that was cut short cannot "
                            "be finished (%s)",
                            path.c_str(), std::strerror(finished));
            rc = toU32(CosRet::FILE_NOT_FOUND);
            break;
        }
        size_t size = 0;
        bool notRegular = false;
        CommUtilFd file(CommUtil_OpenRegular(path.c_str(), 0, &size, &notRegular));
        if (file.fd < 0) {
            // errno is saved before whereFrom builds strings, since that allocation may change it.
            const int err = errno;
            const std::string where = whereFrom(path);
            if (!notRegular)
                RUVEX_LOG_ERROR("the configuration file \"%s\" cannot be opened: %s (%s)", path.c_str(),
                                std::strerror(err), where.c_str());
            else
                RUVEX_LOG_ERROR("the configuration file \"%s\" is not a regular file (%s): a folder or a pipe "
                                "is refused; name the JSON file itself",
                                path.c_str(), where.c_str());
            rc = toU32(CosRet::FILE_NOT_FOUND);
            break;
        }
        // This is a size query: rc stays 0 and nothing is read.
        if (buf == nullptr) {
            *len = size + 1;
            break;
        }
        // Example: a 100-byte file needs *len of at least 101; a smaller value is overwritten with
        // 101 so the caller can retry.
        if (*len < size + 1) {
            *len = size + 1;
            rc = toU32(CosRet::BUFFER_TOO_SMALL);
            break;
        }
        // The file shrank or cannot be read: no progress.
        if (CommUtil_ReadUpTo(file.fd, buf, size) != static_cast<ssize_t>(size)) {
            RUVEX_LOG_ERROR("the configuration file \"%s\" cannot be read whole", path.c_str());
            rc = toU32(CosRet::FILE_NOT_FOUND);
            break;
        }
        // The terminator goes into the extra byte that the size check reserved.
        buf[size] = '\0';
        *len = size + 1;
    } while (false);
    CONFIG_LOG_LEAVE(rc);
    return rc;
}

uint32_t ConfigManager::writeFile(const char *text)
{
    CONFIG_LOG_ENTER();
    uint32_t rc = 0;
    do {
        if (text == nullptr) {
            rc = toU32(CosRet::ARGUMENTBAD);
            break;
        }
        // The rewrite targets the file that a symbolic link at the configured path points at, not
        // the link itself.
        const std::string target = CommUtil_ResolveLink(getConfigPath());
        // strlen leaves out the terminator, so the file receives only the text.
        const int err = CommUtil_RewriteKeepingOwner(target, text, std::strlen(text), "the configuration file");
        if (err != 0) {
            RUVEX_LOG_ERROR("the configuration file \"%s\" cannot be written: %s", target.c_str(),
                            std::strerror(err));
            rc = toU32(CosRet::FILE_NOT_FOUND);
            break;
        }
    } while (false);
    CONFIG_LOG_LEAVE(rc);
    return rc;
}
