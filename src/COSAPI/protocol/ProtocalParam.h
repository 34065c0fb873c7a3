// Frame-parameter records handed to a transport with each exchange. The HID,
// CCID and radio-terminal families' records share this polymorphic base;
// the other families' records are plain structs declared with their
// protocols.
#pragma once
#include <cstdint>

class ProtocalParam
{
public:
    ProtocalParam() = default;
    virtual ~ProtocalParam();
};

// Tagged fixed-size HID reports: report length, send and receive tags, an
// optional type byte at a fixed position.
class ProtocalParam_HIDKey : public ProtocalParam
{
public:
    // "VRQL" tags, type byte 0xC0 at position 4, 64-byte reports, a trailing
    // report read after each reply.
    ProtocalParam_HIDKey();
    ~ProtocalParam_HIDKey() override;
    ProtocalParam_HIDKey(const ProtocalParam_HIDKey &) = delete;
    ProtocalParam_HIDKey &operator=(const ProtocalParam_HIDKey &) = delete;

    uint8_t *m_sendTag = nullptr; // owned
    uint64_t m_sendTagLen = 0;
    uint8_t *m_recvTag = nullptr; // owned
    uint64_t m_recvTagLen = 0;
    uint64_t m_typePos = 0; // offset of the type byte in a report
    uint8_t m_hasType = 0;
    uint8_t m_type = 0;
    uint64_t m_timeout = 0; // transfer timeout in ms, 0 = none
    uint64_t m_reportLen = 0;
    uint8_t m_readTrailing = 0; // read and discard one more report after a reply

protected:
    // Replaces both tags; a tag that cannot be had is left empty.
    void setTags(const uint8_t *send, uint64_t sendLen, const uint8_t *recv, uint64_t recvLen);
};

// Type byte 0xD0.
class ProtocalParam_HIDSKFKey : public ProtocalParam_HIDKey
{
public:
    ProtocalParam_HIDSKFKey();
    ~ProtocalParam_HIDSKFKey() override;
};

// No trailing report.
class ProtocalParam_RV258 : public ProtocalParam_HIDKey
{
public:
    ProtocalParam_RV258();
    ~ProtocalParam_RV258() override;
};

// One-byte tags 0xF1 (send) and 0xF2 (receive), no type byte, 255-byte reports.
class ProtocalParam_HIDLegacyKey : public ProtocalParam_HIDKey
{
public:
    ProtocalParam_HIDLegacyKey();
    ~ProtocalParam_HIDLegacyKey() override;
};

// HID e-wallet reports: like the HID key's but with a channel byte where the
// type byte would be. The e-wallet API objects fill in the values.
class ProtocalParam_HIDEWallet : public ProtocalParam
{
public:
    ProtocalParam_HIDEWallet() = default;
    ~ProtocalParam_HIDEWallet() override;
    ProtocalParam_HIDEWallet(const ProtocalParam_HIDEWallet &) = delete;
    ProtocalParam_HIDEWallet &operator=(const ProtocalParam_HIDEWallet &) = delete;

    uint8_t *m_sendTag = nullptr; // owned
    uint64_t m_sendTagLen = 0;
    uint8_t *m_recvTag = nullptr; // owned
    uint64_t m_recvTagLen = 0;
    uint64_t m_typePos = 0; // offset of the channel byte in a report
    uint64_t m_timeout = 0;
    uint64_t m_reportLen = 0;
    uint8_t m_readTrailing = 0;
};

// CCID keys need no frame parameters.
class ProtocalParam_CCIDKey : public ProtocalParam
{
public:
    ~ProtocalParam_CCIDKey() override;
};

// Radio-terminal key frames: sequence number and the two type bytes of the
// frame header.
class ProtocalParam_7315Tavrel : public ProtocalParam
{
public:
    static constexpr uint8_t kType1 = 0x70;
    static constexpr uint8_t kType2 = 0x04;

    // All fields zero.
    ProtocalParam_7315Tavrel() = default;
    // The record of one operation: its sequence number, the value 1, 70 04.
    explicit ProtocalParam_7315Tavrel(uint16_t sequence)
        : m_sequence(sequence), m_value(1), m_type1(kType1), m_type2(kType2)
    {
    }
    ~ProtocalParam_7315Tavrel() override;

    // Tag with which every reply frame begins.
    static constexpr uint8_t m_magic_number_recv[4] = {'E', 'F', 'A', 'S'};

    uint16_t m_sequence = 0;
    uint64_t m_value = 0;
    uint8_t m_type1 = 0;
    uint8_t m_type2 = 0;
};

class ProtocalParam_7315TavrelCustom : public ProtocalParam_7315Tavrel
{
public:
    static constexpr uint8_t kCustomType2 = 0x05;

    ProtocalParam_7315TavrelCustom() = default;
    // As the plain record with the type bytes 70 05.
    explicit ProtocalParam_7315TavrelCustom(uint16_t sequence) : ProtocalParam_7315Tavrel(sequence)
    {
        m_type2 = kCustomType2;
    }
    ~ProtocalParam_7315TavrelCustom() override;
};
