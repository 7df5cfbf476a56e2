// Requests of the embedded scheme: which file answers, with which type, and the content policy.
#include "shell/embedded_pages.hpp"

#include "desktop/app_context.hpp"

#include <gtest/gtest.h>

namespace vandrelix::shell_tests {
// The span only refers to the assets, so their storage has to outlive each context that holds it.
std::span<const vandrelix::shell::EmbeddedAsset> test_pages();
}

namespace vandrelix::shell {
namespace {

TEST(EmbeddedPages, RequestsAreAnsweredFromTheEmbeddedFilesOnly) {
  AppContext context = desktop::generate_app_context();
  // The test pages replace the generated assets before any lookup, so the table and the expected
  // bytes come from one set.
  context.assets = shell_tests::test_pages();
  const EmbeddedAsset* index = find_asset(context.assets, "index.html");
  ASSERT_NE(index, nullptr);

  // An empty asset marks a refusal, whose body must be empty. The table fixes that a missing path
  // means index.html, that query and fragment are ignored, that sub/../page.js resolves to
  // page.js, and that the host is compared with its case, so APP is refused.
  struct Case {
    std::string_view url;
    int status;
    std::string_view content_type;
    std::string_view asset;
  } cases[] = {
      {"vandrelix://app/", 200, "text/html; charset=utf-8", "index.html"},
      {"vandrelix://app", 200, "text/html; charset=utf-8", "index.html"},
      {"vandrelix://app/index.html?x=1#top", 200, "text/html; charset=utf-8", "index.html"},
      {"vandrelix://app/page.js", 200, "text/javascript; charset=utf-8", "page.js"},
      {"vandrelix://app/sub/../page.js", 200, "text/javascript; charset=utf-8", "page.js"},
      {"vandrelix://app/missing.js", 404, "text/plain", ""},
      {"vandrelix://app/../../etc/passwd", 404, "text/plain", ""},
      {"vandrelix://other/index.html", 404, "text/plain", ""},
      {"vandrelix://APP/index.html", 404, "text/plain", ""},
      {"not a url", 404, "text/plain", ""},
  };
  for (const Case& c : cases) {
    EmbeddedResponse response = resolve_embedded_request(context, c.url);
    EXPECT_EQ(response.status, c.status) << c.url;
    EXPECT_EQ(response.content_type, c.content_type) << c.url;
    if (c.asset.empty()) {
      EXPECT_TRUE(response.body.empty()) << c.url;
    } else {
      const EmbeddedAsset* asset = find_asset(context.assets, c.asset);
      ASSERT_NE(asset, nullptr) << c.asset;
      // Comparing the data pointer as well as the size proves that the body is a view of the
      // embedded bytes and not a copy.
      EXPECT_EQ(response.body.data(), asset->bytes.data()) << c.url;
      EXPECT_EQ(response.body.size(), asset->bytes.size()) << c.url;
    }
    // Every answer of the scheme carries the policy, a refusal too.
    ASSERT_EQ(response.headers.size(), 1u) << c.url;
    EXPECT_EQ(response.headers[0].first, "Content-Security-Policy");
    // The policy is compared with this context's own value instead of a fixed text.
    EXPECT_EQ(response.headers[0].second, context.content_security_policy);
  }
  EXPECT_EQ(embedded_page_url("index.html"), "vandrelix://app/index.html");
}

TEST(EmbeddedPages, TheConsoleAndIconAreCompiledIn) {
  // This context keeps its generated assets, unlike the table test, so the real console page is
  // looked up.
  AppContext context = desktop::generate_app_context();
  const EmbeddedAsset* index = find_asset(context.assets, "index.html");
  ASSERT_NE(index, nullptr);
  // The length comes from the span, so the asset needs no terminating zero.
  std::string_view text(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size());
  EXPECT_TRUE(text.starts_with("<!doctype html>"));
  EXPECT_EQ(content_type_for("icon.png"), "image/png");
  // An extension without a type of its own falls back to the general binary type.
  EXPECT_EQ(content_type_for("archive.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace vandrelix::shell
