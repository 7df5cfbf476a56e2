// The program's own pages: files compiled into the program (tools/embed_assets.cpp turns a folder
// into a generated source) and served to its windows under a custom URI scheme, each response
// carrying the content security policy of the application context as a header.
#pragma once

#include "shell/app_context.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vandrelix::shell {

inline constexpr std::string_view embedded_scheme = "vandrelix";
inline constexpr std::string_view embedded_host = "app";

// "vandrelix://app/" followed by the asset path.
std::string embedded_page_url(std::string_view asset_path);

struct EmbeddedResponse {
  int status = 200;  // 200 or 404
  std::string content_type;
  std::span<const unsigned char> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The answer to one request of the embedded scheme. "/" stands for "index.html"; an address of
// another host, or a path no asset has, is answered 404 with an empty body.
EmbeddedResponse resolve_embedded_request(const AppContext& context, std::string_view url);

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);
// By file extension; unknown ones are "application/octet-stream".
std::string_view content_type_for(std::string_view path);

}  // namespace vandrelix::shell
