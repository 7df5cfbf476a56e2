#include "patch/version_summary.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "builtin_text_fixture.hpp"
#include "fake_update_server.hpp"
#include "scripted_package_server.hpp"
#include "support/diagnostics.hpp"

namespace vandrelix::patch {

// Readable failure messages for the result tables.
void PrintTo(const UpdateCheckResult& result, std::ostream* out) {
  std::visit(
      [out](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, UpdateCheckResult::Current>) {
          *out << "Current";
        } else if constexpr (std::is_same_v<V, UpdateCheckResult::Notice>) {
          *out << "Notice{" << v.release_notes << "}";
        } else if constexpr (std::is_same_v<V, UpdateCheckResult::Patch>) {
          *out << "Patch{" << v.version << ", " << v.release_notes << ", [";
          for (const auto& c : v.candidates) *out << c.target << " " << c.hash << "; ";
          *out << "]}";
        } else {
          *out << "Full{" << v.version << ", " << v.release_notes << ", force " << v.force_update << ", [";
          for (const auto& c : v.candidates) *out << c.target << " " << c.hash << " " << c.sig << " " << c.size << "; ";
          *out << "], [";
          for (const auto& l : v.manual_links) *out << l << "; ";
          *out << "]}";
        }
      },
      result.value);
}

}  // namespace vandrelix::patch

