// Benchmarks live beside this file, one file per area; benchmark::benchmark_main supplies main().
