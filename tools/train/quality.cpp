#include "quality.h"

#include <algorithm>

#include "dl_api.h"
#include "ml_model.h"

namespace train
{
namespace quality
{

Sampled sampleBlocks(const synth::Image &img)
{
    Sampled s;
    if (img.w < kSide || img.h < kSide) {
        return s;
    }
    // The grid of the extraction's block-quality stage.
    const ml_block_grid g{img.px.data(), img.w, img.h, img.w >> 4, img.h >> 4, kSide};
    const int32_t n = g.NX * g.NY;
    std::vector<int32_t> blocks(size_t(n) * kPixels);
    std::vector<uint16_t> offsets(static_cast<size_t>(n));
    if (ml_vgg_sample_blocks(&g, blocks.data(), offsets.data()) != n) {
        return s;
    }
    s.at.resize(size_t(n));
    s.px.resize(blocks.size());
    for (int32_t i = 0; i < n; ++i) {
        s.at[size_t(i)] = {offsets[size_t(i)] % img.w, offsets[size_t(i)] / img.w};
    }
    std::transform(blocks.begin(), blocks.end(), s.px.begin(), [](int32_t v) { return uint8_t(v); });
    return s;
}

int classOfLabel(int kitLabel)
{
    return std::min(std::max(kitLabel, 0), kClasses - 1);
}

void BlockSet::add(const uint8_t *block, int c, uint32_t f)
{
    px.insert(px.end(), block, block + kPixels);
    cls.push_back(uint8_t(c));
    finger.push_back(f);
}

std::array<size_t, kClasses> BlockSet::counts() const
{
    std::array<size_t, kClasses> n{};
    for (uint8_t c : cls) {
        ++n[c];
    }
    return n;
}

void addCapture(const synth::Capture &cap, uint32_t finger, BlockSet &out)
{
    const Sampled s = sampleBlocks(cap.img);
    for (size_t i = 0; i < s.at.size(); ++i) {
        out.add(s.px.data() + i * kPixels, classOfLabel(cap.block_label(s.at[i].x, s.at[i].y, kSide)),
                finger);
    }
}

synth::ImpressionParams impressionParams(Params which)
{
    synth::ImpressionParams p = synth::standard_params(synth::Sensor::VO520);
    if (which == Params::Wide) {
        p.contact = 1.0;
        p.dryness = 0.6;
        p.wetness = 0.5;
    }
    return p;
}

const char *paramsName(Params p)
{
    return p == Params::Wide ? "wide" : "standard";
}

BlockSet collect(uint32_t first, uint32_t count, Params params, uint32_t impressions)
{
    BlockSet out;
    const synth::StandardSet set = synth::standard_set(synth::Sensor::VO520, first, count, impressions);
    const synth::ImpressionParams p = impressionParams(params);
    for (const synth::Finger &f : set.fingers) {
        const synth::Master m = synth::make_master(f.master_seed);
        for (const synth::Impression &imp : f.impressions) {
            addCapture(synth::make_capture(m, synth::Sensor::VO520, imp.seed, p), f.finger, out);
        }
    }
    return out;
}

int32_t engineClass(const uint8_t *block, const int32_t *table)
{
    int32_t b[kPixels];
    std::copy(block, block + kPixels, b);
    return ml_vgg_inference_qty_16(b, kSide, kSide, table);
}

double Measure::recall(int k) const
{
    uint64_t n = 0;
    for (uint64_t v : confusion[size_t(k)]) {
        n += v;
    }
    return n ? double(confusion[size_t(k)][size_t(k)]) / double(n) : 0.0;
}

double Measure::balanced() const
{
    double s = 0;
    int present = 0;
    for (int k = 0; k < kClasses; ++k) {
        uint64_t n = 0;
        for (uint64_t v : confusion[size_t(k)]) {
            n += v;
        }
        if (n > 0) {
            s += recall(k);
            ++present;
        }
    }
    return present ? s / present : 0.0;
}

Measure measure(const BlockSet &set, const int32_t *table)
{
    Measure m;
    for (size_t i = 0; i < set.size(); ++i) {
        const int32_t c = engineClass(set.block(i), table);
        ++m.total;
        if (c < 0 || c >= kClasses) {
            ++m.errors;
            continue;
        }
        ++m.confusion[set.cls[i]][size_t(c)];
        m.correct += c == set.cls[i] ? 1 : 0;
    }
    return m;
}

int32_t stageScore(const synth::Image &img, const int32_t *table)
{
    return MLfinger_detect_three_type_16(img.px.data(), img.w, img.h, img.w >> 4, img.h >> 4, table, nullptr);
}

} // namespace quality
} // namespace train
