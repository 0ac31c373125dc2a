// The golden runs' data: blocks.txt (block sizes and the ten zone values of each block) and raw
// sample files in the configuration's sample type.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace test {

struct Block {
    int size;
    FAUSTFLOAT zones[10];
};

// Labels in the order of the columns of blocks.txt.
const char* const kLabels[10] = {"ON",    "drive",    "flutterdepth", "flutterfreq", "gain",
                                 "speed", "tapehiss", "tapetype",     "wowdepth",    "wowfreq"};

inline std::vector<Block> readBlocks(const std::string& path)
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

inline std::vector<FAUSTFLOAT> readSamples(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<FAUSTFLOAT> samples(bytes.size() / sizeof(FAUSTFLOAT));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(FAUSTFLOAT));
    return samples;
}

}  // namespace test
