// Cells per second of the streaming spreadsheet writer driven from Java (init, write in batches of
// 1,000 rows, close) against libxlsxwriter writing the same cells directly, in the same run.
//   excel_writer_bench [--rows=N] [--rounds=R]   (default 1,000,000 rows of 10 cells, 3 rounds)
// Each round runs both, one after the other, so a load that comes and goes on a shared machine
// falls on both alike; the ratio is that of the best round of each, and each round's is shown.
// Measure on a Release build: the JVM runs the library from this build tree.
#include <benchmark/benchmark.h>
#include <xlsxwriter.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

int rows = 1'000'000;
int rounds = 3;
constexpr int columns = 10;

fs::path scratch() {
    const fs::path folder = fs::temp_directory_path() / ("excel-writer-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    return folder;
}

void direct_libxlsxwriter(benchmark::State& state) {
    std::vector<std::string> cells;
    cells.reserve(static_cast<std::size_t>(rows) * columns);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) cells.push_back("r" + std::to_string(r) + "c" + std::to_string(c));
    }
    const fs::path path = scratch() / "direct.xlsx";
    for (auto _ : state) {
        lxw_workbook* workbook = workbook_new(path.c_str());
        lxw_worksheet* sheet = workbook_add_worksheet(workbook, "Bench");
        lxw_format* bold = workbook_add_format(workbook);
        format_set_bold(bold);
        for (int c = 0; c < columns; ++c) {
            worksheet_write_string(sheet, 0, static_cast<lxw_col_t>(c), ("h" + std::to_string(c)).c_str(), bold);
        }
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < columns; ++c) {
                worksheet_write_string(sheet, static_cast<lxw_row_t>(r + 1), static_cast<lxw_col_t>(c),
                                       cells[static_cast<std::size_t>(r) * columns + c].c_str(), nullptr);
            }
        }
        if (workbook_close(workbook) != LXW_NO_ERROR) state.SkipWithError("workbook_close failed");
    }
    state.SetItemsProcessed(state.iterations() * rows * columns);
    fs::remove_all(path.parent_path());
}

void java_write(benchmark::State& state) {
    const fs::path path = scratch() / "java.xlsx";
    const std::string command = std::string(ZARN_JAVA) + " -Xmx6g -Djava.library.path=" + ZARN_LIBRARY_DIR +
                                " -cp " + ZARN_CLASSES + ":" + ZARN_BENCH_CLASSES + " WriterBench " +
                                path.string() + " " + std::to_string(rows);
    for (auto _ : state) {
        FILE* out = ::popen(command.c_str(), "r");
        long long elapsed = -1;
        if (out == nullptr || std::fscanf(out, "elapsed_ns %lld", &elapsed) != 1) elapsed = -1;
        if (out != nullptr && ::pclose(out) != 0) elapsed = -1;
        if (elapsed < 0) {
            state.SkipWithError("the Java writer did not finish");
            break;
        }
        state.SetIterationTime(static_cast<double>(elapsed) / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * rows * columns);
    fs::remove_all(path.parent_path());
}

// Keeps each benchmark's cells per second of the last run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> cells_per_second;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto found = run.counters.find("items_per_second");
            if (found != run.counters.end()) cells_per_second[run.run_name.function_name] = found->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(direct_libxlsxwriter)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(java_write)->Iterations(1)->Unit(benchmark::kSecond)->UseManualTime();

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rows=", 0) == 0) rows = std::stoi(arg.substr(7));
        if (arg.rfind("--rounds=", 0) == 0) rounds = std::stoi(arg.substr(9));
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    double best_direct = 0, best_java = 0;
    for (int round = 1; round <= rounds; ++round) {
        reporter.cells_per_second.clear();
        benchmark::RunSpecifiedBenchmarks(&reporter, "direct_libxlsxwriter");
        benchmark::RunSpecifiedBenchmarks(&reporter, "java_write");
        const double direct = reporter.cells_per_second["direct_libxlsxwriter"];
        const double java = reporter.cells_per_second["java_write"];
        if (direct <= 0 || java <= 0) return 1;
        std::printf("round %d: ratio %.3f\n", round, java / direct);
        best_direct = std::max(best_direct, direct);
        best_java = std::max(best_java, java);
    }
    std::printf("cells/s through write from Java: %.0f; libxlsxwriter directly: %.0f; ratio %.3f (best of %d rounds each)\n",
                best_java, best_direct, best_java / best_direct, rounds);
    benchmark::Shutdown();
    return 0;
}
