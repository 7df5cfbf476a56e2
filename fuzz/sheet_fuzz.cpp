// One spreadsheet reader (FUZZ_OPEN names it) on the input: open the workbook and read the first
// column of its first sheet, as readExcel does.
#include "sheet/workbook.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The readers open a path: the input goes into a memory file that each run rewrites.
struct Input {
    int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    const std::string& store(const std::uint8_t* data, std::size_t size) const {
        if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
        for (std::size_t done = 0; done < size;) {
            const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        return path;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Input input;
    auto workbook = vandrelix::native::sheet::FUZZ_OPEN(input.store(data, size));
    if (workbook && !(*workbook)->sheet_names().empty()) (void)(*workbook)->read_first_sheet();
    return 0;
}
