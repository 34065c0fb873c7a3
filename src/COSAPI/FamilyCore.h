// The shape every device-family core shares, as a template: the family's
// extra constructor fields (Params), how its transport object is built
// (Transport) and, per API kind it has, which class is built with which
// arguments (Api<...> entries). FamilyCores.h lists the families as rows of
// this template.
#pragma once
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "BaseAPIEx_HID.h"
#include "BaseAPIEx_WBFKey.h"
#include "COSInstance.h"
#include "CommonCore.h"
#include "G3SensorParams.h"

namespace core
{

// ------------------------------------------------------------ extra fields
// Each is built from the constructor arguments that follow the COS type.

struct NoFields {
};

// Post-command sleep (ms) of the USB transport; 0 when not given.
struct PostCommandSleep {
    uint64_t sleepMs = 0;
    PostCommandSleep() = default;
    explicit PostCommandSleep(uint64_t ms) : sleepMs(ms) {}
};

// The same, always given.
struct RequiredPostCommandSleep {
    uint64_t sleepMs;
    explicit RequiredPostCommandSleep(uint64_t ms) : sleepMs(ms) {}
};

// Channel-cipher flag handed to the API objects.
struct ChannelCipherFlag {
    bool channelCipher;
    explicit ChannelCipherFlag(bool on) : channelCipher(on) {}
};

// The HID transport's forced read-one-trailing-report value.
struct ReadTrailingByte {
    uint8_t readTrailing;
    explicit ReadTrailingByte(uint8_t value) : readTrailing(value) {}
};

// A report byte that, when given, is forced on the HID transport as
// ReadTrailingByte does.
struct OptionalReportByte {
    uint8_t hasReportByte = 0;
    uint8_t reportByte = 0;
    OptionalReportByte() = default;
    explicit OptionalReportByte(uint8_t value) : hasReportByte(1), reportByte(value) {}
};

// G3 sensor parameters (the name is copied).
struct G3Sensor {
    G3SensorParams sensor;
    G3Sensor(const char *name, uint32_t id, uint64_t enrol, uint64_t rawW, uint64_t rawH, uint64_t cropW,
             uint64_t cropH, uint64_t outW, uint64_t outH, uint8_t rotate, uint8_t rescale, uint8_t crop)
        : sensor(name, id, enrol, rawW, rawH, cropW, cropH, outW, outH, rotate, rescale, crop)
    {
    }
};

// G3 sensor parameters, then the post-command sleep (ms).
struct G3SensorWithSleep {
    G3SensorParams sensor;
    uint64_t sleepMs;
    G3SensorWithSleep(const char *name, uint32_t id, uint64_t enrol, uint64_t rawW, uint64_t rawH,
                      uint64_t cropW, uint64_t cropH, uint64_t outW, uint64_t outH, uint8_t rotate,
                      uint8_t rescale, uint8_t crop, uint64_t ms)
        : sensor(name, id, enrol, rawW, rawH, cropW, cropH, outW, outH, rotate, rescale, crop), sleepMs(ms)
    {
    }
};

// ------------------------------------------------------------ transports
// make(fields) returns a new transport object, NULL when memory runs out.

template <class T> struct Plain {
    using type = T;
    template <class F> static T *make(const F &) { return new (std::nothrow) T(); }
};

// BaseAPIEx_WBFKey waiting the core's post-command sleep.
struct WBFKeyWithSleep {
    using type = BaseAPIEx_WBFKey;
    template <class F> static type *make(const F &fields) { return new (std::nothrow) type(fields.sleepMs); }
};

// BaseAPIEx_WBFKey switched to cascade mode right after construction.
struct WBFKeyCascade {
    using type = BaseAPIEx_WBFKey;
    template <class F> static type *make(const F &)
    {
        type *transport = new (std::nothrow) type();
        if (transport != nullptr)
            transport->set_cascade_communicate(true);
        return transport;
    }
};

// BaseAPIEx_HIDKey forcing read-one-trailing-report to 0.
struct HIDKeyNoTrailing {
    using type = BaseAPIEx_HIDKey;
    template <class F> static type *make(const F &) { return new (std::nothrow) type(uint8_t{0}); }
};

// BaseAPIEx_HIDKey forcing the core's read-one-trailing-report byte.
struct HIDKeyCoreTrailing {
    using type = BaseAPIEx_HIDKey;
    template <class F> static type *make(const F &fields)
    {
        return new (std::nothrow) type(fields.readTrailing);
    }
};

// BaseAPIEx_HIDKey with the core's report byte when one was given, else plain.
struct HIDKeyReportByte {
    using type = BaseAPIEx_HIDKey;
    template <class F> static type *make(const F &fields)
    {
        return fields.hasReportByte ? new (std::nothrow) type(fields.reportByte) : new (std::nothrow) type();
    }
};

// ------------------------------------------------------------ API objects

// The arguments after the transport pointer.
enum class With {
    Transport,      // none
    CosType,        // the core's COS type
    CipherFlag,     // the channel-cipher flag
    Presses,        // enrol times, twice
    CosTypePresses, // COS type, then enrol times twice
    Sensor,         // the twelve G3 sensor parameters
};

// The API kind (base class) `Kind` of a family is built as `Impl`.
template <class Kind, class Impl, With W = With::Transport> struct Api {
    using kind = Kind;
    using impl = Impl;
    static constexpr With with = W;
};

// The entry of `Kind` among the entries, void when the family has none.
template <class Kind, class... Entries> struct EntryFor {
    using type = void;
};
template <class Kind, class First, class... Rest> struct EntryFor<Kind, First, Rest...> {
    using type = std::conditional_t<std::is_same_v<typename First::kind, Kind>, First,
                                    typename EntryFor<Kind, Rest...>::type>;
};

template <class Fields, class Transport, class... Apis> class FamilyCore : public CommonCore
{
public:
    using transport_type = typename Transport::type;

    template <class... Args>
    explicit FamilyCore(_COSAPI_COSTYPE cosType, Args &&...args)
        : CommonCore(cosType), m_fields(std::forward<Args>(args)...)
    {
    }

    CosRet getUserBaseAPI(BaseAPIEx **out) override
    {
        if (out == nullptr)
            return CosRet::ARGUMENTBAD;
        transport_type *transport = Transport::make(m_fields);
        if (transport == nullptr)
            return CosRet::HOST_MEMORY;
        *out = transport;
        return CosRet::OK;
    }

    CosRet getFPAPI(FPAPI **out) override { return get(out); }
    CosRet getAuthAPI(AuthAPI **out) override { return get(out); }
    CosRet getDevAPI(DevAPI **out) override { return get(out); }
    CosRet getSKFAPI(SKFAPI **out) override { return get(out); }
    CosRet getDiskAPI(DiskAPI **out) override { return get(out); }
    CosRet getTestAPI(TestAPI **out) override { return get(out); }
    CosRet getReaderAPI(ReaderAPI **out) override { return get(out); }
    CosRet getNFRVAPI(NFRVAPI **out) override { return get(out); }
    CosRet getTaxAPI(TaxAPI **out) override { return get(out); }
    CosRet getPrinterAPI(PrinterAPI **out) override { return get(out); }
    CosRet getHSWQAPI(HSWQAPI **out) override { return get(out); }
    CosRet getSPIAPI(SPIAPI **out) override { return get(out); }

    const Fields &fields() const { return m_fields; }

private:
    template <class Kind> CosRet get(Kind **out)
    {
        using Entry = typename EntryFor<Kind, Apis...>::type;
        if constexpr (std::is_void_v<Entry>) {
            return nullAPI(out);
        } else {
            if (out == nullptr)
                return CosRet::ARGUMENTBAD;
            BaseAPIEx *base = nullptr;
            CosRet ret = getBaseAPI(&base);
            Kind *built = nullptr;
            if (ret == CosRet::OK) {
                built = make<Entry>(static_cast<transport_type *>(base));
                if (built == nullptr)
                    ret = CosRet::HOST_MEMORY;
            }
            if (ret != CosRet::OK) {
                delete *out;
                *out = nullptr;
                return ret;
            }
            // An earlier value of *out is overwritten, not deleted.
            *out = built;
            return CosRet::OK;
        }
    }

    template <class Entry> typename Entry::kind *make(transport_type *transport)
    {
        using Impl = typename Entry::impl;
        if constexpr (Entry::with == With::Transport) {
            return new (std::nothrow) Impl(transport);
        } else if constexpr (Entry::with == With::CosType) {
            return new (std::nothrow) Impl(transport, cosType());
        } else if constexpr (Entry::with == With::CipherFlag) {
            return new (std::nothrow) Impl(transport, m_fields.channelCipher);
        } else if constexpr (Entry::with == With::Presses) {
            return new (std::nothrow) Impl(transport, m_fields.sensor.enrolTimes, m_fields.sensor.enrolTimes);
        } else if constexpr (Entry::with == With::CosTypePresses) {
            return new (std::nothrow)
                Impl(transport, cosType(), m_fields.sensor.enrolTimes, m_fields.sensor.enrolTimes);
        } else {
            const G3SensorParams &s = m_fields.sensor;
            return new (std::nothrow)
                Impl(transport, s.name.c_str(), s.sensorId, s.enrolTimes, s.rawWidth, s.rawHeight,
                     s.cropWidth, s.cropHeight, s.outputWidth, s.outputHeight, s.rotate, s.rescale, s.crop);
        }
    }

    Fields m_fields;
};

} // namespace core
