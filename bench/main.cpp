// The entry of every benchmark program: the allocator as the programs of the
// product set it, then Google Benchmark's own command line.
#include <benchmark/benchmark.h>

#include "system/allocator.h"

int main(int argc, char** argv) {
    qm::tune_allocator();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
