#include "update/patch_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "patch/installed_version.hpp"
#include "patch_package_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vandrelix::update {
namespace {

using test_support::Bytes;

TEST(StartupPruning, LeavesThePatchFolderAloneWhileAnUpdateHoldsTheLock) {
  vandrelix::testing::TempDir temp;
  fs::path runtime = temp / "runtime";
  test_support::BundleSecretFixture secret;
  patch::PatchInstallOptions options;
  options.bundle_secret = secret.text();
  ASSERT_TRUE(patch::apply_runtime_patch(runtime, test_support::seal_bundle(secret.text(), "classes"), "1.0.3", options));
  // What an install writes before its record names it: to a pruning it is an outdated bundle.
  fs::path fresh = runtime / "patch" / "f-99.bundle";
  std::ofstream(fresh) << "just written";

  patch::UpdateLock lock;
  {
    auto held = lock.try_take();
    ASSERT_TRUE(held);
    EXPECT_FALSE(prune_patch_folder_unless_updating(lock, runtime));
    EXPECT_TRUE(fs::exists(fresh));
  }
  EXPECT_TRUE(prune_patch_folder_unless_updating(lock, runtime));
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_TRUE(patch::installed_patch_bundle_path(runtime));
  EXPECT_TRUE(lock.try_take());
}

TEST(LocalPatchFile, OnlyARegularFileWithinTheLimitIsRead) {
  vandrelix::testing::TempDir temp;
  fs::path exact = temp / "exact.wpatch";
  fs::path over = temp / "over.wpatch";
  fs::path small = temp / "small.wpatch";
  fs::path link = temp / "link.wpatch";
  fs::path fifo = temp / "fifo.wpatch";
  std::ofstream(exact).put('P');
  fs::resize_file(exact, patch_size_limit);
  std::ofstream(over).put('P');
  fs::resize_file(over, patch_size_limit + 1);
  std::ofstream(small) << "PK\x03\x04 small";
  fs::create_symlink(small, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  auto whole = read_local_patch_file(exact);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), patch_size_limit);
  EXPECT_EQ((*whole)[0], 'P');
  auto followed = read_local_patch_file(link);
  ASSERT_TRUE(followed);
  EXPECT_EQ(std::string(followed->begin(), followed->end()), "PK\x03\x04 small");

  const std::pair<fs::path, const char*> refused[] = {
      {over, "agent.update.localPatchMismatch"},
      {fifo, "agent.update.localPatchMismatch"},
      {"/dev/null", "agent.update.localPatchMismatch"},
      {temp.path(), "agent.update.localPatchMismatch"},
      {temp / "missing", "agent.update.localPatchReadFailed"},
  };
  for (const auto& [path, key] : refused) {
    auto read = read_local_patch_file(path);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().text(), support::make_agent_error(key).text()) << path;
  }
}

}  // namespace
}  // namespace vandrelix::update
