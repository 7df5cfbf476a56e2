#include "patch/update_offer.hpp"

#include <gtest/gtest.h>

namespace {

using namespace vandrelix::patch;
using Result = UpdateCheckResult;

const RuntimeVersionView plain{"1.0.0", 0, "1.0.0"};
const RuntimeVersionView patched{"1.0.0", 2, "1.0.0-p2"};

FullDownloadCandidate candidate(std::uint64_t size) { return {"/download/V.exe", "h", "s", size}; }

TEST(UpdateOffer, OneOfferPerCheckResult) {
  struct Case {
    std::string name;
    Result result;
    RuntimeVersionView installed;
    UpdateOffer expected;
  };
  const Case cases[] = {
      {"current with no patch installed", {Result::Current{}}, plain,
       {"current", "1.0.0", "1.0.0", "", false, "", false, std::nullopt, false}},
      {"current with a patch installed", {Result::Current{}}, patched,
       {"current", "1.0.0-p2", "1.0.0-p2", "", false, "", false, std::nullopt, false}},
      {"a notice carries its text in release_notes", {Result::Notice{"Maintenance tonight"}}, patched,
       {"notice", "1.0.0-p2", "", "Maintenance tonight", false, "", false, std::nullopt, false}},
      {"a patch has a download page, never a size or an install",
       {Result::Patch{"1.0.1", "notes", {{"/download/p.zip", ""}}}}, plain,
       {"patch", "1.0.0", "1.0.1", "notes", false, "", false, std::nullopt, true}},
      {"a full update with candidates and a size", {Result::Full{"1.2.0", "n", false, {candidate(77), candidate(5)}, {"/download/V.exe"}}},
       plain, {"full", "1.0.0", "1.2.0", "n", false, "", true, 77, true}},
      {"size 0 is no size", {Result::Full{"1.2.0", "n", false, {candidate(0)}, {"/download/V.exe"}}}, plain,
       {"full", "1.0.0", "1.2.0", "n", false, "", true, std::nullopt, true}},
      {"links without candidates (a malformed hash)", {Result::Full{"1.2.0", "n", false, {}, {"/download/V.exe"}}},
       plain, {"full", "1.0.0", "1.2.0", "n", false, "", false, std::nullopt, true}},
      {"forced", {Result::Full{"2.0.0", "", true, {candidate(9)}, {"/download/V.exe"}}}, patched,
       {"full", "1.0.0-p2", "2.0.0", "", true, "", true, 9, true}},
      {"a patch without downloads offered as full", {Result::Full{"1.0.1", "patch notes", false, {}, {}}}, plain,
       {"full", "1.0.0", "1.0.1", "patch notes", false, "", false, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update_offer_for(c.result, c.installed), c.expected);
  }
}

TEST(UpdateOffer, WritesEveryKeyInOrderWithANullSize) {
  UpdateOffer offer = update_offer_for({Result::Current{}}, plain);
  EXPECT_EQ(serialize_update_offer(offer).dump(),
            R"({"kind":"current","current_version":"1.0.0","display_version":"1.0.0","release_notes":"",)"
            R"("force_update":false,"notice":"","installable":false,"download_size":null,"manual_download":false})");
  offer = update_offer_for({Result::Full{"1.2.0", "a \"b\"", true, {candidate(18446744073709551615ull)}, {"x"}}}, plain);
  EXPECT_EQ(serialize_update_offer(offer).dump(),
            R"({"kind":"full","current_version":"1.0.0","display_version":"1.2.0","release_notes":"a \"b\"",)"
            R"("force_update":true,"notice":"","installable":true,"download_size":18446744073709551615,)"
            R"("manual_download":true})");
}

TEST(UpdateOffer, BuildSetsFiveFieldsAndDefaultsTheRest) {
  EXPECT_EQ(build_update_offer("full", patched, "1.2.0", "n", true),
            (UpdateOffer{"full", "1.0.0-p2", "1.2.0", "n", true, "", false, std::nullopt, false}));
}

}  // namespace
