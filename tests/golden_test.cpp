// Whole runs against reference vectors of an independent implementation: every scenario, every
// output sample, bit for bit.
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

struct Block {
    int size;
    FAUSTFLOAT zones[10];
};

// Labels in the order of the columns of blocks.txt.
const char* const kLabels[10] = {"ON",    "drive",    "flutterdepth", "flutterfreq", "gain",
                                 "speed", "tapehiss", "tapetype",     "wowdepth",    "wowfreq"};

std::vector<Block> readBlocks(const std::string& path)
{
    std::ifstream file(path);
    std::vector<Block> blocks;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Block b{};
        fields >> b.size;
        for (FAUSTFLOAT& z : b.zones) {
            std::string hex;
            fields >> hex;
            z = FAUSTFLOAT(std::strtod(hex.c_str(), nullptr));
        }
        blocks.push_back(b);
    }
    return blocks;
}

std::vector<FAUSTFLOAT> readSamples(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<FAUSTFLOAT> samples(bytes.size() / sizeof(FAUSTFLOAT));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(FAUSTFLOAT));
    return samples;
}

class Golden : public ::testing::TestWithParam<const char*> {};

TEST_P(Golden, ReproducesEveryOutputSample)
{
    const std::string dir = std::string(MAGNORA_TEST_DATA) + "/" + GetParam();
    const std::vector<Block> blocks = readBlocks(dir + "/blocks.txt");
    const std::vector<FAUSTFLOAT> input = readSamples(dir + "/input.raw");
    const std::vector<FAUSTFLOAT> expected = readSamples(dir + "/output.raw");
    ASSERT_FALSE(blocks.empty());
    ASSERT_EQ(input.size(), expected.size());

    auto d = std::make_unique<test::Probe>();
    d->init(magnora::designRate);
    test::ZoneFinder finder;
    d->buildUserInterface(&finder);

    std::vector<FAUSTFLOAT> output(input.size());
    std::size_t at = 0;
    for (const Block& b : blocks) {
        ASSERT_LE(at + std::size_t(b.size), input.size());
        for (int z = 0; z < 10; ++z) *finder.zones.at(kLabels[z]) = b.zones[z];
        FAUSTFLOAT* in = const_cast<FAUSTFLOAT*>(input.data()) + at;
        FAUSTFLOAT* out = output.data() + at;
        d->compute(b.size, &in, &out);
        at += std::size_t(b.size);
    }
    ASSERT_EQ(at, input.size());

    for (std::size_t i = 0; i < output.size(); ++i) {
        ASSERT_EQ(test::bits(output[i]), test::bits(expected[i]))
            << "first difference at sample " << i << ": " << output[i] << " against "
            << expected[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Golden,
                         ::testing::Values("defaults_music", "defaults_sine1k", "flutter_mid",
                                           "hiss_speed0", "hiss_speed1", "on_type0_speed0",
                                           "on_type0_speed1", "on_type1_speed0",
                                           "on_type1_speed1", "wow_mid"));

}  // namespace
