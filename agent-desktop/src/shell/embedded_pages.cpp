/*
 * Builds addresses for the embedded pages and answers requests for them from the assets in the
 * application context. A request's address is parsed, its host compared, its path looked up among
 * the assets, and the content type then chosen from the path's extension.
 */
#include "shell/embedded_pages.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <memory>

namespace vandrelix::shell {

std::string embedded_page_url(std::string_view asset_path) {
  return fmt::format("{}://{}/{}", embedded_scheme, embedded_host, asset_path);
}

EmbeddedResponse resolve_embedded_request(const AppContext& context, std::string_view url) {
  EmbeddedResponse response;
  // Added before the lookup, so a 404 carries the policy too.
  response.headers.emplace_back("Content-Security-Policy", context.content_security_policy);

  std::string text(url);
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  // A failed parse leaves a null pointer, for which unique_ptr never calls the deleter.
  std::unique_ptr<GUri, decltype(&g_uri_unref)> owner(uri, g_uri_unref);
  const EmbeddedAsset* asset = nullptr;
  std::string path;
  if (uri && g_uri_get_host(uri) && g_uri_get_host(uri) == embedded_host) {
    path = g_uri_get_path(uri);
    if (path.empty() || path == "/") path = "/index.html";
    // With a host present, a non-empty path begins with a slash, which asset paths lack:
    // "/js/a.js" is looked up as "js/a.js".
    asset = find_asset(context.assets, std::string_view(path).substr(1));
  }
  if (!asset) {
    response.status = 404;
    response.content_type = "text/plain";
    return response;
  }
  response.content_type = content_type_for(path);
  // A view of the asset's bytes, so the assets must outlive the response.
  response.body = asset->bytes;
  return response;
}

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  auto it = std::ranges::find(assets, path, &EmbeddedAsset::path);
  return it == assets.end() ? nullptr : &*it;
}

std::string_view content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> types{{
      // The console's texts are UTF-8 whatever the page declares.
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
  }};
  // Matching is case-sensitive: "app.js.map" gives JSON, "LOGO.PNG" the fallback.
  for (const auto& [extension, type] : types) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace vandrelix::shell
