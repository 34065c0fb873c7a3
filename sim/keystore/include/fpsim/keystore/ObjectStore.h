// The objects of the key-store simulator SKS: applications (80 20..28),
// files with their contents (80 30..3A), containers (80 40..4A) and
// certificates (80 4C, 4E), kept per application in memory. Installed on an
// APDU engine; its handlers run under the engine's lock. Written without the
// library's headers.
//
// Names: an application is named by bytes 0-47 of its description and a file
// by bytes 0-31 of its attributes (up to the first zero byte); a file's size
// is attribute bytes 32-35 (big-endian) and its contents start zeroed.
// Listings are the names, each followed by one zero byte. No PIN is asked
// for any of these commands.
//
// Status words: 6A89 application exists, 6A8B no such application, 6A92
// file exists, 6A82 no such file, 6E02 container exists, 6A91 no such
// container, 6A96 no such certificate, 6B00 a file range past the file's
// size, 6700 a malformed data field.
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "fpsim/keystore/ApduEngine.h"

namespace fpsim::keystore
{

class ObjectStore
{
public:
    // Faults stay in force until replaced; chunk numbers count the read and
    // write chunks (80 38, 80 3A) from the moment the faults were set, 1 the
    // first (0: never).
    struct Faults {
        unsigned shortReadChunk = 0; // answers one byte less than asked
        unsigned longReadChunk = 0;  // answers one byte more than asked
        unsigned failChunk = 0;      // answers failStatus
        uint16_t failStatus = 0x6A97;
        int openReplyLength = 10;      // bytes of the open-application reply
        int fileInfoReplyLength = 12;  // bytes of the file-information reply
        int containerIdLength = 2;     // bytes of the create/open container reply
        int containerInfoLength = 11;  // bytes of the container-information reply
        bool exportOverclaims = false; // the export's length field passes its reply
    };

    struct File {
        std::vector<uint8_t> attributes;
        std::vector<uint8_t> contents;
    };
    struct Container {
        uint16_t id = 0;
        std::map<uint8_t, std::vector<uint8_t>> certificates; // by sign flag
    };
    struct Application {
        uint16_t id = 0;
        std::vector<uint8_t> description;
        bool open = false;
        std::map<std::vector<uint8_t>, File> files;
        std::map<std::vector<uint8_t>, Container> containers;
    };

    // Installs the handlers on `engine`, which must not outlive this store.
    explicit ObjectStore(ApduEngine &engine);
    ObjectStore(const ObjectStore &) = delete;
    ObjectStore &operator=(const ObjectStore &) = delete;

    void setFaults(const Faults &faults);

    // For inspection between exchanges (not while another thread sends).
    const std::map<std::vector<uint8_t>, Application> &applications() const { return m_apps; }
    Application *application(uint16_t id);

private:
    ApduAnswer createApp(const ApduCommand &c);
    ApduAnswer enumApps(const ApduCommand &c);
    ApduAnswer deleteApp(const ApduCommand &c);
    ApduAnswer openApp(const ApduCommand &c);
    ApduAnswer closeApp(const ApduCommand &c);
    ApduAnswer createFile(const ApduCommand &c);
    ApduAnswer deleteFile(const ApduCommand &c);
    ApduAnswer enumFiles(const ApduCommand &c);
    ApduAnswer fileInfo(const ApduCommand &c);
    ApduAnswer readFile(const ApduCommand &c);
    ApduAnswer writeFile(const ApduCommand &c);
    ApduAnswer createContainer(const ApduCommand &c, bool create);
    ApduAnswer closeContainer(const ApduCommand &c);
    ApduAnswer enumContainers(const ApduCommand &c);
    ApduAnswer deleteContainer(const ApduCommand &c);
    ApduAnswer containerInfo(const ApduCommand &c);
    ApduAnswer importCert(const ApduCommand &c);
    ApduAnswer exportCert(const ApduCommand &c);

    // The fault of the next chunk, if any.
    bool chunkFault(ApduAnswer &a);

    std::map<std::vector<uint8_t>, Application> m_apps;
    uint16_t m_nextAppId = 1;
    uint16_t m_nextContainerId = 1;
    Faults m_faults;
    unsigned m_chunks = 0;
};

} // namespace fpsim::keystore