namespace {

namespace fs = std::filesystem;
using namespace vandrelix::patch;
using Result = UpdateCheckResult;

const std::string hex64(64, 'a');
const std::string sig128(128, 'b');

VersionSummaryFile parsed(const std::string& body) {
  auto summary = parse_version_summary(body);
  EXPECT_TRUE(summary) << body << ": " << (summary ? "" : summary.error().display());
  return summary ? *summary : VersionSummaryFile{};
}

// ---- Reading ----

TEST(VersionSummaryReader, ReadsObjectsArraysAndDefaults) {
  VersionSummaryFile defaults;
  VersionSummaryFile full_document;
  full_document.check_type = "N";
  full_document.release_notes = "doc";
  full_document.full = FullSection{"1.2.0", "1.1", "r", {{"win32-x64", {{"a", "b"}, "h", 5, "s"}}}};
  full_document.patch = PatchSection{"1.0.0", "1.0.1", "", {}};

  auto with_full = [](FullSection section) {
    VersionSummaryFile s;
    s.full = std::move(section);
    return s;
  };
  auto with_entry = [&with_full](SummaryFileEntry entry) {
    return with_full(FullSection{"", "", "", {{"win32-x64", std::move(entry)}}});
  };

  struct Case {
    std::string name;
    std::string body;
    VersionSummaryFile expected;
  };
  const Case cases[] = {
      {"empty object", "{}", defaults},
      {"JSON white space around", " \t\r\n{}\n ", defaults},
      {"every member",
       R"({"check_type":"N","release_notes":"doc","full":{"version":"1.2.0","min_version":"1.1","release_notes":"r",)"
       R"("files":{"win32-x64":{"key":["a","b"],"hash":"h","size":5,"sig":"s"}}},"patch":{"base":"1.0.0","version":"1.0.1"}})",
       full_document},
      {"the same as arrays of fields", R"(["N","doc",["1.2.0","1.1","r",{"win32-x64":[["a","b"],"h",5,"s"]}],["1.0.0","1.0.1"]])",
       full_document},
      {"short arrays take defaults", R"({"full":[]})", with_full({})},
      {"null sections are none", R"({"full":null,"patch":null})", defaults},
      {"unknown members skipped whatever they hold, even twice",
       R"({"x":1,"x":[1,{"a":1,"a":2}],"y":null,"full":{"extra":{"k":1,"k":2},"version":"2"}})",
       with_full({"2", "", "", {}})},
      {"a platform key given twice: the later entry", R"({"full":{"files":{"win32-x64":{"hash":"a"},"win32-x64":{"hash":"b"}}}})",
       with_entry({{}, "b", 0, ""})},
      {"largest size", R"({"full":{"files":{"win32-x64":{"size":18446744073709551615}}}})",
       with_entry({{}, "", 18446744073709551615ull, ""})},
      {"other platforms kept", R"({"full":{"files":{"linux-x64":{"sig":"q"}}}})",
       with_full({"", "", "", {{"linux-x64", {{}, "", 0, "q"}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto summary = parse_version_summary(c.body);
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(*summary, c.expected);
  }
}

TEST(VersionSummaryReader, RefusesWrongTypesRepeatsAndBadDocuments) {
  auto entry = [](const std::string& inside) { return R"({"full":{"files":{"win32-x64":{)" + inside + "}}}}"; };
  const std::pair<const char*, std::string> cases[] = {
      {"listed member twice", R"({"check_type":"v","check_type":"n"})"},
      {"listed member twice in a section", R"({"patch":{"version":"1","version":"2"}})"},
      {"listed member twice in an entry", entry(R"("size":1,"size":2)")},
      // Each entry under a platform key given twice is read as it is met, the replaced one too.
      {"listed member twice in a replaced entry",
       R"({"full":{"files":{"win32-x64":{"hash":"a","hash":"a2"},"win32-x64":{"hash":"b"}}}})"},
      {"wrong type in a replaced entry", R"({"patch":{"files":{"win32-x64":{"size":-1},"win32-x64":{"size":1}}}})"},
      {"listed member twice in the first of three entries",
       R"({"full":{"files":{"win32-x64":["a",""],"win32-x64":{"sig":"","sig":""},"win32-x64":{}}}})"},
      {"listed section twice", R"({"full":null,"full":null})"},
      {"null text", R"({"release_notes":null})"},
      {"null text in a section", R"({"full":{"version":null}})"},
      {"null text in an entry", entry(R"("hash":null)")},
      {"number as text", R"({"check_type":1})"},
      {"fraction size", entry(R"("size":1.5)")},
      {"exponent size", entry(R"("size":1e3)")},
      {"negative size", entry(R"("size":-1)")},
      {"negative zero size", entry(R"("size":-0)")},
      {"text size", entry(R"("size":"5")")},
      {"size past 64 bits", entry(R"("size":18446744073709551616)")},
      {"null size", entry(R"("size":null)")},
      {"key not an array", entry(R"("key":"a.exe")")},
      {"key with a number", entry(R"("key":["a.exe",1])")},
      {"null key", entry(R"("key":null)")},
      {"files as an array", R"({"full":{"files":[]}})"},
      {"null files", R"({"full":{"files":null}})"},
      {"entry not a record", R"({"full":{"files":{"win32-x64":"a"}}})"},
      {"section of the wrong type", R"({"full":"1.2.0"})"},
      {"section true", R"({"patch":true})"},
      {"array longer than the record", R"(["v","",null,null,1])"},
      {"entry array longer than the record", R"({"full":{"files":{"win32-x64":[[],"","0","",1]}}})"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"trailing text", "{} x"},
      {"two documents", "{}{}"},
      {"unfinished", "{"},
      {"empty body", ""},
      {"a number", "1"},
      {"null document", "null"},
      {"a text", R"("x")"},
  };
  for (const auto& [name, body] : cases) {
    EXPECT_FALSE(parse_version_summary(body)) << name;
  }
}

// ---- Evaluation ----

std::string full_summary(const std::string& check_type, const std::string& version) {
  std::string type = check_type.empty() ? "" : R"("check_type":")" + check_type + R"(",)";
  return "{" + type + R"("release_notes":"<p>doc</p>","full":{"version":")" + version + R"("}})";
}

std::string full_with_entry(const std::string& entry_json, const std::string& extra = "") {
  return R"({"full":{"version":"1.2.0",)" + extra + R"("files":{"win32-x64":)" + entry_json + "}}}";
}

std::string patch_summary(const std::string& base, const std::string& version, const std::string& files) {
  return R"({"release_notes":"doc","patch":{"base":")" + base + R"(","version":")" + version +
         R"(","release_notes":"<b>patch</b> notes","files":)" + files + "}}";
}

const std::string patch_files = R"({"win32-x64":{"key":["runtime/p-1.0.1.zip"],"hash":" sha256:)" + hex64 + R"( "}})";

Result full_result(std::string version, std::string notes, bool force = false,
                   std::vector<FullDownloadCandidate> candidates = {}, std::vector<std::string> links = {}) {
  return {Result::Full{std::move(version), std::move(notes), force, std::move(candidates), std::move(links)}};
}

Result patch_result(std::string version, std::vector<PatchDownloadCandidate> candidates) {
  return {Result::Patch{std::move(version), "patch notes", std::move(candidates)}};
}

TEST(UpdateEvaluation, DecidesInTheFixedOrder) {
  const std::string exe = "vandrelix/Vandrelix-1.2.0-win32-x64.exe";
  const std::string good_entry =
      R"({"key":[")" + exe + R"("],"hash":" sha256:)" + hex64 + R"( ","size":77,"sig":" )" + sig128 + R"( "})";
  const FullDownloadCandidate good_candidate{"/download/" + exe, "sha256:" + hex64, sig128, 77};
  const PatchDownloadCandidate patch_candidate{"/download/runtime/p-1.0.1.zip", "sha256:" + hex64};

  struct Case {
    std::string name;
    std::string body;
    std::string installed = "1.0.0";
    Result expected;
  };
  const Case cases[] = {
      {"N makes a notice even with a newer full version", full_summary("N", "9.0.0"), "1.0.0", {Result::Notice{"doc"}}},
      {"n too", full_summary("n", "9.0.0"), "1.0.0", {Result::Notice{"doc"}}},
      {"no is no notice", full_summary("no", "9.0.0"), "1.0.0", full_result("9.0.0", "doc")},
      {"a blank before n is no notice", full_summary(" n", "9.0.0"), "1.0.0", full_result("9.0.0", "doc")},
      {"no check_type means v", full_summary("", "9.0.0"), "1.0.0", full_result("9.0.0", "doc")},
      {"empty object", "{}", "1.0.0", {Result::Current{}}},
      {"the same full version and no patch", full_summary("v", "1.0.0"), "1.0.0", {Result::Current{}}},
      {"V1.0.1 is newer and offered as written", full_summary("v", "V1.0.1"), "1.0.0", full_result("V1.0.1", "doc")},
      {"the offered version is trimmed", full_summary("v", " 1.2.0 "), "1.0.0", full_result("1.2.0", "doc")},
      {"an unparsable full version is not newer", full_summary("v", "soon"), "1.0.0", {Result::Current{}}},
      {"min_version 1.0.1 forces", R"({"full":{"version":"1.2.0","min_version":" 1.0.1 "}})", "1.0.0",
       full_result("1.2.0", "", true)},
      {"min_version 1.0.0 does not", R"({"full":{"version":"1.2.0","min_version":"1.0.0"}})", "1.0.0",
       full_result("1.2.0", "")},
      {"an empty min_version does not", R"({"full":{"version":"1.2.0","min_version":""}})", "1.0.0",
       full_result("1.2.0", "")},
      {"an unparsable min_version does not", R"({"full":{"version":"1.2.0","min_version":"x.y"}})", "1.0.0",
       full_result("1.2.0", "")},
      {"no entry for this platform: no candidates, no links",
       R"({"full":{"version":"1.2.0","files":{"linux-x64":{"key":["a.exe"],"hash":")" + hex64 + R"(","sig":"s"}}}})",
       "1.0.0", full_result("1.2.0", "")},
      {"prefixed hash and a signature give candidates", full_with_entry(good_entry), "1.0.0",
       full_result("1.2.0", "", false, {good_candidate}, {"/download/" + exe})},
      {"a 63-digit hash gives links only",
       full_with_entry(R"({"key":[")" + exe + R"("],"hash":")" + hex64.substr(1) + R"(","sig":"s"})"), "1.0.0",
       full_result("1.2.0", "", false, {}, {"/download/" + exe})},
      {"a blank signature gives links only",
       full_with_entry(R"({"key":[")" + exe + R"("],"hash":")" + hex64 + R"(","sig":" \t"})"), "1.0.0",
       full_result("1.2.0", "", false, {}, {"/download/" + exe})},
      {"blank section notes fall back to the document's",
       R"({"release_notes":"doc","full":{"version":"1.2.0","release_notes":" \n "}})", "1.0.0",
       full_result("1.2.0", "doc")},
      {"section notes win", R"({"release_notes":"doc","full":{"version":"1.2.0","release_notes":"own"}})", "1.0.0",
       full_result("1.2.0", "own")},
      {"a newer full version shadows a patch",
       R"({"full":{"version":"1.2.0"},"patch":{"base":"1.0.0","version":"1.0.1","files":)" + patch_files + "}}",
       "1.0.0", full_result("1.2.0", "")},
      {"a patch when the full version is not newer",
       R"({"full":{"version":"1.0.0"},"patch":{"base":"1.0.0","version":"1.0.1","release_notes":"patch notes","files":)" +
           patch_files + "}}",
       "1.0.0", patch_result("1.0.1", {patch_candidate})},
      {"patch base with blanks around applies", patch_summary(" 1.0.0 ", "1.0.1", patch_files), "1.0.0",
       patch_result("1.0.1", {patch_candidate})},
      {"patch base 1.0 does not", patch_summary("1.0", "1.0.1", patch_files), "1.0.0", {Result::Current{}}},
      {"patch base V1.0.0 does not", patch_summary("V1.0.0", "1.0.1", patch_files), "1.0.0", {Result::Current{}}},
      {"installed 1.0.0-p2 counts as 1.0.0: 1.0.0 is not newer", patch_summary("1.0.0", "1.0.0", patch_files),
       "1.0.0-p2", {Result::Current{}}},
      {"installed 1.0.0-p2: 1.0.1 is newer", patch_summary("1.0.0", "1.0.1", patch_files), "1.0.0-p2",
       patch_result("1.0.1", {patch_candidate})},
      {"installed 1.0.3: patch 1.0.3 is current", patch_summary("1.0.0", "1.0.3", patch_files), "1.0.3",
       {Result::Current{}}},
      {"patch version trimmed", patch_summary("1.0.0", " 1.0.1\\t", patch_files), "1.0.0",
       patch_result("1.0.1", {patch_candidate})},
      {"a patch with only refused locations is a full offer without downloads",
       patch_summary("1.0.0", "1.0.1", R"({"win32-x64":{"key":["../x.zip","a\\b.zip","///",""]}})"), "1.0.0",
       full_result("1.0.1", "patch notes")},
      {"a patch without this platform's entry too",
       patch_summary("1.0.0", "1.0.1", R"({"linux-x64":{"key":["x.zip"]}})"), "1.0.0",
       full_result("1.0.1", "patch notes")},
      {"patch candidates need no extension and no digest",
       patch_summary("1.0.0", "1.0.1", R"({"win32-x64":{"key":["p/f.zip","https://cdn.example/p"]}})"), "1.0.0",
       patch_result("1.0.1", {{"/download/p/f.zip", ""}, {"https://cdn.example/p", ""}})},
      {"patch notes fall back to the document's",
       R"({"release_notes":"doc","patch":{"base":"1.0.0","version":"1.0.1","release_notes":"  ","files":)" +
           patch_files + "}}",
       "1.0.0", {Result::Patch{"1.0.1", "doc", {patch_candidate}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluate_version_summary(parsed(c.body), c.installed), c.expected);
  }
}

// ---- Locations ----

TEST(UpdateLocations, TargetsAndTheExtensionTest) {
  struct Case {
    std::string location;
    std::string path;                   // location_path
    std::optional<std::string> target;  // entry_download_path
  };
  const Case cases[] = {
      {"https://cdn.example/p/Vandrelix-1.2.0-win32-x64.exe?token=a.b", "/p/Vandrelix-1.2.0-win32-x64.exe",
       "https://cdn.example/p/Vandrelix-1.2.0-win32-x64.exe?token=a.b"},
      {" https://cdn.example/a b.exe#f ", "/a%20b.exe", "https://cdn.example/a b.exe#f"},
      {"vandrelix/Vandrelix-1.2.0-win32-x64.exe", "vandrelix/Vandrelix-1.2.0-win32-x64.exe",
       "/download/vandrelix/Vandrelix-1.2.0-win32-x64.exe"},
      {"/vandrelix/Vandrelix-1.2.0-win32-x64.exe", "/vandrelix/Vandrelix-1.2.0-win32-x64.exe",
       "/download/vandrelix/Vandrelix-1.2.0-win32-x64.exe"},
      {"///x.exe", "///x.exe", "/download/x.exe"},
      {"https://cdn.example/a/../x.exe", "/x.exe", std::nullopt},
      {"a/../x.exe", "a/../x.exe", std::nullopt},
      {"a\\x.exe", "a\\x.exe", std::nullopt},
      {"///", "///", std::nullopt},
      {"", "", std::nullopt},
      {" \t", "", std::nullopt},
      {"HTTPS://cdn.example/U.exe", "HTTPS://cdn.example/U.exe", "/download/HTTPS://cdn.example/U.exe"},
      {"https://exa mple.com/x.exe", "", "https://exa mple.com/x.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    EXPECT_EQ(location_path(c.location), c.path);
    EXPECT_EQ(entry_download_path(c.location), c.target);
  }

  SummaryFileEntry entry{{"https://cdn.example/V.exe?x=1", "notes.txt", "https://cdn.example/V.EXE", "a/../b.exe",
                          "https://exa mple.com/x.exe", "/pkg/V.exe", "pkg/V.exe.sig"},
                         "ignored",
                         9,
                         "ignored"};
  std::vector<std::string> expected = {"https://cdn.example/V.exe?x=1", "/download/pkg/V.exe"};
  EXPECT_EQ(manual_download_links(entry, "exe"), expected);
  auto candidates = download_candidates(entry, "exe", "H", "S");
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[1], (FullDownloadCandidate{"/download/pkg/V.exe", "H", "S", 9}));
  // Without the extension test every acceptable location is a patch candidate.
  EXPECT_EQ(patch_download_candidates(entry).size(), 6u);

  SummaryFiles files{{"win32-x64", entry}};
  EXPECT_NE(find_platform_entry(files, "win32-x64"), nullptr);
  EXPECT_EQ(find_platform_entry(files, "Win32-x64"), nullptr);
  EXPECT_EQ(find_platform_entry(files, "win32-x64 "), nullptr);
  EXPECT_TRUE(is_http_url("http://a"));
  EXPECT_FALSE(is_http_url("Http://a"));
  EXPECT_FALSE(is_http_url(" http://a"));
}

// ---- Release notes ----

TEST(ReleaseNotes, TagsEntitiesLinesAndTheLimit) {
  const std::pair<std::string, std::string> cases[] = {
      {"<p>Fixes</p><ul><li>A &amp; B</li><li>C</li></ul>", "Fixes\nA & B\nC"},
      {"a < b", "a < b"},
      {"x<span class=\"k\">y</span>z", "xyz"},
      {"&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
      {"&amp;lt;", "<"},
      {"Title</h1>Body", "Title\nBody"},
      {"a</HTML>b", "a\nb"},
      {"a<br", "a\n<br"},
      {"<BR>x<Br/>y", "x\ny"},
      {"a <b c>d", "a d"},
      {"  a \t b  \r\n\n c\xC2\xA0" "d\xE2\x80\x83" "e ", "a b\nc d e"},
      {"a&nbsp;&nbsp;b", "a b"},
      {"&quot;q&quot;", "\"q\""},
      {"</div></div>\n\n", ""},
      {"a<b<c<br>d", "ad"},
      {"<<br<p", "<\n<br<p"},
      {"", ""},
  };
  for (const auto& [html, text] : cases) {
    EXPECT_EQ(release_notes_to_text(html), text) << html;
  }

  std::string long_text;
  for (int i = 0; i < 5000; ++i) long_text += "\xC3\xA9";
  std::string cut = release_notes_to_text(long_text);
  EXPECT_EQ(cut.size(), 8000u);
  EXPECT_EQ(cut, long_text.substr(0, 8000));
  EXPECT_EQ(release_notes_to_text(std::string(4000, 'x')).size(), 4000u);
}

// ---- The check against servers ----

const std::string signing_secret = "S3cr3t-signing-key-of-32-chars!!";

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::path(::testing::TempDir()) /
               ("update_check_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(runtime_);
    fs::create_directories(runtime_);
  }
  void TearDown() override { fs::remove_all(runtime_); }

  UpdateCheckSetup setup(std::vector<std::string> bases) const {
    UpdateCheckSetup s;
    s.bases = std::move(bases);
    s.signing_secret = secret_.text();
    s.proxy_environment = vandrelix::support::Environment{};
    return s;
  }

  test_support::ScrambledFixture secret_ = test_support::scramble_with_build_script(signing_secret, 195);
  fs::path runtime_;
};

TEST_F(UpdateCheck, WalksTheBasesUntilOneAnswersAReadableSummary) {
  using vandrelix::testing::FakeUpdateServer;
  FakeUpdateServer failing(signing_secret), bad_json(signing_secret), wrong_type(signing_secret),
      good(signing_secret, "/updates"), never_asked(signing_secret);
  failing.set_summary(500, "{}");
  bad_json.set_summary(200, "{");
  wrong_type.set_summary(200, R"({"release_notes":null})");
  good.set_summary(200, R"({"check_type":"N","release_notes":"<p>Hello</p>"})");
  never_asked.set_summary(200, "{}");
  vandrelix::support::DiagnosticCapture capture;

  auto result = check_for_update(runtime_, setup({"not a url", failing.base_url(), bad_json.base_url(),
                                                  wrong_type.base_url(), good.base_url() + "//", never_asked.base_url()}));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (Result{Result::Notice{"Hello"}}));
  for (const auto* server : {&failing, &bad_json, &wrong_type, &good}) {
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].status, server == &failing ? 500 : 200);
  }
  EXPECT_EQ(good.requests()[0].path, "/updates" + std::string(SUMMARY_PATH));
  EXPECT_TRUE(never_asked.requests().empty());
  EXPECT_EQ(capture.text(), "");
}

TEST_F(UpdateCheck, FailsAsACheckFailureWhenNoBaseAnswers) {
  vandrelix::testing::FakeUpdateServer server(signing_secret);
  server.set_summary(200, "{}");
  vandrelix::support::DiagnosticCapture capture;
  auto wrong_secret = setup({server.base_url()});
  auto other = test_support::scramble_with_build_script("another-secret", 195);
  wrong_secret.signing_secret = other.text();
  for (const auto& s : {wrong_secret, setup({}), setup({"http://127.0.0.1:1"})}) {
    auto result = check_for_update(runtime_, s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), R"(zarn-msg:{"key":"agent.update.checkFailed"})");
  }
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].status, 403);
  EXPECT_EQ(capture.text(), "");
}

