// The application context and the judge every page call passes.
#include "desktop/app_context.hpp"
#include "shell/embedded_pages.hpp"
#include "shell/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace vandrelix::desktop {
namespace {

using shell::PageCaller;

// Built on first use and shared by the tests that only read it. A test that wants another
// capability generates a context of its own, so no case sees another's change.
const shell::AppContext& context() {
  static const shell::AppContext value = generate_app_context();
  return value;
}

// Label and address go in together, because a capability has to fit both before its grants count.
bool allowed(std::string_view label, std::string_view url, std::string_view command) {
  return shell::admits_command(context(), PageCaller{label, url}, command);
}

constexpr std::string_view console_page = "vandrelix://app/index.html";
// The port, path and query carry no weight: the cases below also use port 1, port 8080 and no
// port, and are admitted alike.
constexpr std::string_view runtime_page = "http://127.0.0.1:63181/__zarn/desktop-session?x=1";

struct JudgeCase {
  std::string_view label;
  std::string_view url;
  std::string_view command;
  bool allowed;
};

TEST(CommandJudge, AdmitsEachWindowOnlyWhatItsCapabilityGrants) {
  // Names such as runtime_instances appear for both sides, admitted for main and refused for
  // runtime-vx-1, so a refusal shows the split between the windows and not a name that nobody
  // grants.
  const JudgeCase cases[] = {
      // The console may not call the runtime pages' commands.
      {"main", console_page, "pick_runtime_path", false},
      {"main", console_page, "open_external_url", false},
      {"main", console_page, "apply_network_config", false},
      {"main", console_page, "runtime_instances", true},
      {"main", "vandrelix://app/", "install_full_update", true},
      // A runtime page may not call the console's.
      {"runtime-vx-1", runtime_page, "create_runtime_instance", false},
      {"runtime-vx-1", runtime_page, "runtime_instances", false},
      {"runtime-vx-1", runtime_page, "install_full_update", false},
      {"runtime-vx-1", runtime_page, "pick_runtime_path", true},
      {"runtime-vx-1", "http://127.0.0.1:1/", "open_external_url", true},
      {"runtime-vx-1", "http://127.0.0.1/", "network_config", true},
      {"runtime-", "http://127.0.0.1:8080/a", "test_network_config", true},
      // Escapes the fence takes: malformed, or not UTF-8 once decoded.
      {"runtime-vx-1", "http://127.0.0.1:63181/100%", "network_config", true},
      {"runtime-vx-1", "http://127.0.0.1:63181/caf%E9?q=%00#100%", "network_config", true},
      // The locale commands serve both.
      {"main", console_page, "get_locale", true},
      {"main", console_page, "set_locale", true},
      {"runtime-vx-1", runtime_page, "get_locale", true},
      {"runtime-vx-1", runtime_page, "set_locale", true},
      // Names are exact.
      {"main", console_page, "Get_locale", false},
      {"main", console_page, "get_locale ", false},
      {"main", console_page, "get-locale", false},
      {"main", console_page, "allow-get-locale", false},
  };
  for (const JudgeCase& c : cases) {
    EXPECT_EQ(allowed(c.label, c.url, c.command), c.allowed) << c.label << " " << c.url << " " << c.command;
  }
}

TEST(CommandJudge, WindowsOutsideBothCapabilitiesGetNoCommandAtAll) {
  const PageCaller callers[] = {
      {"runtime-vx-1", "http://localhost:63181/"},
      {"runtime-vx-1", "https://127.0.0.1:63181/"},
      {"runtime-vx-1", "ws://127.0.0.1:63181/"},
      {"runtime-vx-1", "http://127.0.0.1.evil/"},
      {"runtime-vx-1", "http://127.0.0.1.evil:63181/"},
      {"runtime-vx-1", "http://127.0.0.1@evil.example/"},
      {"runtime-vx-1", "http://evil\\@127.0.0.1:63181/"},  // host "evil", as the fence reads it
      {"runtime-vx-1", "http://evil.example/?http://127.0.0.1:1/"},
      {"runtime-vx-1", console_page},  // an embedded page in a session window
      {"runtime-vx-1", ""},
      {"runtime-vx-1", "about:blank"},
      {"main", runtime_page},  // the main window showing a remote page
      {"main", "vandrelix://other/index.html"},
      {"main", "http://app/index.html"},
      {"Main", console_page},
      {"runtime", runtime_page},
      {"xruntime-vx-1", runtime_page},
      {"settings", console_page},
      {"settings", runtime_page},
      {"", console_page},
  };
  // Goes through the whole of command_names, so a command added to that list is tested against
  // these callers without a new row here.
  for (const PageCaller& caller : callers) {
    for (std::string_view command : command_names) {
      EXPECT_FALSE(shell::admits_command(context(), caller, command))
          << caller.window_label << " " << caller.page_url << " " << command;
    }
    // Shell permissions have their own judging function. These two are held by both proper
    // windows, as the next test shows, so a refusal here comes from the caller and not from the
    // permission.
    EXPECT_FALSE(shell::admits_shell_permission(context(), caller, shell::shell_permission::window_close));
    EXPECT_FALSE(shell::admits_shell_permission(context(), caller, shell::shell_permission::event_listen));
  }
}

TEST(CommandJudge, ShellPermissionsOfBothWindowsAndDialogsOnlyForRuntimePages) {
  namespace p = shell::shell_permission;
  const PageCaller console{"main", console_page};
  const PageCaller runtime{"runtime-vx-1", runtime_page};
  for (std::string_view permission : {p::window_close, p::window_minimize, p::window_toggle_maximize,
                                      p::window_start_dragging, p::window_is_maximized, p::clipboard_read_text,
                                      p::clipboard_write_text, p::event_listen}) {
    EXPECT_TRUE(shell::admits_shell_permission(context(), console, permission)) << permission;
    EXPECT_TRUE(shell::admits_shell_permission(context(), runtime, permission)) << permission;
  }
  // Dialogs are checked from both sides: a grant lost by the runtime pages fails here, and so does
  // one gained by the console.
  EXPECT_TRUE(shell::admits_shell_permission(context(), runtime, p::dialog_open));
  EXPECT_TRUE(shell::admits_shell_permission(context(), runtime, p::dialog_save));
  EXPECT_FALSE(shell::admits_shell_permission(context(), console, p::dialog_open));
  EXPECT_FALSE(shell::admits_shell_permission(context(), console, p::dialog_save));
  // The generated capabilities contain no deny entry for a command, and these names are simply not
  // granted; absence of a grant is enough for a refusal.
  for (std::string_view permission : {"window:allow-hide", "window:allow-show", "window:allow-set-position",
                                      "window:allow-set-size"}) {
    EXPECT_FALSE(shell::admits_shell_permission(context(), console, permission)) << permission;
    EXPECT_FALSE(shell::admits_shell_permission(context(), runtime, permission)) << permission;
  }
}

TEST(CommandJudge, ADenyOfAnApplyingCapabilityWins) {
  shell::AppContext denied = generate_app_context();
  // The added capability grants nothing and applies to main on local pages. The console capability
  // still allows get_locale there, so the refusal shows that a deny in one applying capability
  // overrides an allow in another.
  denied.capabilities.push_back({.identifier = "lockdown",
                                 .windows = {"main"},
                                 .local_pages = true,
                                 .remote_pages = {},
                                 .permissions = {"deny-get-locale"}});
  EXPECT_FALSE(shell::admits_command(denied, PageCaller{"main", console_page}, "get_locale"));
  // The deny reaches no further than its own command and its own window: set_locale stays open to
  // main, and get_locale stays open to runtime-vx-1.
  EXPECT_TRUE(shell::admits_command(denied, PageCaller{"main", console_page}, "set_locale"));
  EXPECT_TRUE(shell::admits_command(denied, PageCaller{"runtime-vx-1", runtime_page}, "get_locale"));
}

TEST(AppContext, ManifestAndCapabilitiesAgree) {
  const shell::AppContext& ctx = context();
  ASSERT_EQ(ctx.command_permissions.size(), 29u);
  std::set<std::string> manifest;
  for (const shell::CommandPermission& entry : ctx.command_permissions) {
    // Commands are written with underscores and permissions with dashes, so get_locale has to give
    // allow-get-locale and deny-get-locale.
    std::string dashed = entry.command;
    std::ranges::replace(dashed, '_', '-');
    EXPECT_EQ(entry.allow, "allow-" + dashed);
    EXPECT_EQ(entry.deny, "deny-" + dashed);
    manifest.insert(entry.allow);
    manifest.insert(entry.deny);
  }
  // The set swallows duplicates, so 29 commands with two names each reach 58 only if all the names
  // differ.
  EXPECT_EQ(manifest.size(), 58u);

  ASSERT_EQ(ctx.capabilities.size(), 2u);
  std::map<std::string, int> grants;
  for (const shell::Capability& capability : ctx.capabilities) {
    int commands = 0;
    for (const std::string& permission : capability.permissions) {
      // A deny would win over the allow of the same command, so one that slipped into a list would
      // close a command that still looks granted.
      if (permission.starts_with("deny-")) ADD_FAILURE() << capability.identifier << " denies " << permission;
      // An entry of the form window:allow-hide has its group in front and does not start with
      // allow-, so it stays out of the command count.
      if (!permission.starts_with("allow-")) continue;
      EXPECT_TRUE(manifest.contains(permission)) << capability.identifier << " grants unknown " << permission;
      ++commands;
      ++grants[permission];
    }
    // The sums behind the two numbers are 19 + 2 = 21 for the console and 8 + 2 = 10 for the other
    // capability, the 2 being the shared locale commands.
    EXPECT_EQ(commands, capability.identifier == "console" ? 21 : 10) << capability.identifier;
  }
  // 19 + 8 commands for one side only, the two locale commands for both.
  EXPECT_EQ(grants.size(), 29u);
  // The projection picks each name's tally. 31 grants over 29 names could also mean one name
  // granted three times, which this count rules out. As the 29 granted names are all in the
  // manifest of 29 commands, no command is left without a window.
  EXPECT_EQ(std::ranges::count(grants, 2, [](const auto& g) { return g.second; }), 2);
  EXPECT_EQ(grants["allow-get-locale"], 2);
  EXPECT_EQ(grants["allow-set-locale"], 2);
}

TEST(AppContext, IdentityPolicyAndIcon) {
  const shell::AppContext& ctx = context();
  EXPECT_EQ(ctx.identity.product_name, "Vandrelix");
  EXPECT_EQ(ctx.identity.main_binary_name, "vandrelix");
  EXPECT_EQ(ctx.identity.identifier, "com.vandrelix.app");
  EXPECT_EQ(ctx.identity.version, "1.0.0");
  EXPECT_EQ(ctx.identity.development_url, "http://127.0.0.1:1420/");
  // Compared as one string, so a changed order or a lost space fails just like a changed source.
  EXPECT_EQ(ctx.content_security_policy,
            "default-src 'self'; style-src 'self'; script-src 'self'; img-src 'self' data:; "
            "connect-src 'self' ipc: ws://127.0.0.1:1420");
  EXPECT_TRUE(ctx.global_script_interface);
  // The checks down to the PNG signature build on each other: the optional must hold a value
  // before its size is read, and the size must be checked before byte 1 is. ASSERT stops the test
  // where going on would be undefined.
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  ASSERT_GE(ctx.default_window_icon->size(), 8u);
  EXPECT_EQ((*ctx.default_window_icon)[1], 'P');  // a PNG signature
  EXPECT_NE(shell::find_asset(ctx.assets, "index.html"), nullptr);
}

TEST(WindowPattern, GlobMatchesWholeLabels) {
  // A star may stand for nothing, so "runtime-*" takes "runtime-" but not "runtime", which lacks
  // the dash. In "a*b*c" against "axxbyyc" the stars take "xx" and "yy"; "axxbyy" fails because
  // nothing is left for the final c.
  struct Case {
    std::string_view pattern, label;
    bool matches;
  } cases[] = {
      {"main", "main", true},        {"main", "Main", false},          {"main", "main2", false},
      {"runtime-*", "runtime-", true}, {"runtime-*", "runtime-vx-7", true}, {"runtime-*", "runtime", false},
      {"runtime-*", "xruntime-a", false}, {"*", "", true},            {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell::window_pattern_matches(c.pattern, c.label), c.matches) << c.pattern << " " << c.label;
  }
}

}  // namespace
}  // namespace vandrelix::desktop
