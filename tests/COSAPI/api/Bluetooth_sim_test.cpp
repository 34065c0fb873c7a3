// The Bluetooth keyboard and printer (COS types 42 and 69) against BTP
// behind the device-row adapter: raw pass-through, the printer's
// configuration frame and its reply checks, and the transport's failures
// converted once.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../EnvelopeTestUtil.h"
#include "COSAPI.h"
#include "CmdProtocal_Bluetooth.h"
#include "DiskKeyCardAPIs.h"
#include "RecvParser_SModule.h"
#include "RowConnection.h"
#include "fpsim/bluetooth/BluetoothPeripheralSim.h"
#include "fpsim/deviceio/DeviceRow.h"

namespace
{

using envtest::Bytes;
using envtest::counting;
using envtest::hex;
using fpsim::bluetooth::BluetoothPeripheralSim;
using fpsim::deviceio::DeviceRow;

constexpr uint32_t kBluetoothDeviceType = 122; // a type the registry does not list
constexpr uint32_t kKeyboardCos = 42;
constexpr uint32_t kPrinterCos = 69;

class BluetoothBed
{
public:
    // Registers the row under the unlisted type before opening, so the open finds the row it runs
    // over; both results are only EXPECTed, so a failing bed still lets the later checks report.
    explicit BluetoothBed(uint32_t cosType) : row(btp, {"sim-bluetooth-0"})
    {
        EXPECT_EQ(row.registerAs(kBluetoothDeviceType), 0u);
        EXPECT_EQ(conn.open(row, cosType), CosRet::OK);
    }
    // Dereferences the connection's printer object directly; the tests call it only on beds opened
    // as the printer.
    PrinterAPI &printer() const { return *conn.instance().m_printerAPI; }
    // Counts the exchanges the row has recorded; tests compare it before and after a call to show
    // that a refused call reached no transport.
    size_t sends() const { return row.exchanges().size(); }