TEST_F(UpdateCheck, ABodyPastTheLimitMovesOnWithoutBeingParsed) {
  vandrelix::testing::FakeUpdateServer exact(signing_secret), over(signing_secret), notice(signing_secret);
  // JSON white space may follow the document, so both bodies are valid summaries.
  exact.set_summary(200, "{}" + std::string(SUMMARY_BODY_LIMIT - 2, ' '));
  over.set_summary(200, "{}" + std::string(SUMMARY_BODY_LIMIT - 1, ' '));
  notice.set_summary(200, R"({"check_type":"n","release_notes":"next"})");

  auto exact_result = check_for_update(runtime_, setup({exact.base_url(), notice.base_url()}));
  ASSERT_TRUE(exact_result);
  EXPECT_EQ(*exact_result, (Result{Result::Current{}}));
  auto over_result = check_for_update(runtime_, setup({over.base_url(), notice.base_url()}));
  ASSERT_TRUE(over_result);
  EXPECT_EQ(*over_result, (Result{Result::Notice{"next"}}));
}

TEST_F(UpdateCheck, ASummaryThatStallsPastTheTimeOutMovesOn) {
  vandrelix::testing::ScriptedPackageServer stalling;
  vandrelix::testing::ScriptedAnswer answer = vandrelix::testing::ScriptedAnswer::whole("{}");
  answer.close_after = 1;
  answer.stall = std::chrono::seconds(20);
  stalling.push(answer);
  vandrelix::testing::FakeUpdateServer notice(signing_secret);
  notice.set_summary(200, R"({"check_type":"N"})");

  auto s = setup({stalling.base_url(), notice.base_url()});
  s.timings.check_total = std::chrono::milliseconds(300);
  auto result = check_for_update(runtime_, s);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, (Result{Result::Notice{""}}));
  EXPECT_EQ(stalling.requests().size(), 1u);
}

TEST_F(UpdateCheck, ReadsTheInstalledRuntimeVersionOnEachCheck) {
  vandrelix::testing::FakeUpdateServer server(signing_secret);
  server.set_summary(200, patch_summary("1.0.0", "1.0.3", patch_files));
  auto s = setup({server.base_url()});

  auto before = check_for_update(runtime_, s);
  ASSERT_TRUE(before);
  EXPECT_TRUE(std::holds_alternative<Result::Patch>(before->value));

  fs::create_directories(runtime_ / "patch");
  std::ofstream(runtime_ / "patch" / "version.json")
      << R"({"version":3,"baseVersion":"1.0.0","appliedAt":"5","displayVersion":"1.0.3"})";
  std::ofstream(runtime_ / "patch" / "f.bundle") << "bundle";
  auto after = check_for_update(runtime_, s);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (Result{Result::Current{}}));
}

}  // namespace
