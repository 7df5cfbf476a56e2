#include "instances/preferences.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "paths/stored_file.hpp"
#include "support/diagnostics.hpp"
#include "support/fifo_in_place.hpp"
#include "support/temp_dir.hpp"

namespace vandrelix::instances {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) { return paths::read_whole_file(path).value_or("<unreadable>"); }

struct FileCase {
  const char* what;
  std::optional<std::string> content;  // none: no file
  std::optional<Locale> locale;
};

class PreferencesFile : public ::testing::TestWithParam<FileCase> {
 protected:
  vandrelix::testing::TempDir temp_;
};

TEST_P(PreferencesFile, ReadsTheStoredLocaleOrNone) {
  const auto& c = GetParam();
  fs::path file = temp_ / "preferences.json";
  if (c.content) std::ofstream(file, std::ios::binary) << *c.content;
  support::DiagnosticCapture capture;

  PreferencesStore store(temp_.path());

  EXPECT_EQ(store.current_locale(), c.locale);
  EXPECT_EQ(locale_state(store.current_locale()), (LocaleState{c.locale.value_or(Locale::vi), c.locale.has_value()}));
  EXPECT_TRUE(capture.lines().empty());
  if (c.content) {
    EXPECT_EQ(read_file(file), *c.content) << "reading never rewrites the file";
  } else {
    EXPECT_FALSE(fs::exists(file));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreferencesFile,
    ::testing::Values(FileCase{"none", std::nullopt, std::nullopt},
                      FileCase{"vi", R"({"locale": "vi"})", Locale::vi},
                      FileCase{"zh_CN", R"({"locale": "zh-CN"})", Locale::zh_cn},
                      FileCase{"zh_TW", R"({"locale": "zh-TW"})", Locale::zh_cn},
                      FileCase{"other_members", R"({"theme": {"dark": true}, "locale": "vi"})", Locale::vi},
                      FileCase{"null", R"({"locale": null})", std::nullopt},
                      FileCase{"missing_member", R"({})", std::nullopt},
                      FileCase{"unknown_locale", R"({"locale": "en-US"})", std::nullopt},
                      FileCase{"locale_case", R"({"locale": "zh-cn"})", std::nullopt},
                      FileCase{"not_a_string", R"({"locale": 1})", std::nullopt},
                      FileCase{"twice", R"({"locale": "vi", "locale": "zh-CN"})", std::nullopt},
                      FileCase{"trailing_text", R"({"locale": "vi"} x)", std::nullopt},
                      FileCase{"byte_order_mark", "\xEF\xBB\xBF{\"locale\": \"vi\"}", std::nullopt},
                      FileCase{"not_an_object", R"(["vi"])", std::nullopt},
                      FileCase{"junk", "locale=vi", std::nullopt},
                      FileCase{"empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.what); });

// A FIFO in the file's place is no preference, found at once; the next save replaces it.
TEST(PreferencesStore, AFifoInTheFilesPlaceIsNoPreference) {
  vandrelix::testing::TempDir temp;
  vandrelix::testing::FifoInPlace fifo(temp / "preferences.json");
  support::DiagnosticCapture capture;

  auto store = fifo.run([&] { return std::make_unique<PreferencesStore>(temp.path()); });

  EXPECT_FALSE(fifo.had_to_free()) << "the start waited for a writer of the FIFO";
  EXPECT_EQ(store->current_locale(), std::nullopt);
  EXPECT_TRUE(capture.lines().empty());
  ASSERT_TRUE(store->save_locale(Locale::zh_cn).has_value());
  EXPECT_EQ(read_file(temp / "preferences.json"), "{\n  \"locale\": \"zh-CN\"\n}");
}

TEST(PreferencesStore, SaveWritesExactBytesAndAnswersExplicitState) {
  vandrelix::testing::TempDir temp;
  fs::path file = temp / "preferences.json";
  std::ofstream(file, std::ios::binary) << R"({"locale": "zh-TW"})";
  PreferencesStore store(temp.path());
  ASSERT_EQ(store.current_locale(), Locale::zh_cn);

  auto saved = store.save_locale(Locale::zh_cn);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, (LocaleState{Locale::zh_cn, true}));
  EXPECT_EQ(read_file(file), "{\n  \"locale\": \"zh-CN\"\n}");

  saved = store.save_locale(Locale::vi);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(*saved, (LocaleState{Locale::vi, true}));
  EXPECT_EQ(read_file(file), "{\n  \"locale\": \"vi\"\n}");
  EXPECT_EQ(store.current_locale(), Locale::vi);
  EXPECT_EQ(PreferencesStore(temp.path()).current_locale(), Locale::vi);
  EXPECT_FALSE(fs::exists(paths::atomic_temp_path(file)));
}

TEST(PreferencesStore, SaveCreatesTheMissingDataFolder) {
  vandrelix::testing::TempDir temp;
  PreferencesStore store(temp / "a" / "data");
  ASSERT_TRUE(store.save_locale(Locale::vi).has_value());
  EXPECT_EQ(read_file(temp / "a" / "data" / "preferences.json"), "{\n  \"locale\": \"vi\"\n}");
}

TEST(PreferencesStore, FailedSaveKeepsFileAndMemory) {
  vandrelix::testing::TempDir temp;
  fs::path file = temp / "preferences.json";
  std::ofstream(file, std::ios::binary) << R"({"locale": "vi"})";
  // The data folder given is a plain file: the folder cannot be made.
  PreferencesStore below_file(file);
  auto failed = below_file.save_locale(Locale::zh_cn);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("preferences file operation failed: ")) << failed.error();
  EXPECT_EQ(below_file.current_locale(), std::nullopt);

  // A folder standing where the file belongs: the rename over it fails.
  fs::create_directories(temp / "b" / "preferences.json" / "inner");
  PreferencesStore blocked(temp / "b");
  ASSERT_FALSE(blocked.save_locale(Locale::zh_cn).has_value());
  EXPECT_EQ(blocked.current_locale(), std::nullopt);
  EXPECT_TRUE(fs::is_directory(temp / "b" / "preferences.json" / "inner"));
  EXPECT_EQ(read_file(file), R"({"locale": "vi"})");
}

TEST(LocaleState, CompactJsonInOrder) {
  EXPECT_EQ(serialize_locale_state(locale_state(std::nullopt)), R"({"locale":"vi","explicit":false})");
  EXPECT_EQ(serialize_locale_state(LocaleState{Locale::zh_cn, true}), R"({"locale":"zh-CN","explicit":true})");
}

}  // namespace
}  // namespace vandrelix::instances
