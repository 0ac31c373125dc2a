// Processes one second at the design rate, tape on, in blocks of 512: the fixed workload that
// bench/instructions.sh counts under callgrind.
#include "workload.h"

int main()
{
    auto d = bench::makeInstance(true);
    const std::vector<FAUSTFLOAT> input = bench::testSignal(std::size_t(magnora::designRate));
    std::vector<FAUSTFLOAT> output(input.size());
    for (std::size_t at = 0; at < input.size(); at += 512) {
        const int n = int(std::min<std::size_t>(512, input.size() - at));
        FAUSTFLOAT* in = const_cast<FAUSTFLOAT*>(input.data()) + at;
        FAUSTFLOAT* out = output.data() + at;
        d->compute(n, &in, &out);
    }
    return output.back() == output.back() ? 0 : 1;
}
