// DOCX composition: one paragraph per readable picture, in the order given, then the text as the
// last paragraph. The package is built whole in memory before the output file is created.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vandrelix::native {

struct DocxFailure {
    enum class Kind {
        fault,  // picture content that cannot be decoded or re-encoded; nothing was written
        io,     // the package could not be built, or the file not created or written
    };
    Kind kind;
    std::string message;
};

std::expected<void, DocxFailure> images_to_docx(std::string_view text,
                                                std::vector<std::string> image_paths,
                                                const std::string& output_path);

}  // namespace vandrelix::native