    // Declared before row because row is built from btp, and row before conn because the
    // constructor opens conn over row; destruction runs in reverse, so the connection closes
    // before the row and the simulator go.
    BluetoothPeripheralSim btp;
    DeviceRow row;
    rowconn::Connection conn;
};

TEST(Bluetooth, PassThroughEchoesOnBothDevices)
{
    for (uint32_t cos : {kKeyboardCos, kPrinterCos}) {
        BluetoothBed bed(cos);
        for (size_t n : {size_t(0), size_t(1), size_t(300), size_t(4096)}) {
            const Bytes request = counting(n, static_cast<uint8_t>(n));
            // A zero-length request still passes a non-null pointer, because an empty vector's
            // data() may be null and a null request is refused with BASEAPI_INVALID further down.
            const uint8_t empty = 0;
            // Eight spare bytes make the length check prove the echo's size rather than the
            // buffer's.
            Bytes reply(n + 8);
            uint64_t length = reply.size();
            ASSERT_EQ(COSAPI_SendCommand(bed.conn.context(), nullptr, n == 0 ? &empty : request.data(), n,
                                         reply.data(), &length),
                      0u)
                << cos << " " << n;
            EXPECT_EQ(length, n);
            EXPECT_EQ(Bytes(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(length)), request);
            EXPECT_EQ(bed.row.exchanges().back().call.request, request);
            // Every exchange asks the transport for 102400 bytes, whatever the request size.
            EXPECT_EQ(bed.row.exchanges().back().call.readLength, 102400u);
        }
        // Without a reply buffer only the length; a short buffer is refused
        // with the length needed.
        const Bytes request = hex("0102030405");
        uint64_t length = 0;
        EXPECT_EQ(COSAPI_SendCommand(bed.conn.context(), nullptr, request.data(), 5, nullptr, &length), 0u);
        EXPECT_EQ(length, 5u);
        uint8_t small[4];
        length = sizeof small;
        EXPECT_EQ(COSAPI_SendCommand(bed.conn.context(), nullptr, request.data(), 5, small, &length),
                  toU32(CosRet::BUFFER_TOO_SMALL));
        EXPECT_EQ(length, 5u);
        // Taken after the too-small call, so only the two argument refusals below must leave the
        // exchange count unchanged.
        const size_t before = bed.sends();
        EXPECT_EQ(COSAPI_SendCommand(bed.conn.context(), nullptr, nullptr, 0, small, &length),
                  toU32(CosRet::BASEAPI_INVALID));
        EXPECT_EQ(COSAPI_SendCommand(bed.conn.context(), nullptr, request.data(), 5, small, nullptr),
                  toU32(CosRet::BASEAPI_INVALID));
        EXPECT_EQ(bed.sends(), before);

        // No device information, whatever the mask; mask 0 supported.
        _COSAPI_DevInfo info{};
        EXPECT_EQ(COSAPI_GetDeviceInfo(bed.conn.context(), nullptr, 0, &info), toU32(CosRet::NOT_SUPPORTED));
        EXPECT_EQ(COSAPI_GetDeviceInfo(bed.conn.context(), nullptr, 0x8, &info),
                  toU32(CosRet::NOT_SUPPORTED));
        // Preset to a non-zero value so that reading back 0 proves the call wrote the mask.
        uint32_t mask = 5;
        EXPECT_EQ(bed.conn.instance().m_devAPI->getSupportedDevInfo(&mask), CosRet::OK);
        EXPECT_EQ(mask, 0u);
        EXPECT_EQ(bed.sends(), before);
    }
}

TEST(Bluetooth, TransportFailuresAreConvertedOnce)
{
    {
        BluetoothBed bed(kKeyboardCos);
        const Bytes request = hex("AA");
        uint8_t reply[8];
        // Each expected result is one pass through COSCommon_DeviceIoRetConvert; a code converted
        // twice, or not at all, would not match.
        for (uint32_t transportCode : {0x80000013u, 0x80000003u, 0x8000000Au}) {
            bed.row.injectCode(transportCode);
            uint64_t length = sizeof reply;
            EXPECT_EQ(COSAPI_SendCommand(bed.conn.context(), nullptr, request.data(), 1, reply, &length),
                      COSCommon_DeviceIoRetConvert(transportCode));
        }
    }
    // One row per device type at a time: the printer's bed after the keyboard's.
    BluetoothBed printerBed(kPrinterCos);
    printerBed.row.injectCode(0x80000013);
    // The conversion yields a uint32_t while setPrinterConfig returns CosRet, hence the cast.
    EXPECT_EQ(printerBed.printer().setPrinterConfig(printerBed.conn.handle(), nullptr, "A"),
              static_cast<CosRet>(COSCommon_DeviceIoRetConvert(0x80000013)));
}

TEST(BluetoothPrinter, ConfigurationGoesOutAsOneModuleFrame)
{
    BluetoothBed bed(kPrinterCos);
    // Proves the connection built the Bluetooth printer variant, so the frame checks below
    // exercise its code.
    ASSERT_NE(dynamic_cast<PrinterAPI_BluetoothPrinter *>(&bed.printer()), nullptr);
    ASSERT_EQ(bed.printer().setPrinterConfig(bed.conn.handle(), nullptr, "ABC"), CosRet::OK);
    EXPECT_EQ(bed.row.exchanges().back().call.request, hex("EF 01 FF FF 00 00 00 04 50 41 42 43 8C F5"));
    // The simulator saw exactly one frame, and its payload is the 0x50 command byte followed by
    // the three characters, the same bytes the protocol alone composes in the golden test.
    ASSERT_EQ(bed.btp.framePayloads().size(), 1u);
    EXPECT_EQ(bed.btp.framePayloads()[0], hex("50 41 42 43"));

    // The reply's checks and its status byte.
    bed.btp.badCrcNext();
    EXPECT_EQ(bed.printer().setPrinterConfig(bed.conn.handle(), nullptr, "ABC"),
              CosRet::RECEIVE_DATA_INVALID);
    // Each nonzero status maps through the module parser's receiveData2COSRet; status 0 is set
    // back afterwards so the last call succeeds.
    for (uint8_t status : {0x01, 0x0A, 0x8D}) {
        bed.btp.setStatus(status);
        EXPECT_EQ(bed.printer().setPrinterConfig(bed.conn.handle(), nullptr, "speed=3"),
                  static_cast<CosRet>(RecvParser_SModule::receiveData2COSRet(status)))
            << int(status);
    }
    bed.btp.setStatus(0);
    EXPECT_EQ(bed.printer().setPrinterConfig(bed.conn.handle(), nullptr, "speed=3"), CosRet::OK);

    // Refused with nothing sent.
    const size_t before = bed.sends();
    // An empty or null configuration, and any read of the configuration, are refused before
    // anything reaches the row.
    EXPECT_EQ(bed.printer().setPrinterConfig(bed.conn.handle(), nullptr, ""), CosRet::ARGUMENTBAD);
    EXPECT_EQ(bed.printer().setPrinterConfig(bed.conn.handle(), nullptr, nullptr), CosRet::ARGUMENTBAD);
    char buffer[16];
    EXPECT_EQ(bed.printer().getPrinterConfig(bed.conn.handle(), nullptr, buffer, sizeof buffer),
              CosRet::NOT_SUPPORTED);
    EXPECT_EQ(bed.sends(), before);
    // A printer built from nullptr refuses with BASEAPI_INVALID even when handed a live handle.
    PrinterAPI_BluetoothPrinter orphan(nullptr);
    EXPECT_EQ(orphan.setPrinterConfig(bed.conn.handle(), nullptr, "ABC"), CosRet::BASEAPI_INVALID);
}

TEST(BluetoothPrinter, GoldenFrameOfTheProtocol)
{
    // The same frame built by the protocol alone.
    CmdSet_SModule set;
    const char *text = "ABC";
    // The command set holds 0x50 followed by the three text bytes; wrapCmd then adds the framing
    // and the two trailing check bytes.
    ASSERT_EQ(set.compose(0x50, reinterpret_cast<const uint8_t *>(text), 3), CosRet::OK);
    CmdProtocal_Bluetooth protocol;
    uint8_t out[32];
    // In-out: the capacity of out on entry, the frame length on return.
    uint64_t length = sizeof out;
    ASSERT_EQ(protocol.wrapCmd(nullptr, nullptr, &set, out, &length), CosRet::OK);
    EXPECT_EQ(Bytes(out, out + length), hex("EF 01 FF FF 00 00 00 04 50 41 42 43 8C F5"));
}

} // namespace
