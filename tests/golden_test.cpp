// Whole runs against reference vectors of an independent implementation: every scenario of the
// configuration's data folder, every output sample, bit for bit. A scenario whose name ends in
// "_hostfp" runs each block under the host's floating-point modes.
#include "float_modes.h"
#include "golden_data.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>

namespace {

// Lists every subfolder of the data folder, sorted so that the tests run in the same order however
// the directory is iterated; plain files there are skipped.
std::vector<std::string> scenarios()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(MAGNORA_TEST_DATA))
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// True only when the name is longer than the suffix and ends with it, so a folder named "_hostfp"
// alone does not count.
bool underHostModes(const std::string& scenario)
{
    const std::string suffix = "_hostfp";
    return scenario.size() > suffix.size()
           && scenario.compare(scenario.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, ReproducesEveryOutputSample)
{
    const std::string dir = std::string(MAGNORA_TEST_DATA) + "/" + GetParam();
    const bool hostModes = underHostModes(GetParam());
    const std::vector<test::Block> blocks = test::readBlocks(dir + "/blocks.txt");
    const std::vector<FAUSTFLOAT> input = test::readSamples(dir + "/input.raw");
    const std::vector<FAUSTFLOAT> expected = test::readSamples(dir + "/output.raw");
    ASSERT_FALSE(blocks.empty());
    ASSERT_EQ(input.size(), expected.size());

    auto d = std::make_unique<test::Probe>();
    d->init(magnora::designRate);
    test::ZoneFinder finder;
    d->buildUserInterface(&finder);

    std::vector<FAUSTFLOAT> output(input.size());
    std::size_t at = 0;
    for (const test::Block& b : blocks) {
        // The blocks take consecutive slices of the input; a block running past its end stops the
        // test here.
        ASSERT_LE(at + std::size_t(b.size), input.size());
        for (int z = 0; z < 10; ++z) *finder.zones.at(test::kLabels[z]) = b.zones[z];
        // compute takes non-const pointers, so the const input is cast for the call.
        FAUSTFLOAT* in = const_cast<FAUSTFLOAT*>(input.data()) + at;
        FAUSTFLOAT* out = output.data() + at;
        {
            // The optional is emplaced only for host-mode scenarios, and it goes out of scope at
            // the closing brace, so only compute runs within its lifetime.
            std::optional<magnora::ScopedFloatModes> modes;
            if (hostModes) modes.emplace();
            d->compute(b.size, &in, &out);
        }
        at += std::size_t(b.size);
    }
    // The block sizes must add up to exactly the input's length.
    ASSERT_EQ(at, input.size());

    for (std::size_t i = 0; i < output.size(); ++i) {
        // Comparing bits makes -0 and 0, or two NaNs with different payloads, count as different;
        // the first mismatch ends the test.
        ASSERT_EQ(test::bits(output[i]), test::bits(expected[i]))
            << "first difference at sample " << i << ": " << output[i] << " against "
            << expected[i];
    }
}

// Test names allow only letters, digits and underscores.
std::string testName(const ::testing::TestParamInfo<std::string>& info)
{
    std::string name = info.param;
    // Every character that is not a letter or digit becomes an underscore: "drive-1.5" gives
    // "drive_1_5".
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
        '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Golden, ::testing::ValuesIn(scenarios()), testName);

}  // namespace
