// Boot-loader command table: APDUs keyed by INS and P1.
#include "State.h"

namespace fpsim::detail
{

namespace
{

LoaderOutcome answer(uint16_t w, Bytes data = {})
{
    return LoaderOutcome{w, std::move(data), false};
}

LoaderOutcome serial(State &s, const Apdu &)
{
    return answer(sw::Ok, s.cfg.loaderSerial);
}

LoaderOutcome version(State &s, const Apdu &)
{
    uint32_t v = s.cfg.loaderVersion;
    return answer(sw::Ok, Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)});
}

// The old firmware is given up as soon as a download begins.
LoaderOutcome start(State &s, const Apdu &)
{
    s.downloading = true;
    s.download.clear();
    s.staged.reset();
    s.firmwareErased = true;
    return answer(sw::Ok);
}

// 4096 image bytes, then their 16-bit sum, high byte first.
LoaderOutcome block(State &s, const Apdu &a)
{
    if (!s.downloading)
        return answer(sw::NotAllowed);
    if (!a.hasData || a.data.size() != kImageBlockSize + 2)
        return answer(sw::WrongLength);
    uint16_t sent = static_cast<uint16_t>((a.data[kImageBlockSize] << 8) | a.data[kImageBlockSize + 1]);
    if (blockSum(a.data.data(), kImageBlockSize) != sent)
        return answer(sw::BadData);
    if (s.download.size() + kImageBlockSize > kImageMaxSize)
        return answer(sw::Full);
    s.download.insert(s.download.end(), a.data.begin(), a.data.begin() + kImageBlockSize);
    return answer(sw::Ok);
}

LoaderOutcome end(State &s, const Apdu &)
{
    if (!s.downloading)
        return answer(sw::NotAllowed);
    s.downloading = false;
    FirmwareImageInfo info;
    ImageError e = parseFirmwareImage(s.download.data(), s.download.size(), info);
    s.download.clear();
    if (e != ImageError::None)
        return answer(sw::BadData);
    s.staged = info;
    return answer(sw::Ok);
}

LoaderOutcome download(State &s, const Apdu &a)
{
    switch (a.p1) {
    case 0x00:
        return start(s, a);
    case 0x01:
        return block(s, a);
    case 0x02:
        return end(s, a);
    default:
        return answer(sw::BadP1P2);
    }
}

// Closes the update: the loader leaves the bus and the module comes back with
// the new firmware, or with the old one when no download began. A download
// that began but did not end well leaves only the loader to come back.
LoaderOutcome close(State &s, const Apdu &)
{
    if (s.staged) {
        switch (s.cfg.afterDownload) {
        case ModuleConfig::AfterDownload::RunsImage:
            s.cfg.firmwareText = s.staged->versionText;
            s.cfg.loaderVersion = s.staged->versionWord;
            s.firmwareErased = false;
            break;
        case ModuleConfig::AfterDownload::KeepsOldFirmware:
            s.firmwareErased = false;
            break;
        case ModuleConfig::AfterDownload::BackInLoader:
            break;
        }
        s.staged.reset();
    }
    s.downloading = false;
    s.download.clear();
    if (!s.firmwareErased)
        s.mode = Mode::Main;
    LoaderOutcome o = answer(sw::Ok);
    o.reenumerate = true;
    return o;
}

using Handler = LoaderOutcome (*)(State &, const Apdu &);
struct Command {
    uint8_t ins;
    Handler run;
};

constexpr Command kCommands[] = {
    {0x30, serial},
    {0x31, version},
    {0x32, download},
    {0x33, close},
};

} // namespace

bool parseApdu(const Bytes &body, Apdu &out)
{
    if (body.size() < 4)
        return false;
    out = Apdu{};
    out.cla = body[0];
    out.ins = body[1];
    out.p1 = body[2];
    out.p2 = body[3];
    if (body.size() == 4)
        return true;
    if (body.size() < 6)
        return false;
    size_t n = static_cast<size_t>((body[4] << 8) | body[5]);
    if (body.size() == 6) {
        out.le = static_cast<uint16_t>(n);
        return true;
    }
    if (body.size() != 6 + n)
        return false;
    out.hasData = true;
    out.data.assign(body.begin() + 6, body.end());
    return true;
}

LoaderOutcome runLoaderCommand(State &s, const Apdu &a)
{
    if (a.cla != 0x00)
        return answer(sw::BadCla);
    for (const Command &c : kCommands)
        if (c.ins == a.ins)
            return c.run(s, a);
    return answer(sw::BadIns);
}

} // namespace fpsim::detail
