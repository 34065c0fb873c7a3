// The CCID key's status-word rules, apart from the transport so they are
// tested and fuzzed without a device.
#include <cstring>

#include "BaseAPIEx_CCIDKey.h"
#include "BaseAPIEx_Exchange.h"

using baseapiex::ExchangeBuffer;

namespace
{

constexpr uint8_t kWrongLength = 0x6C;
constexpr uint8_t kMoreData = 0x61;
constexpr uint64_t kStatusWord = 2;
// GET RESPONSE rounds after which a card still answering 61 xx is given up.
constexpr unsigned kMaxGetResponse = 256;
constexpr uint64_t kShortHeader = 4;

// True when the request's last byte is the Le of a short APDU: case 2
// (header and Le) or case 4 (header, Lc != 0, Lc data bytes, Le). Only then
// can 6C xx be answered by replacing that byte.
bool endsInShortLe(const uint8_t *request, uint64_t requestLen)
{
    if (requestLen == kShortHeader + 1)
        return true;
    if (requestLen <= kShortHeader + 1)
        return false;
    const uint8_t lc = request[kShortHeader];
    return lc != 0 && requestLen == kShortHeader + 2 + lc;
}

} // namespace

CosRet BaseAPIEx_CCIDFollowStatusWords(uint8_t *request, uint64_t requestLen, uint8_t *reply,
                                       uint64_t capacity, uint64_t *replyLen,
                                       const BaseAPIEx_CCIDExchange &exchange)
{
    if (request == nullptr || reply == nullptr || replyLen == nullptr || *replyLen > capacity ||
        capacity < kStatusWord)
        return CosRet::ARGUMENTBAD;
    uint64_t inLen = *replyLen;
    if (inLen < kStatusWord)
        return CosRet::RECEIVE_DATA_INVALID;

    if (reply[inLen - 2] == kWrongLength && endsInShortLe(request, requestLen)) {
        request[requestLen - 1] = reply[inLen - 1];
        inLen = capacity;
        const CosRet rc = exchange(request, requestLen, reply, &inLen);
        if (rc != CosRet::OK)
            return rc;
        if (inLen > capacity)
            return CosRet::RECEIVE_DATA_INVALID;
        if (inLen < kStatusWord)
            return CosRet::RECEIVE_DATA_INVALID;
    }

    if (reply[inLen - 2] == kMoreData) {
        ExchangeBuffer answer(capacity);
        if (!answer.ok())
            return CosRet::HOST_MEMORY;
        uint8_t getResponse[5] = {0x00, 0xC0, 0x00, 0x00, reply[inLen - 1]};
        uint64_t collected = 0;
        unsigned rounds = 0;
        for (;;) {
            if (++rounds > kMaxGetResponse)
                return CosRet::RECEIVE_DATA_INVALID;
            uint64_t answerLen = answer.size();
            const CosRet rc = exchange(getResponse, sizeof getResponse, answer.data(), &answerLen);
            if (rc != CosRet::OK)
                return rc;
            if (answerLen > answer.size())
                return CosRet::RECEIVE_DATA_INVALID;
            answer.used(answerLen);
            if (answerLen < kStatusWord)
                return CosRet::RECEIVE_DATA_INVALID;
            const uint64_t data = answerLen - kStatusWord;
            // The joined data and the final status word stay within the
            // buffer; a card that sends more is not answering sensibly.
            if (data > capacity - kStatusWord - collected)
                return CosRet::RECEIVE_DATA_INVALID;
            std::memcpy(reply + collected, answer.data(), data);
            collected += data;
            const uint8_t sw1 = answer.data()[answerLen - 2];
            const uint8_t sw2 = answer.data()[answerLen - 1];
            if (sw1 != kMoreData) {
                reply[collected] = sw1;
                reply[collected + 1] = sw2;
                inLen = collected + kStatusWord;
                break;
            }
            getResponse[4] = sw2;
        }
    }
    *replyLen = inLen;
    return CosRet::OK;
}
