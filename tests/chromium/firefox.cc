#include "chromium/firefox.h"

#include <unistd.h>

#include <fstream>

#include "support/find_program.h"

namespace browsertest {
namespace {

// The prefs of every profile.
//
// Loopback candidates: in a namespace with only lo, Firefox gathers host
// candidates (127.0.0.1 and ::1) only with media.peerconnection.ice.loopback
// AND a camera or microphone permission for the page. Without the permission
// it keeps to the "default local addresses", the one of the default route,
// which such a namespace does not have, so it gathers no candidate at all;
// without the loopback pref it skips lo. The default permission prefs grant
// it to every page, with no getUserMedia call needed. Host addresses are not
// hidden behind mDNS names, which the rtc library does not resolve.
//
// The rest keeps a fresh profile quiet: no updates, telemetry, captive
// portal or connectivity probes, safe browsing lists, remote settings,
// DNS over HTTPS, prefetching, first-run pages or crash recovery.
constexpr const char* kUserJs = R"(user_pref("media.peerconnection.ice.loopback", true);
user_pref("media.peerconnection.ice.obfuscate_host_addresses", false);
user_pref("media.peerconnection.ice.default_address_only", false);
user_pref("permissions.default.microphone", 1);
user_pref("permissions.default.camera", 1);
user_pref("media.navigator.permission.disabled", true);
user_pref("media.navigator.streams.fake", true);
user_pref("app.update.auto", false);
user_pref("app.update.enabled", false);
user_pref("app.update.disabledForTesting", true);
user_pref("app.normandy.enabled", false);
user_pref("toolkit.telemetry.enabled", false);
user_pref("toolkit.telemetry.unified", false);
user_pref("toolkit.telemetry.server", "");
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("network.trr.mode", 5);
user_pref("network.dns.disablePrefetch", true);
user_pref("network.prefetch-next", false);
user_pref("network.http.speculative-parallel-limit", 0);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("browser.safebrowsing.downloads.enabled", false);
user_pref("browser.safebrowsing.blockedURIs.enabled", false);
user_pref("browser.safebrowsing.update.enabled", false);
user_pref("services.settings.server", "http://127.0.0.1:1/");
user_pref("extensions.update.enabled", false);
user_pref("extensions.getAddons.cache.enabled", false);
user_pref("extensions.systemAddon.update.enabled", false);
user_pref("media.gmp-manager.url", "");
user_pref("media.gmp-gmpopenh264.autoupdate", false);
user_pref("browser.region.network.url", "");
user_pref("browser.search.update", false);
user_pref("browser.newtabpage.enabled", false);
user_pref("browser.ping-centre.telemetry", false);
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("toolkit.startup.max_resumed_crashes", -1);
)";

}  // namespace

std::optional<std::string> Firefox::find() { return gd::findProgram("GROUPDROP_FIREFOX", "firefox-esr"); }

std::unique_ptr<Firefox> Firefox::start(const std::string& program, std::string& error) {
  if (::access(program.c_str(), X_OK) != 0) {
    error = "cannot run " + program;
    return nullptr;
  }
  return std::unique_ptr<Firefox>(new Firefox(program));
}

std::string Firefox::open(const std::string& url) {
  return launch([&](const std::string& profile) {
    std::ofstream(profile + "/user.js") << kUserJs;
    // Everything it writes stays in the profile, not in the user's home.
    return Command{{program_, "--headless", "--no-remote", "--profile", profile, url},
                   {{"HOME", profile}, {"XDG_CACHE_HOME", profile + "/cache"}, {"MOZ_CRASHREPORTER_DISABLE", "1"}}};
  });
}

}  // namespace browsertest
