// Helpers shared by the built-in effect tests: making an effect by id and running signals through
// it block by block.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "native_fx/native_effects.h"

namespace native_fx_test {

inline std::shared_ptr<IPlugin> Make(const std::wstring& id, int rate = 44100, int block = 256) {
    std::shared_ptr<IPlugin> effect = native_fx::CreateNativeEffect(nullptr, id, rate, block);
    EXPECT_TRUE(effect) << "no effect for the id";
    return effect;
}

struct Stereo {
    std::vector<float> left;
    std::vector<float> right;
};

// Runs `left`/`right` through the effect in blocks of `block` frames.
inline Stereo Run(IPlugin& effect, const std::vector<float>& left, const std::vector<float>& right,
                  int block = 256) {
    Stereo out;
    out.left.resize(left.size());
    out.right.resize(left.size());
    for (size_t start = 0; start < left.size(); start += static_cast<size_t>(block)) {
        const int frames = static_cast<int>(std::min<size_t>(static_cast<size_t>(block), left.size() - start));
        float* in[2] = {const_cast<float*>(left.data() + start), const_cast<float*>(right.data() + start)};
        float** result = effect.processChunk(in, 2, 2, frames);
        EXPECT_NE(result, nullptr);
        if (result == nullptr) return out;
        std::copy(result[0], result[0] + frames, out.left.begin() + static_cast<long>(start));
        std::copy(result[1], result[1] + frames, out.right.begin() + static_cast<long>(start));
    }
    return out;
}

inline Stereo RunMono(IPlugin& effect, const std::vector<float>& signal, int block = 256) {
    return Run(effect, signal, signal, block);
}

}  // namespace native_fx_test
