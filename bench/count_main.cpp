// The fixed workload that bench/instructions.sh counts under callgrind:
//   magnora_count_<config> <defaults|on|silence> <block size> [hostfp]
// runs the scenario's whole input through one instance in blocks of that size, each block under
// the host's floating-point modes when "hostfp" is given, and prints the number of samples.
#include "workload.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

int main(int argc, char** argv)
{
    using bench::Scenario;
    std::optional<Scenario> scenario;
    for (Scenario s : {Scenario::Defaults, Scenario::On, Scenario::Silence})
        if (argc >= 3 && std::strcmp(argv[1], bench::scenarioName(s)) == 0) scenario = s;
    const int block = argc >= 3 ? std::atoi(argv[2]) : 0;
    if (!scenario || block <= 0) {
        std::fprintf(stderr, "usage: %s <defaults|on|silence> <block size> [hostfp]\n", argv[0]);
        return 2;
    }
    const bool hostModes = argc > 3 && std::strcmp(argv[3], "hostfp") == 0;

    auto d = bench::makeInstance(*scenario);
    const std::vector<FAUSTFLOAT> input = bench::scenarioInput(*scenario);
    std::vector<FAUSTFLOAT> output;
    bench::run(*d, input, output, std::size_t(block), hostModes);
    std::printf("%zu\n", input.size());
    return output.back() == output.back() ? 0 : 1;
}
